# The R layer's serial preparation of the data before the native growers
# run: prepare_single() and prepare_joint() (checks, layout of the
# predictors, responses), the first call of a fresh process each, on the data
# of bench/fit_interface.R (Friedman #1; single: one numeric matrix of n
# cases; joint: three numeric matrices of n/3 cases), with the threads of a
# fit on --threads threads (8 by default; a build whose preparation takes no
# threads runs on one). With --base-lib the
# same runs alternate with an older build installed there, process by
# process. Prints one RESULT line per run and the median of every group.
#
#   Rscript bench/bench_prepare.R [--reps=5] [--sizes=20000x10,100000x50]
#                                 [--threads=8] [--base-lib=DIR] [--no-install]
# Builds the working tree into the bench library (TALVO_BENCH_LIB) first
# unless --no-install. On a shared machine, run it when no other timing runs.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
a <- commandArgs(trailingOnly = TRUE)

if (length(a) && a[1] == "--child") {
  # --child <single|joint> <n> <p> <lib> <threads>: one cold preparation
  tool <- a[2]; n <- as.integer(a[3]); p <- as.integer(a[4]); threads <- as.integer(a[6])
  load_talvo(a[5])
  d <- friedman1(n, p, 1L)
  x <- t(d$x)
  colnames(x) <- paste0("x", seq_len(p))
  y <- d$y
  ns <- asNamespace("Talvo")
  on_threads <- function(f, ...)
    if ("threads" %in% names(formals(f))) f(..., threads = threads) else f(...)
  if (tool == "single") {
    run <- function() on_threads(ns$prepare_single, x, y)
  } else {
    m <- n %/% 3L
    parts <- split(seq_len(3L * m), rep(1:3, each = m))
    xs <- lapply(parts, function(i) x[i, , drop = FALSE])
    ys <- lapply(parts, function(i) y[i])
    names(xs) <- names(ys) <- c("a", "b", "c")
    run <- function() on_threads(ns$prepare_joint, xs, ys)
  }
  invisible(gc())
  t0 <- Sys.time()  # finer than proc.time()'s milliseconds
  invisible(run())
  cat(sprintf("%.2f\n", 1000 * as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  quit(save = "no")
}

opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), a, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
reps <- as.integer(opt("reps", "5"))
threads <- opt("threads", "8")
sizes <- strsplit(strsplit(opt("sizes", "20000x10,100000x50"), ",")[[1]], "x")
builds <- bench_builds(root, a)

rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(root, "bench", "bench_prepare.R")
rows <- list()
for (size in sizes) for (tool in c("single", "joint")) for (r in seq_len(reps))
  for (b in names(builds)) {
    out <- system2(rscript, c(me, "--child", tool, size[1], size[2], builds[[b]], threads),
                   stdout = TRUE)
    ms <- as.numeric(utils::tail(out, 1))
    load <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
    cat(sprintf("RESULT prepare_%s %s %s %s %.2f ms load %s\n", tool, size[1], size[2],
                b, ms, load))
    rows[[length(rows) + 1L]] <- data.frame(tool = tool, n = size[1], p = size[2],
                                            build = b, ms = ms)
  }
res <- do.call(rbind, rows)
agg <- aggregate(ms ~ build + p + n + tool, res, function(v)
  sprintf("median %.1f (%.1f-%.1f)", stats::median(v), min(v), max(v)))
print(agg[order(agg$tool, as.integer(agg$n), agg$build), ], row.names = FALSE)

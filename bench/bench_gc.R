# Share of a fit's time that R's garbage collector takes: 500 trees on
# n = 20000 cases, p = 10 (Friedman #1), single_forest() and joint_forest()
# (two data sets of n/2 cases; with --weighted also the weighted joint
# forest) through the R interface, defaults otherwise, at each thread count.
# gc.time() before and after each fit, against the fit's elapsed time; every
# fit is repeated and the median share printed with the range. Each method
# runs in a process of its own, so that no fit inherits another's heap.
#
#   Rscript bench/bench_gc.R [--no-install] [--talvo-lib=DIR] [--threads=8,15]
#                            [--trees=500] [--reps=3] [--weighted]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
opts <- commandArgs(trailingOnly = TRUE)
root <- bench_root()
threads <- as.integer(strsplit(script_option("threads", "8,15"), ",")[[1]])
trees <- as.integer(script_option("trees", "500"))
reps <- as.integer(script_option("reps", "3"))
methods <- c("single", "joint", if ("--weighted" %in% opts) "weighted")

# One method at one thread count, in this process (the child's part).
one_method <- function(method, th) {
  d <- friedman1(20000L, 10L, 1)
  x <- t(d$x); colnames(x) <- paste0("x", seq_len(10L))
  half <- list(1:10000, 10001:20000)
  fit <- switch(method,
    single = function() Talvo::single_forest(x, d$y, ntree = trees, threads = th,
                                             seed = 1, progress = FALSE),
    joint = function() Talvo::joint_forest(lapply(half, function(r) x[r, ]),
                                           lapply(half, function(r) d$y[r]),
                                           ntree = trees, threads = th, seed = 1,
                                           progress = FALSE),
    weighted = function() Talvo::joint_forest(lapply(half, function(r) x[r, ]),
                                              lapply(half, function(r) d$y[r]),
                                              var.weight = seq(0.2, 1, length.out = 10),
                                              ntree = trees, threads = th, seed = 1,
                                              progress = FALSE))
  invisible(Talvo::single_forest(x[1:500, ], d$y[1:500], ntree = 8, threads = th,
                                 progress = FALSE))  # loads and warms the code
  res <- NULL
  for (r in seq_len(reps)) {
    invisible(gc())
    g0 <- gc.time()[3L]
    e <- system.time(f <- fit())[["elapsed"]]
    g <- gc.time()[3L] - g0
    rm(f)
    res <- rbind(res, data.frame(method = method, threads = th, elapsed = e, gc = g))
  }
  res
}

child <- script_option("child", "")
if (nzchar(child)) {
  lib <- script_option("talvo-lib", "")
  load_talvo(lib)
  parts <- strsplit(child, ":")[[1]]
  saveRDS(one_method(parts[1], as.integer(parts[2])), script_option("out", ""))
  quit(save = "no")
}

invisible(use_bench_lib(root))
lib <- script_option("talvo-lib", "")
if (!nzchar(lib)) {
  lib <- use_bench_lib(root)
  if (!"--no-install" %in% opts) install_talvo(root, lib)
}
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
rows <- NULL
for (method in methods) for (th in threads) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), paste0("--child=", method, ":", th),
                      paste0("--talvo-lib=", lib), paste0("--out=", out),
                      paste0("--trees=", trees), paste0("--reps=", reps)))
  if (status != 0) stop("the fit of ", method, " on ", th, " threads failed")
  rows <- rbind(rows, readRDS(out))
}
rows$share <- 100 * rows$gc / rows$elapsed
summary_of <- function(r) data.frame(
  method = r$method[1], threads = r$threads[1], elapsed_s = round(median(r$elapsed), 3),
  gc_s = round(median(r$gc), 3), share_pct = round(median(r$share), 1),
  share_range = sprintf("%.1f-%.1f", min(r$share), max(r$share)))
cat(sprintf("Talvo build: %s; %d trees, n = 20000, p = 10, %d fits each\n", lib, trees, reps))
print(do.call(rbind, lapply(split(rows, list(rows$method, rows$threads), drop = TRUE),
                            summary_of)), row.names = FALSE)
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

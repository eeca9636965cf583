# Workers of a future plan against threads on the same cores: a 500-tree
# forest with permutation importance and an importance_ci() call on n =
# 100000 cases and p = 20 predictors (Friedman #1 with 15 noise variables),
# with plan(multisession, workers = w), each worker one thread as the
# framework gives it, against one process with threads = w, for w = 2 and 4.
# Every figure of every run is checked to be identical to the first run's
# (the suite holds threads = w to threads = 1). Wall times from one run;
# take them under the bench lock on a shared machine:
#
#   Rscript bench/bench_future.R [--ntree=500] [--B=8]
#       [--cases=100000] [--workers=2,4]
#
# The multisession workers are started before the clock starts (their start
# is paid once per session). Talvo is installed from this checkout into
# bench/lib (or TALVO_BENCH_LIB); future must be installed.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
lib <- use_bench_lib(root)
if (!"--no-install" %in% commandArgs(TRUE)) install_talvo(root, lib)
load_talvo(lib)
if (!requireNamespace("future", quietly = TRUE)) stop("the future package is needed")

ntree <- as.integer(script_option("ntree", "500"))
B <- as.integer(script_option("B", "8"))
n <- as.integer(script_option("cases", "100000"))
workers <- as.integer(strsplit(script_option("workers", "2,4"), ",")[[1]])
p <- 20L

d <- friedman1(n, p, seed = 1)
x <- as.data.frame(t(d$x))
data <- list(x = x, y = d$y)

strip <- function(f) { f$call <- NULL; f$threads <- NULL; f }
timed <- function(expr) {
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, seconds = t)
}
run <- function(how, w) {
  future_run <- how == "future"
  if (future_run) {
    future::plan(future::multisession, workers = w)
    # start the workers before the clock
    invisible(future::value(lapply(seq_len(w), function(i) future::future(NULL))))
  }
  threads <- if (future_run) NULL else w
  fit <- timed(single_forest(x, d$y, ntree = ntree, importance = TRUE, seed = 7,
                             threads = threads, future = future_run, progress = FALSE))
  ci <- timed(importance_ci(fit$value, data, B = B, seed = 8, threads = threads,
                            future = future_run, progress = FALSE))
  if (future_run) future::plan(future::sequential)
  list(how = how, workers = w, fit = strip(fit$value), ci = ci$value,
       fit_seconds = fit$seconds, ci_seconds = ci$seconds)
}

cat(sprintf("n = %d, p = %d, %d trees (importance = TRUE), importance_ci B = %d; %s\n",
            n, p, ntree, B, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
cat(sprintf("load before: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
results <- list()
for (w in workers) for (how in c("threads", "future")) {
  r <- run(how, w)
  results[[length(results) + 1L]] <- r
  ref <- results[[1L]]
  same <- identical(r$fit, ref$fit) && identical(r$ci, ref$ci)
  cat(sprintf("%-8s %d cores: fit %7.1f s  importance_ci %7.1f s  every figure identical: %s\n",
              how, w, r$fit_seconds, r$ci_seconds, same))
}
cat(sprintf("load after: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

# Speed-up on 8 threads at small n, through the R interface, against
# ranger's in the same run: n = 20000, p = 10 (Friedman #1), 32 trees (four
# per thread), node size 5 = min.node.size, mtry 3, trees uncapped, bootstrap
# of every case. single_forest(), joint_forest() (two data sets of n/2 cases)
# and the weighted joint forest beside ranger::ranger(); every fit is timed
# at 1 and at the given thread count, the tools and thread counts taken in
# turn in each of --reps rounds, and the fastest fit of each kept.
#
#   Rscript bench/bench_threads_small.R [--no-install] [--talvo-lib=DIR]
#                                       [--threads=8] [--trees=32] [--reps=5]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
invisible(use_bench_lib(root))
ensure_peers(bench_lib(root), "ranger")
lib <- load_measured_talvo(root)
suppressPackageStartupMessages(library(ranger, lib.loc = bench_lib(root)))
threads <- as.integer(script_option("threads", "8"))
trees <- as.integer(script_option("trees", "32"))
reps <- as.integer(script_option("reps", "5"))

d <- friedman1(20000L, 10L, 1)
x <- t(d$x); colnames(x) <- paste0("x", seq_len(10L)); y <- d$y
half <- list(1:10000, 10001:20000)
xs <- lapply(half, function(r) x[r, ]); ys <- lapply(half, function(r) y[r])
xf <- as.data.frame(x)
fits <- list(
  single = function(th) Talvo::single_forest(x, y, ntree = trees, mtry = 3, nodesize = 5,
                                             threads = th, seed = 1, progress = FALSE),
  joint = function(th) Talvo::joint_forest(xs, ys, ntree = trees, mtry = 3, nodesize = 5,
                                           threads = th, seed = 1, progress = FALSE),
  weighted = function(th) Talvo::joint_forest(xs, ys, var.weight = seq(0.2, 1, length.out = 10),
                                              ntree = trees, mtry = 3, nodesize = 5,
                                              threads = th, seed = 1, progress = FALSE),
  ranger = function(th) ranger::ranger(x = xf, y = y, num.trees = trees, mtry = 3,
                                       min.node.size = 5, num.threads = th, seed = 1))
for (f in fits) invisible(f(threads))  # warm up
best <- matrix(Inf, length(fits), 2, dimnames = list(names(fits), c("one", "many")))
for (r in seq_len(reps)) for (tool in names(fits)) for (k in 1:2) {
  e <- system.time(fits[[tool]](c(1L, threads)[k]))[["elapsed"]]
  best[tool, k] <- min(best[tool, k], e)
}
res <- data.frame(tool = names(fits), one_thread_s = round(best[, 1], 3),
                  many_threads_s = round(best[, 2], 3),
                  speedup = round(best[, 1] / best[, 2], 2), row.names = NULL)
cat(sprintf("Talvo build: %s; n = 20000, p = 10, %d trees, 1 and %d threads, fastest of %d\n",
            lib, trees, threads, reps))
print(res, row.names = FALSE)
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

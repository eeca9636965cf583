# predict() against ranger and randomForest: the time to predict new cases
# with forests of the same data and settings (Friedman #1 with p = 10, n
# training cases, node size 5 = min.node.size = nodesize, trees uncapped,
# the same number of trees each), for 1 and 8 threads (randomForest
# predicts on one); the fastest of three calls, all in one process. Also the
# R heap's high-water mark during one Talvo call (gc()'s "max used", the
# memory R's vectors take: the cases' layout and the sums or, before, the
# cases-by-trees matrix of per-tree predictions).
#
#   Rscript bench/bench_predict.R [--no-install] [--n=20000] [--new=20000]
#                                 [--ntree=64] [--talvo-lib=DIR]
#
# --talvo-lib=DIR times the Talvo build installed in DIR (for example an
# older commit) instead of the working tree's.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
use_bench_lib(root)
ensure_peers(bench_lib(root), c("ranger", "randomForest"))
lib <- load_measured_talvo(root)
suppressPackageStartupMessages({
  library(ranger, lib.loc = bench_lib(root))
  library(randomForest, lib.loc = bench_lib(root))
})

n <- as.integer(script_option("n", "20000")); p <- 10L
n_new <- as.integer(script_option("new", as.character(n)))
ntree <- as.integer(script_option("ntree", "64"))
train <- friedman1(n, p, 1); new <- friedman1(n_new, p, 2)
x <- t(train$x); x2 <- t(new$x)
colnames(x) <- colnames(x2) <- paste0("x", seq_len(p))
fit <- Talvo::single_forest(x, train$y, ntree = ntree, nodesize = 5, threads = 8,
                            seed = 1, progress = FALSE)
rg <- ranger::ranger(x = x, y = train$y, num.trees = ntree, min.node.size = 5,
                     num.threads = 8, seed = 1)
rf <- randomForest::randomForest(x, train$y, ntree = ntree, nodesize = 5)
fastest <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
heap_mb <- function(f) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  f()
  sum(gc()[, 6L]) - before  # "max used" in MB minus what was in use before
}
cat(sprintf("Talvo build: %s\n", lib))
cat(sprintf("predict %d new cases, %d trees grown on n = %d, p = %d; seconds, fastest of 3\n",
            n_new, ntree, n, p))
for (th in c(1L, 8L)) {
  tv <- fastest(function() predict(fit, x2, threads = th))
  rgt <- fastest(function() predict(rg, x2, num.threads = th))
  cat(sprintf("threads %d: Talvo %.3f  ranger %.3f  ratio %.2f\n", th, tv, rgt, tv / rgt))
}
rft <- fastest(function() predict(rf, x2))
tv1 <- fastest(function() predict(fit, x2, threads = 1L))
cat(sprintf("randomForest (one thread): %.3f  Talvo (one thread, again) %.3f  ratio %.2f\n",
            rft, tv1, tv1 / rft))
cat(sprintf("R heap high-water mark above the start, one Talvo call: %.1f MB\n",
            heap_mb(function() predict(fit, x2, threads = 8L))))
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

# predict() against ranger and randomForest: the time to predict n new cases
# with forests of the same data and settings (Friedman #1, n = 20000, p = 10,
# node size 5 = min.node.size, trees uncapped, 64 trees each), for 1 and 8
# threads (randomForest predicts on one); the fastest of three calls, all in
# one process.
#
#   Rscript bench/bench_predict.R [--no-install] [--n=20000] [--ntree=64]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
lib <- use_bench_lib(root)
ensure_peers(bench_lib(root), c("ranger", "randomForest"))
if (!"--no-install" %in% commandArgs(TRUE)) install_talvo(root, lib)
load_talvo(lib)
suppressPackageStartupMessages({
  library(ranger, lib.loc = bench_lib(root))
  library(randomForest, lib.loc = bench_lib(root))
})

n <- as.integer(script_option("n", "20000")); p <- 10L; ntree <- as.integer(script_option("ntree", "64"))
train <- friedman1(n, p, 1); new <- friedman1(n, p, 2)
x <- t(train$x); x2 <- t(new$x)
colnames(x) <- colnames(x2) <- paste0("x", seq_len(p))
fit <- Talvo::single_forest(x, train$y, ntree = ntree, nodesize = 5, threads = 8,
                            seed = 1, progress = FALSE)
rg <- ranger::ranger(x = x, y = train$y, num.trees = ntree, min.node.size = 5,
                     num.threads = 8, seed = 1)
rf <- randomForest::randomForest(x, train$y, ntree = ntree, nodesize = 5)
fastest <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
cat(sprintf("predict %d new cases, %d trees, n = %d, p = %d; seconds, fastest of 3\n",
            n, ntree, n, p))
for (th in c(1L, 8L))
  cat(sprintf("threads %d: Talvo %.3f  ranger %.3f\n", th,
              fastest(function() predict(fit, x2, threads = th)),
              fastest(function() predict(rg, x2, num.threads = th))))
cat(sprintf("randomForest (one thread): %.3f\n", fastest(function() predict(rf, x2))))
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

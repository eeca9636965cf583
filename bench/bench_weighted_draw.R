# The weighted joint forest on wide data against the same forest without
# selection weights: two data sets of n = 30 cases, p = 20000 uniform
# predictors, uniform responses, mtry = floor(p/3), node size 5, 10 trees
# through joint_forest() on one thread, the weights runif(p); time per tree.
# The weighted draw's cost per draw should not grow with p.
#
#   Rscript bench/bench_weighted_draw.R [--no-install] [--p=20000] [--ntree=10]
#                                       [--talvo-lib=DIR]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
lib <- load_measured_talvo(root)
p <- as.integer(script_option("p", "20000")); n <- 30L
nt <- as.integer(script_option("ntree", "10"))
set.seed(1)
x <- list(matrix(stats::runif(n * p), n), matrix(stats::runif(n * p), n))
for (i in 1:2) colnames(x[[i]]) <- paste0("v", seq_len(p))
y <- list(stats::runif(n), stats::runif(n))
w <- stats::runif(p)
plain <- system.time(Talvo::joint_forest(x, y, ntree = nt, seed = 7, threads = 1,
                                         progress = FALSE))[["elapsed"]]
weighted <- system.time(Talvo::joint_forest(x, y, ntree = nt, seed = 7, threads = 1,
                                            var.weight = w, progress = FALSE))[["elapsed"]]
cat(sprintf("Talvo build: %s\n", lib))
cat(sprintf("p = %d, n = %d per data set, %d trees: s/tree unweighted %.4f, weighted %.4f, ratio %.2f\n",
            p, n, nt, plain / nt, weighted / nt, weighted / plain))
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

# Speed-up of the threaded engine over one thread, for a single-data-set and
# a joint forest on n = 100000 cases and p = 50 predictors, with ranger on the
# same data and the same number of threads beside it. Every Talvo forest is
# checked to be identical to the one-thread forest.
#
#   Rscript bench/bench_threads.R              # from the project root
#   TALVO_BENCH_TREES=16 TALVO_BENCH_THREADS=1,2,4,8 Rscript bench/bench_threads.R
#   TALVO_BENCH_RANGER=0 Rscript bench/bench_threads.R   # without ranger
#
# Talvo is installed from this checkout and ranger from CRAN into bench/lib.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grep("^--file=", args)][1])
root <- normalizePath(file.path(dirname(script), ".."))
lib <- file.path(root, "bench", "lib")
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))

env_int <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) as.integer(strsplit(v, ",")[[1]]) else default
}
nTrees <- env_int("TALVO_BENCH_TREES", 8L)
threadCounts <- env_int("TALVO_BENCH_THREADS", c(1L, 2L, 4L, 8L))
withRanger <- env_int("TALVO_BENCH_RANGER", 1L) != 0
n <- env_int("TALVO_BENCH_CASES", 100000L)
p <- 50L
nTry <- 16L
nodeSize <- 5L

r <- file.path(R.home("bin"), "R")
status <- system2(r, c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l",
                       shQuote(lib), shQuote(root)), stdout = FALSE, stderr = FALSE)
if (status != 0) stop("could not install Talvo into ", lib)
library(Talvo, lib.loc = lib)
if (withRanger && !requireNamespace("ranger", lib.loc = lib, quietly = TRUE)) {
  utils::install.packages("ranger", lib = lib, repos = "https://cloud.r-project.org",
                          quiet = TRUE)
}

set.seed(1)
x <- matrix(stats::rnorm(n * p), p, n)           # variable fastest
y <- x[1, ] + 2 * x[2, ] - x[3, ]^2 + 0.5 * x[4, ] * x[5, ] + stats::rnorm(n)

# Test_growSingle: trees are not kept (keepFlags 0), as only the time
# matters; the importance table, tree sizes and final seed are compared.
single_call <- function(threads) {
  maxNodes <- 2L * n + 1L
  list("Test_growSingle", x, y, c(n, p), n, nodeSize, maxNodes, nTrees, nTry,
       c(0L, 0L), rep(1L, p), 0L, 0L, 0L, 0L, 0L, double(n), double(p), 0, 0L,
       0, integer(nTrees), integer(maxNodes), integer(maxNodes),
       integer(maxNodes), double(maxNodes), integer(maxNodes), double(maxNodes),
       0L, c(0L, 0L), 1L, 0L, 0L, 0L, 0L, 0L, 0, 0, 0L, 0L, integer(n), 0L,
       rep(1 / p, p), c(0L, threads, 0L), PACKAGE = "Talvo")
}

# Test_growJoint with two data sets of n cases each (the second a noisier
# copy of the first relationship).
nSets <- 2L
xj <- array(0, c(p, nSets, n))
xj[, 1, ] <- x
xj[, 2, ] <- x + matrix(stats::rnorm(n * p, sd = 0.3), p, n)
yj <- rbind(y, y + stats::rnorm(n))
joint_call <- function(threads) {
  maxNodes <- 2L * n + 1L
  slice <- nSets * maxNodes
  list("Test_growJoint", xj, yj, rep(1, nSets), c(n, p), rep(n, nSets), n,
       nodeSize, maxNodes, nTrees, nTry, c(0L, 0L), rep(1L, p), 0L, 0L, 0L, 0L,
       0L, double(nSets * n), double(p * nSets), 0, 0L, 0, integer(nTrees),
       integer(slice), integer(slice), integer(slice), 0, integer(slice),
       double(slice), 0L, c(0L, 0L), 1L, 0L, 0L, 0L, 0L, 0L, 0, 0, 0L, 0L,
       integer(n), 0L, nSets, c(0L, 0L, 0L, 0L, threads), 0, 0L, 0L, 0L,
       rep(n, nSets), PACKAGE = "Talvo")
}

time_talvo <- function(make_call, threads) {
  set.seed(42)
  call <- make_call(threads)
  # the positional growers are .Call routines of one list of the arguments
  elapsed <- system.time(out <- .Call(call[[1]], unname(call[-c(1, length(call))]),
                                      PACKAGE = "Talvo"))[["elapsed"]]
  list(elapsed = elapsed,
       fingerprint = list(out[[if (call[[1]] == "Test_growSingle") 17 else 19]],
                          out[[if (call[[1]] == "Test_growSingle") 21 else 23]],
                          .Random.seed))
}

rangerX <- if (withRanger) as.data.frame(t(x)) else NULL
time_ranger <- function(threads) {
  if (!withRanger) return(NA_real_)
  set.seed(42)
  system.time(ranger::ranger(x = rangerX, y = y, num.trees = nTrees, mtry = nTry,
                             min.node.size = nodeSize, importance = "impurity",
                             num.threads = threads, write.forest = FALSE,
                             seed = 42))[["elapsed"]]
}

cat(sprintf("n = %d, p = %d, %d trees, nTry = %d, terminal size %d, %d cores\n",
            n, p, nTrees, nTry, nodeSize, parallel::detectCores()))
rows <- list()
for (method in c("single", "joint")) {
  make <- if (method == "single") single_call else joint_call
  base <- NULL
  for (th in threadCounts) {
    run <- time_talvo(make, th)
    if (is.null(base)) base <- run
    same <- identical(run$fingerprint, base$fingerprint)
    rows[[length(rows) + 1]] <- data.frame(
      forest = method, threads = th, seconds = run$elapsed,
      speedup = base$elapsed / run$elapsed, identical = same,
      ranger_seconds = if (method == "single") time_ranger(th) else NA_real_)
  }
}
res <- do.call(rbind, rows)
res$seconds <- round(res$seconds, 2)
res$speedup <- round(res$speedup, 2)
res$ranger_seconds <- round(res$ranger_seconds, 2)
print(res, row.names = FALSE)
cat("speed-up: time with the first thread count over time with this one;",
    "ranger (single-data-set only) grows the same number of trees with the",
    "same mtry and minimum node size.\n")

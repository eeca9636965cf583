# One timed fit through the R interface (or ranger's), in a process of its
# own so that its peak memory can be read from /proc/self/status. Prints:
#   RESULT <tool> <n> <p> <threads> <nTrees> <seconds> <peak MiB above baseline>
#
#   Rscript bench/fit_interface.R <tool> <n> <p> <threads> <nTrees> <seed> [warm]
# With "warm" the fit is run once untimed first and the time is the fastest
# of three fits after it in the same process (the peak memory is the first
# timed fit's), as in a session that has grown a forest before.
# tool: single, joint (single_forest, joint_forest with a stream per tree),
# weighted (joint_forest with equal selection weights), single-seq,
# joint-seq (rng = "sequential"), ranger, randomForest (one thread, no stored
# forest). Friedman #1, mtry = p/3,
# node size 5, trees uncapped; the joint forests split the n cases into three
# data sets of n/3; ranger grows on all n cases.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
a <- commandArgs(trailingOnly = TRUE)
tool <- a[1]
n <- as.integer(a[2]); p <- as.integer(a[3]); threads <- as.integer(a[4])
nTrees <- as.integer(a[5]); seed <- as.integer(a[6])
warm <- "warm" %in% a[-(1:6)]
lib <- use_bench_lib(root)
mtry <- max(1L, as.integer(floor(p / 3)))

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

d <- friedman1(n, p, seed)
x <- t(d$x)
colnames(x) <- paste0("x", seq_len(p))
y <- d$y
rng <- if (grepl("-seq$", tool)) "sequential" else "per-tree"
if (tool == "ranger") {
  suppressPackageStartupMessages(library(ranger, lib.loc = bench_lib(root)))
  fit <- function() ranger::ranger(
    x = x, y = y, num.trees = nTrees, mtry = mtry, min.node.size = 5,
    replace = TRUE, sample.fraction = 1, num.threads = threads,
    importance = "impurity", verbose = FALSE, seed = seed)
} else if (tool == "randomForest") {
  suppressPackageStartupMessages(library(randomForest, lib.loc = bench_lib(root)))
  fit <- function() randomForest::randomForest(
    x, y, ntree = nTrees, mtry = mtry, nodesize = 5, replace = TRUE,
    sampsize = n, keep.forest = FALSE)
} else if (grepl("^single", tool)) {
  load_talvo(lib)
  fit <- function() Talvo::single_forest(
    x, y, ntree = nTrees, mtry = mtry, nodesize = 5, threads = threads,
    seed = seed, progress = FALSE, rng = rng)
} else {
  load_talvo(lib)
  m <- n %/% 3L
  parts <- split(seq_len(3L * m), rep(1:3, each = m))
  xs <- lapply(parts, function(i) x[i, , drop = FALSE])
  ys <- lapply(parts, function(i) y[i])
  names(xs) <- names(ys) <- c("a", "b", "c")
  weights <- if (tool == "weighted") rep(1, p)
  fit <- function() Talvo::joint_forest(
    xs, ys, ntree = nTrees, mtry = mtry, nodesize = 5, threads = threads,
    seed = seed, progress = FALSE, rng = rng, var.weight = weights)
}

trim <- file.path(root, "bench", "lib", paste0("bench_trim", .Platform$dynlib.ext))
if (file.exists(trim)) dyn.load(trim)
invisible(gc())
if (file.exists(trim)) invisible(.C("bench_malloc_trim", integer(1)))
invisible(tryCatch(cat("5", file = "/proc/self/clear_refs"), error = function(e) NULL))
if (warm) invisible(fit())
# TALVO_BENCH_START_AT (seconds since the epoch): the fit starts then, so
# that processes started together time their fits side by side
start_at <- as.numeric(Sys.getenv("TALVO_BENCH_START_AT", "0"))
if (start_at > 0) Sys.sleep(max(0, start_at - as.numeric(Sys.time())))
base <- status_kb("VmRSS")
t0 <- proc.time()
res <- fit()
elapsed <- (proc.time() - t0)[["elapsed"]]
peak <- status_kb("VmHWM") - base
if (warm) for (r in 1:2) {
  rm(res)
  t0 <- proc.time()
  res <- fit()
  elapsed <- min(elapsed, (proc.time() - t0)[["elapsed"]])
}
cat(sprintf("RESULT %s %d %d %d %d %.4f %.1f\n", tool, n, p, threads, nTrees,
            elapsed, peak / 1024))

# Speed, memory and saved size of classification forests against the peers.
#
#   Rscript bench/classification_speed.R [--n=20000,100000]
#       [--p=10,50] [--k=2,5] [--ntree=20] [--rf-ntree=3] [--threads=8]
#       [--per-thread=4] [--reps=1] [--apart]
#       [--out=bench/results/classification_speed.txt] [--no-install]
#
# Protocol: for every n, p and number of classes k, the same data for every
# tool (p standard normal predictors, the class by thresholds of
# x1 + x2 + x3 / 2 + N(0, 1) at its quantiles), in one run on one machine.
# Every tree: a bootstrap sample of n cases with replacement, mtry =
# floor(sqrt(p)), node size 1, no depth or node limit (Talvo nodesize = 1;
# ranger min.node.size = 1, replace = TRUE, sample.fraction = 1;
# randomForest nodesize = 1). No importance, forests kept.
#   one thread: seconds per tree, Talvo and ranger with --ntree trees,
#     randomForest (always one thread) with --rf-ntree trees; the ratios
#     Talvo / ranger and Talvo / randomForest;
#   --threads threads: seconds per tree of Talvo and ranger through their R
#     interfaces with --per-thread trees per thread (at least 4) for each,
#     the two tools in turn --reps times and the median of each taken (on a
#     shared machine a single call of a fraction of a second at 8 threads
#     varies by up to 2x); with --apart, each of these calls in a new R
#     process that loads only its own tool (ranger's namespace brings about
#     1.2 million R objects, which make every full collection of R's
#     garbage in its session take about 0.1 s, a large part of a short fit
#     whose R layer allocates, as Talvo's does);
#   memory: the peak of R's memory use over the one-thread Talvo fit above
#     what was in use before it ("peak MB": gc()'s max used, Ncells and
#     Vcells, which counts garbage not yet collected; the growers' own
#     working memory lies outside R's heap and is not counted), the peak of
#     the process's resident memory above what was resident before the fit
#     ("rss MB": both of these), against what the fit must hold ("must MB":
#     the data and the forest returned);
#   saved size: bytes of saveRDS() of the one-thread forests, Talvo's against
#     ranger's, both with the same number of trees.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
ns <- script_values("n", c(20000L, 100000L))
ps <- script_values("p", c(10L, 50L))
ks <- script_values("k", c(2L, 5L))
ntree <- script_values("ntree", 20L)
rf_ntree <- script_values("rf-ntree", 3L)
threads <- script_values("threads", 8L)
per_thread <- script_values("per-thread", 4L)
reps <- script_values("reps", 1L)
apart <- "--apart" %in% commandArgs(trailingOnly = TRUE)
out_file <- script_values("out", file.path(root, "bench", "results", "classification_speed.txt"))
lib <- use_bench_lib(root)
ensure_peers(bench_lib(root))
if (!"--no-install" %in% commandArgs(trailingOnly = TRUE)) install_talvo(root, lib)
load_talvo(lib)
suppressPackageStartupMessages({ library(randomForest); library(ranger) })

class_data <- function(n, p, k, seed = 1) {
  set.seed(seed)
  x <- as.data.frame(matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
  score <- x$x1 + x$x2 + 0.5 * x$x3 + rnorm(n)
  y <- cut(score, quantile(score, seq(0, 1, length.out = k + 1)), include.lowest = TRUE,
           labels = paste0("c", seq_len(k)))
  list(x = x, y = y)
}
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}
# R's peak memory over expr above what was in use before it (gc()'s "max
# used" after a reset, Ncells and Vcells, in Mb), and native memory is not
# counted: the growers' working memory is obtained outside R's heap.
#
# Also the peak of the process's resident memory over expr above what was
# resident before it (Linux: the high-water mark is reset through
# /proc/self/clear_refs; NA elsewhere), which counts the growers' own
# memory and R's garbage not yet collected as well.
peak_mb <- function(expr) {
  before <- gc(reset = TRUE)
  rss0 <- resident_mb(reset = TRUE)
  value <- force(expr)
  rss <- resident_mb("VmHWM")
  g <- gc()
  list(value = value, mb = sum(g[, ncol(g)]) - sum(before[, 2L]), rss = rss - rss0)
}
resident_mb <- function(field = "VmRSS", reset = FALSE) {
  if (reset) try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  line <- grep(paste0("^", field, ":"), status, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# Seconds per tree of one tool's fit of 'many' trees at 'threads' threads in
# a new R process that loads that tool alone (after a first fit of one tree
# per thread, which loads what the fit needs), on the data in data_file.
seconds_apart <- function(tool, data_file, many, mtry, threads, lib) {
  fit <- if (tool == "talvo")
    "single_forest(d$x, d$y, ntree = nt, mtry = %d, nodesize = 1, threads = %d, seed = 1, progress = FALSE)"
  else
    "ranger(.y ~ ., data = d$df, num.trees = nt, mtry = %d, min.node.size = 1, replace = TRUE, sample.fraction = 1, num.threads = %d, seed = 1)"
  fit <- sprintf(fit, as.integer(mtry), as.integer(threads))
  code <- paste0(
    ".libPaths(c(", paste(deparse(c(lib, bench_lib(root))), collapse = ""), ", .libPaths())); ",
    "suppressPackageStartupMessages(library(", if (tool == "talvo") "Talvo" else "ranger", ")); ",
    "d <- readRDS(", deparse(data_file), "); nt <- ", threads, "L; invisible(", fit, "); ",
    "nt <- ", many, "L; t0 <- proc.time()[['elapsed']]; invisible(", fit, "); ",
    "cat(format((proc.time()[['elapsed']] - t0) / nt, digits = 10), '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}
saved_bytes <- function(obj) {
  f <- tempfile(fileext = ".rds")
  saveRDS(obj, f)
  on.exit(unlink(f))
  file.size(f)
}

load <- paste(round(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]), 1),
              collapse = " ")
lines <- c(sprintf("Classification speed (%s UTC; load before %s)",
                   format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), load),
           sprintf("one thread: Talvo and ranger %d trees, randomForest %d; %d threads: %d trees per thread, median of %d%s", ntree, rf_ntree, threads, per_thread, reps, if (apart) ", each in a process of its own" else ""),
           sprintf("%7s %3s %2s | %9s %9s %9s | %7s %7s | %9s %9s %7s | %8s %8s %8s | %9s %9s",
                   "n", "p", "k", "talvo s/t", "ranger", "rf", "t/rgr", "t/rf",
                   sprintf("talvo@%d", threads), sprintf("rgr@%d", threads), "t/rgr",
                   "peak MB", "rss MB", "must MB", "saved MB", "rgr MB"))
for (n in ns) for (p in ps) for (k in ks) {
  dat <- class_data(n, p, k)
  mtry <- floor(sqrt(p))
  df <- data.frame(dat$x, .y = dat$y)
  tv <- peak_mb(elapsed(single_forest(dat$x, dat$y, ntree = ntree, mtry = mtry, nodesize = 1,
                                      threads = 1, seed = 1, progress = FALSE)))
  talvo <- tv$value$value
  t1 <- tv$value$seconds / ntree
  rg <- elapsed(ranger(.y ~ ., data = df, num.trees = ntree, mtry = mtry, min.node.size = 1,
                       replace = TRUE, sample.fraction = 1, num.threads = 1, seed = 1))
  r1 <- rg$seconds / ntree
  set.seed(1)
  rf <- elapsed(randomForest(dat$x, dat$y, ntree = rf_ntree, mtry = mtry, nodesize = 1))
  f1 <- rf$seconds / rf_ntree
  many <- per_thread * threads
  talvo_many <- function() elapsed(single_forest(
    dat$x, dat$y, ntree = many, mtry = mtry, nodesize = 1, threads = threads, seed = 1,
    progress = FALSE))$seconds / many
  ranger_many <- function() elapsed(ranger(
    .y ~ ., data = df, num.trees = many, mtry = mtry, min.node.size = 1, replace = TRUE,
    sample.fraction = 1, num.threads = threads, seed = 1))$seconds / many
  # the tools in turn, the median of each; with --apart each call in a new R
  # process of its own
  if (apart) {
    data_file <- tempfile(fileext = ".rds")
    saveRDS(list(x = dat$x, y = dat$y, df = df), data_file)
    talvo_many <- function() seconds_apart("talvo", data_file, many, mtry, threads, lib)
    ranger_many <- function() seconds_apart("ranger", data_file, many, mtry, threads, lib)
  }
  both <- replicate(reps, c(talvo_many(), ranger_many()))
  if (apart) unlink(data_file)
  tt <- stats::median(both[1L, ])
  rt <- stats::median(both[2L, ])
  must <- (as.numeric(utils::object.size(dat)) + as.numeric(utils::object.size(talvo))) / 2^20
  lines <- c(lines, sprintf("%7d %3d %2d | %9.4f %9.4f %9.4f | %7.3f %7.3f | %9.4f %9.4f %7.3f | %8.1f %8.1f %8.1f | %9.2f %9.2f",
                            n, p, k, t1, r1, f1, t1 / r1, t1 / f1, tt, rt, tt / rt,
                            tv$mb, tv$rss, must, saved_bytes(talvo) / 2^20,
                            saved_bytes(rg$value) / 2^20))
  message(lines[length(lines)])
  rm(talvo, rg, rf, tv, dat, df)
  gc()
}
writeLines(lines)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)

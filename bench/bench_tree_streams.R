# Time per tree through the R interface against ranger, for 1, 4, 8 threads
# and all cores, in one run on the same data:
#   Friedman #1 (p - 5 noise predictors), n = 20000, p = 10 and
#   n = 100000, p = 50; mtry = floor(p / 3), node size 5 (ranger's
#   min.node.size), trees uncapped, purity importance, forests kept;
#   single_forest and joint_forest (three data sets of n/3 cases, a stream
#   per tree, the default) and ranger (all n cases), with ntree = 4 x threads
#   (at least 16) so that ranger, which grows trees in parallel, has at least
#   four trees per thread; the same fits with rng = "sequential" beside them.
# Every fit runs in a process of its own (bench/fit_interface.R), which
# reports its elapsed time and peak resident memory above the state before
# the fit. The tools alternate within each setting, and with --reps=K every
# setting is run K times, all tools alike, keeping the fastest run.
#
#   Rscript bench/bench_tree_streams.R                 # from the project root
#   options: --reps=K, --no-install, --no-seq (skip the sequential stream),
#   --sizes=20000x10,100000x50, --threads=1,4,8,15, --tools=single,joint,
#   weighted,ranger,randomForest (the tools of bench/fit_interface.R;
#   randomForest at one thread only, with a column vs_rf), --warm (every tool's
#   time is the fastest of three fits in one process after an untimed one,
#   instead of the first fit of a fresh process), --ceiling (also the
#   machine's own limit: for every thread count k > 1, k processes of one
#   thread, started together, each fit a single-data-set forest of four trees;
#   the ceiling is k times one such process's time alone over the slowest of
#   the k, the speed-up that trees grown with no shared state at all would get),
#   --ntree=K (every fit grows K trees, a forest of the size users grow, at
#   every thread count; at least four per thread: K below 4 x threads is
#   raised to it; the default forests' chunks and their joining are then timed
#   too)
#
# Results are printed and written to bench/out/tree_streams.txt.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opts <- commandArgs(trailingOnly = TRUE)
lib <- use_bench_lib(root)
ensure_peers(bench_lib(root), "ranger")
if (!"--no-install" %in% opts) install_talvo(root, lib)
r_bin <- file.path(R.home("bin"), "R")
rscript <- file.path(R.home("bin"), "Rscript")
ensure_trim_helper(root)

cores <- parallel::detectCores()
reps <- as.integer(script_option("reps", "1"))
threads <- as.integer(strsplit(script_option("threads", paste(unique(c(1, 4, 8, cores)), collapse = ",")), ",")[[1]])
sizes <- lapply(strsplit(strsplit(script_option("sizes", "20000x10,100000x50"), ",")[[1]], "x"),
                as.integer)
tools <- c("single", "joint", "ranger")
if (!"--no-seq" %in% opts) tools <- c(tools, "single-seq", "joint-seq")
if (any(grepl("^--tools=", opts))) tools <- strsplit(script_option("tools", ""), ",")[[1]]

warm <- "--warm" %in% opts
fixed_ntree <- as.integer(script_option("ntree", "0"))
fit_once <- function(tool, n, p, th, ntree)
  fit_interface_once(root, tool, n, p, th, ntree, extra = if (warm) "warm")

rows <- list()
for (sz in sizes) {
  n <- sz[1]; p <- sz[2]
  for (th in threads) {
    ntree <- if (fixed_ntree > 0L) max(fixed_ntree, 4L * th) else max(16L, 4L * th)
    best <- list()
    here <- if (th > 1) setdiff(tools, "randomForest") else tools
    for (r in seq_len(reps)) for (tool in here) {
      res <- fit_once(tool, n, p, th, ntree)
      if (is.null(best[[tool]]) || res[["seconds"]] < best[[tool]][["seconds"]])
        best[[tool]] <- res
    }
    for (tool in here)
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, p = p, threads = th, ntree = ntree, tool = tool,
        s_per_tree = best[[tool]][["seconds"]] / ntree,
        peak_mib = best[[tool]][["peak"]])
  }
}
res <- do.call(rbind, rows)
ranger_time <- with(res[res$tool == "ranger", ], setNames(s_per_tree, paste(n, p, threads)))
res$vs_ranger <- res$s_per_tree / ranger_time[paste(res$n, res$p, res$threads)]
one <- with(res[res$threads == 1, ], setNames(s_per_tree, paste(n, p, tool)))
res$speedup <- one[paste(res$n, res$p, res$tool)] / res$s_per_tree
if ("randomForest" %in% res$tool) {
  rf_time <- with(res[res$tool == "randomForest", ], setNames(s_per_tree, paste(n, p)))
  res$vs_rf <- round(res$s_per_tree / rf_time[paste(res$n, res$p)], 3)
  res$vs_rf[res$threads > 1] <- NA
}
res$s_per_tree <- signif(res$s_per_tree, 3)
res$vs_ranger <- round(res$vs_ranger, 2)
res$speedup <- round(res$speedup, 2)
lines <- c(sprintf("%d cores; fastest of %d run(s) per fit; ntree = %s; %s",
                   cores, reps,
                   if (fixed_ntree > 0L) sprintf("max(%d, 4 x threads)", fixed_ntree)
                   else "max(16, 4 x threads)",
                   if (warm) "warm: fastest of 3 fits after an untimed one, in one process"
                                else "cold: the first fit of a fresh process"),
           sprintf("load average at the end: %s", paste(readLines("/proc/loadavg"), collapse = "")),
           capture.output(print(res, row.names = FALSE)),
           "s_per_tree: elapsed seconds per tree; vs_ranger: over ranger's time per tree",
           "at the same size and threads; speedup: time per tree with 1 thread over this;",
           "peak_mib: peak resident memory above the state before the fit.")
if ("--ceiling" %in% opts) {
  # k single-thread fits of four trees each, started together
  side_by_side <- function(n, p, k) {
    files <- replicate(k, tempfile())
    at <- as.numeric(Sys.time()) + 3 + k / 4
    for (f in files)
      system2(rscript, c(shQuote(file.path(root, "bench", "fit_interface.R")),
                         "single", n, p, 1L, 4L, 1L),
              stdout = f, stderr = f, wait = FALSE,
              env = sprintf("TALVO_BENCH_START_AT=%.3f", at))
    done <- function(f) file.exists(f) && any(grepl("^RESULT ", readLines(f, warn = FALSE)))
    while (!all(vapply(files, done, TRUE))) Sys.sleep(0.2)
    vapply(files, function(f) {
      line <- grep("^RESULT ", readLines(f), value = TRUE)
      as.numeric(strsplit(line, " ")[[1]][7])
    }, 1)
  }
  for (sz in sizes) for (k in setdiff(threads, 1L)) {
    alone <- min(vapply(seq_len(reps), function(r) fit_once("single", sz[1], sz[2], 1L, 4L)[["seconds"]], 1))
    slowest <- min(vapply(seq_len(reps), function(r) max(side_by_side(sz[1], sz[2], k)), 1))
    lines <- c(lines, sprintf(
      "ceiling n = %d, p = %d, %d processes of 1 thread, 4 trees each: alone %.3f s, slowest side by side %.3f s (best of %d): %.2fx",
      sz[1], sz[2], k, alone, slowest, reps, k * alone / slowest))
  }
}
writeLines(lines)
dir.create(file.path(root, "bench", "out"), showWarnings = FALSE)
writeLines(lines, file.path(root, "bench", "out",
                             paste0("tree_streams", if (warm) "_warm",
                                    if (fixed_ntree > 0L) paste0("_ntree", fixed_ntree),
                                    ".txt")))

# One timed fit in a process of its own, so that its peak memory can be read
# from /proc/self/status. Prints one line:
#   RESULT <tool> <n> <p> <nTrees> <seconds> <peak MiB above baseline>
#          <MiB the fit must hold> <CPU seconds> <fast scans> <scans after
#          R's sort>
#
#   Rscript bench/fit_one.R <tool> <n> <p> <nTrees> <seed> [ties] [plain]
# tool: single (Dulmoc_regRF), randomForest, ranger, joint (Kovin_regRF),
# weighted (Talvo_regRF), grouped (Begolm_regRF). The joint tools split the n
# cases over three data sets of n/3 cases each. "ties" rounds every
# predictor to 20 distinct values (k/19, k = 0..19), so that most tie groups
# mix responses; "plain" sends every candidate through R's sort, the search
# as it was before the split kernel. The scan counts (NA for the peers) come
# from the kernel's counters, which are on during the fit.

root <- local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)][1])
  if (is.na(script)) script <- args[match("-f", args) + 1]  # R -d ... -f
  normalizePath(file.path(dirname(script), ".."))
})
source(file.path(root, "bench", "common.R"))
a <- commandArgs(trailingOnly = TRUE)
tool <- a[1]
n <- as.integer(a[2]); p <- as.integer(a[3]); nTrees <- as.integer(a[4])
seed <- as.integer(a[5])
ties <- "ties" %in% a[-(1:5)]
plain <- "plain" %in% a[-(1:5)]
lib <- use_bench_lib(root)
tie_heavy <- function(x) if (ties) round(x * 19) / 19 else x
# The kernel's scratch per slot set: the pairs and the bucket sort's spare run
# (16 bytes per slot each) and 4096 bytes of tie hints; beside them where a
# node's drawn member values lie (a pointer per slot; the grouped method's).
kernel_bytes <- function(slots) 32 * slots + 4096 + 8 * slots
# The orders carried down a tree (8 bytes per key and sample slot, a spare
# run and a byte per data set and slot, a byte per key) and the call's order
# of all cases that the trees' orders are read off (8 bytes per kept key and
# case, the chains of the draws: 4 bytes per data set and case and per data
# set and slot, and the sort's scratch for the cases; 5 bytes per key and 4
# per data set whatever is kept). The call keeps the keys that its probe
# finds without many ties of mixed responses: on the tie-heavy data none,
# and then neither the call nor the trees take memory for lists; otherwise
# every key whose values are fixed (the grouped method's member columns are
# drawn anew at every node and never have a list).
order_bytes <- function(slots, cases, keys, sets, kept) {
  lists <- kept > 0
  tree <- keys + if (lists) 8 * slots * keys + 9 * slots * sets else 0
  call <- 5 * keys + 4 * sets +
    if (lists) 8 * cases * kept + 4 * cases * sets + 4 * slots * sets +
      40 * cases + 4096 else 0
  tree + call
}
mtry <- max(1L, as.integer(floor(p / 3)))
nSets <- 3L
groupCols <- 3L

status_kb <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
# Restarts the high-water mark at the present resident size (Linux), so the
# peak of the fit is measured from the state just before it.
reset_peak <- function() {
  ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE)
  ok
}

if (tool == "single") {
  load_talvo(lib)
  d <- friedman1(n, p, seed)
  x <- tie_heavy(as.double(d$x)); y <- d$y
  args <- single_args(x, y, nTrees = nTrees, nTry = mtry)
  fit <- function() run_c(args)
  # What the fit must hold: the copies of the argument vectors that .C hands
  # to the driver, the sample matrices and flags, the case index, node
  # tables and search scratch of one tree (four doubles and one int per
  # sample position, and the split kernel's scratch), the tree's carried
  # orders and the call's order of all cases.
  maxNodes <- 2 * n + 1
  must <- arg_bytes(args) + (8 * n * p + 8 * n + 4 * n) + 4 * n +
    8 * maxNodes + (4 * 8 + 4) * n + kernel_bytes(n) +
    order_bytes(n, n, p, 1, kept = if (ties) 0 else p)
} else if (tool %in% c("randomForest", "ranger")) {
  suppressPackageStartupMessages(library(tool, lib.loc = bench_lib(root), character.only = TRUE))
  d <- friedman1(n, p, seed)
  x <- t(tie_heavy(d$x)); y <- d$y
  colnames(x) <- paste0("x", seq_len(p))
  if (tool == "randomForest") {
    fit <- function() randomForest::randomForest(
      x, y, ntree = nTrees, mtry = mtry, nodesize = 5, replace = TRUE,
      sampsize = n, keep.forest = FALSE)
  } else {
    fit <- function() ranger::ranger(
      x = x, y = y, num.trees = nTrees, mtry = mtry, min.node.size = 5,
      replace = TRUE, sample.fraction = 1, num.threads = 1,
      importance = "impurity", write.forest = FALSE, verbose = FALSE)
  }
  must <- NA
} else {
  load_talvo(lib)
  m <- n %/% nSets
  method <- c(joint = "Kovin", weighted = "Talvo", grouped = "Begolm")[[tool]]
  gc <- if (method == "Begolm") groupCols else 0L
  d <- joint_data(m, p, nSets, seed, gc)
  x <- tie_heavy(d$x); y <- d$y
  vw <- rep(1 / p, p)
  args <- joint_args(
    method, x, y, p, nSets, setSize = rep(m, nSets), nTrees = nTrees,
    nTry = mtry, varWeight = vw, groupSize = rep(gc, p),
    groupStart = (seq_len(p) - 1L) * gc + 1L, nGroupCols = p * gc)
  fit <- function() run_c(args)
  # As for the single forest: argument copies, sample matrices, shared
  # uniforms, flags and draw list, then one tree's case index, node tables
  # (start, count, mean per node and data set) and search scratch (three
  # doubles per cell, one double and one int per sample position, and the
  # split kernel's scratch).
  width <- if (gc) p * (nSets - 1) + p * gc else p * nSets
  cells <- m * nSets
  maxNodes <- 2 * m + 1
  must <- arg_bytes(args) + (8 * m * width + 8 * cells + 8 * m + 4 * m + 4 * m) +
    4 * cells + (4 + 4 + 8) * maxNodes * nSets + 3 * 8 * cells + (8 + 4) * m +
    kernel_bytes(m) +
    order_bytes(m, m, p * nSets, nSets,
                kept = if (ties) 0 else p * (nSets - if (gc) 1L else 0L))
}

# The allocator keeps the memory of the data's temporaries; hand it back
# before the baseline, or the fit reuses it unseen.
trim <- file.path(root, "bench", "lib", paste0("bench_trim", .Platform$dynlib.ext))
if (file.exists(trim)) dyn.load(trim)
invisible(gc())
if (file.exists(trim)) invisible(.C("bench_malloc_trim", integer(1)))
# The counters of the split search; builds given through TALVO_BENCH_LIB
# that predate Test_sortedScanControl have the .C form Engine_sortedScanControl.
scan_control <- function(plainOnly, counting, reset) {
  if (is.loaded("Test_sortedScanControl", PACKAGE = "Talvo"))
    return(.Call("Test_sortedScanControl", as.integer(plainOnly), as.integer(counting),
                 reset == 1L, PACKAGE = "Talvo"))
  .C("Engine_sortedScanControl", as.integer(plainOnly), as.integer(counting),
     numeric(3), as.integer(reset), PACKAGE = "Talvo")[[3]]
}
# (A build from before the kernel has no counters: its scan counts are NA.)
talvo <- !tool %in% c("randomForest", "ranger") &&
  (is.loaded("Test_sortedScanControl", PACKAGE = "Talvo") ||
   is.loaded("Engine_sortedScanControl", PACKAGE = "Talvo"))
if (talvo) invisible(scan_control(plain, 1L, 1L))
invisible(reset_peak())
base <- status_kb("VmRSS")
set.seed(seed)
t0 <- proc.time()
res <- fit()
t1 <- proc.time()
elapsed <- t1[["elapsed"]] - t0[["elapsed"]]
cpu <- sum(t1[c("user.self", "sys.self")]) - sum(t0[c("user.self", "sys.self")])
peak <- status_kb("VmHWM") - base
scans <- if (talvo) scan_control(-1L, -1L, 0L) else c(NA, NA)
cat(sprintf("RESULT %s %d %d %d %.4f %.1f %s %.4f %s %s\n", tool, n, p, nTrees,
            elapsed, peak / 1024,
            if (is.na(must)) "NA" else sprintf("%.1f", must / 2^20), cpu,
            format(scans[1], scientific = FALSE), format(scans[2], scientific = FALSE)))

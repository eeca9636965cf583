# Time per tree with missing predictor values: complete data on this build
# against an older build (the cost of the check for missing values), and
# both builds on the same data with 10 % of the predictor cells missing
# completely at random (the cost of growing through them, before and after).
#
#   Rscript bench/missing_speed.R --base-lib=DIR [--reps=5] [--n=5000] [--p=20]
#       [--ntree=200] [--threads=4] [--share=0.1] [--columns=1] [--no-install]
#
# --columns: the fraction of the columns (the first ones) that have holes.
#
# Data: Friedman #1 (bench/common.R), n cases, p predictors; single_forest()
# on the whole data and joint_forest() on three data sets of n/3 cases, both
# with the default settings (mtry p/3, nodesize 5, full bootstrap samples),
# rng = "per-tree", --threads threads, from the R interface. Every run is a
# fresh R process; runs alternate between the builds and the data. Prints
# one RESULT line per run (seconds per tree of the whole fit) and the
# median of every group, with the ratios. Run it under
# one lock shared by every timing on a shared machine (flock LOCKFILE ...).

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
a <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) type.convert(script_option(name, default, a), as.is = TRUE)

if (length(a) && a[1] == "--child") {
  # --child <single|joint> <lib> <n> <p> <ntree> <threads> <share> <columns>
  tool <- a[2]; lib <- a[3]; n <- as.integer(a[4]); p <- as.integer(a[5])
  ntree <- as.integer(a[6]); threads <- as.integer(a[7]); share <- as.numeric(a[8])
  holed <- seq_len(round(as.numeric(a[9]) * p))
  load_talvo(lib)
  d <- friedman1(n, p, 1L)
  x <- t(d$x)
  colnames(x) <- paste0("x", seq_len(p))
  if (share > 0) {
    set.seed(2)
    for (j in holed) x[stats::runif(n) < share, j] <- NA
  }
  y <- d$y
  fit <- function() {
    if (tool == "single")
      return(single_forest(x, y, ntree = ntree, threads = threads, seed = 1,
                           progress = FALSE))
    m <- n %/% 3L
    parts <- split(seq_len(3L * m), rep(1:3, each = m))
    xs <- lapply(parts, function(i) x[i, , drop = FALSE])
    ys <- lapply(parts, function(i) y[i])
    names(xs) <- names(ys) <- c("a", "b", "c")
    joint_forest(xs, ys, ntree = ntree, threads = threads, seed = 1, progress = FALSE)
  }
  t <- system.time(fit())[["elapsed"]]
  cat(sprintf("RESULT %s %.6f\n", tool, t / ntree))
  quit(save = "no")
}

reps <- opt("reps", 5L); n <- opt("n", 5000L); p <- opt("p", 20L)
ntree <- opt("ntree", 200L); threads <- opt("threads", 4L); share <- opt("share", 0.1)
columns <- opt("columns", 1)
base <- opt("base-lib", "")
if (!nzchar(base)) stop("--base-lib=DIR: an older build to compare complete data with")
lib <- use_bench_lib(root)
if (!"--no-install" %in% a) install_talvo(root, lib)
script <- file.path(root, "bench", "missing_speed.R")
groups <- list(base_complete = c(base, 0), base_missing = c(base, share),
               this_complete = c(lib, 0), this_missing = c(lib, share))
times <- list()
for (tool in c("single", "joint")) for (r in seq_len(reps)) for (g in names(groups)) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script), "--child", tool, shQuote(groups[[g]][1]), n, p, ntree,
                   threads, groups[[g]][2], columns), stdout = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) stop("run failed: ", paste(out, collapse = "\n"))
  s <- as.numeric(strsplit(line, " ")[[1]][3])
  cat(sprintf("RESULT %s %s rep %d: %.5f s per tree\n", tool, g, r, s))
  times[[paste(tool, g)]] <- c(times[[paste(tool, g)]], s)
}
cat(sprintf("\n# n = %d, p = %d, ntree = %d, threads = %d, missing share %.2f in %.0f%% of the columns, %d runs each\n",
            n, p, ntree, threads, share, 100 * columns, reps))
for (tool in c("single", "joint")) {
  med <- vapply(names(groups), function(g) stats::median(times[[paste(tool, g)]]), 0)
  cat(sprintf("%-6s median s/tree: base complete %.5f, base %.0f%% missing %.5f, this complete %.5f, this missing %.5f; complete this/base %.3f, missing/complete base %.3f, this %.3f\n",
              tool, med[["base_complete"]], 100 * share, med[["base_missing"]],
              med[["this_complete"]], med[["this_missing"]],
              med[["this_complete"]] / med[["base_complete"]],
              med[["base_missing"]] / med[["base_complete"]],
              med[["this_missing"]] / med[["this_complete"]]))
}

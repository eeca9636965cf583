# How time per tree grows with n: Talvo's single-data-set and joint forests
# (three data sets of n/3 cases) through the R interface against ranger, one
# thread, Friedman #1 with p = 10, mtry = floor(p/3), node size 5 =
# min.node.size, trees uncapped, bootstrap of every case, no importance
# beyond the default; 4 trees at every size (ranger's at least 4 per thread;
# --trees, one count per size). Every fit in this process, one after the
# other; the exponent b of time per tree ~ n^b between neighbouring sizes.
# bench_big_n.R measures the same slope with every fit in a fresh process.
#
#   Rscript bench/bench_slope.R [--no-install] [--sizes=20000,100000,1000000]
#                               [--trees=4,4,4] [--talvo-lib=DIR]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
use_bench_lib(root)
ensure_peers(bench_lib(root), "ranger")
lib <- load_measured_talvo(root)
suppressPackageStartupMessages(library(ranger, lib.loc = bench_lib(root)))
sizes <- as.integer(strsplit(script_option("sizes", "20000,100000,1000000"), ",")[[1]])
trees <- as.integer(strsplit(script_option("trees", "4,4,4"), ",")[[1]])
p <- 10L
per_tree <- function(f, nt) system.time(f())[["elapsed"]] / nt
res <- NULL
for (i in seq_along(sizes)) {
  n <- sizes[i]; nt <- trees[i]
  d <- friedman1(n, p, 1)
  x <- t(d$x); colnames(x) <- paste0("x", seq_len(p)); y <- d$y
  k <- n %/% 3
  cut <- list(1:k, (k + 1):(2 * k), (2 * k + 1):(3 * k))
  xs <- lapply(cut, function(r) x[r, ]); ys <- lapply(cut, function(r) y[r])
  names(xs) <- names(ys) <- c("a", "b", "c")
  t_single <- per_tree(function() Talvo::single_forest(x, y, ntree = nt, nodesize = 5,
                                                        threads = 1, seed = 1, progress = FALSE), nt)
  t_joint <- per_tree(function() Talvo::joint_forest(xs, ys, ntree = nt, nodesize = 5,
                                                      threads = 1, seed = 1, progress = FALSE), nt)
  t_ranger <- per_tree(function() ranger::ranger(x = x, y = y, num.trees = nt, mtry = 3,
                                                  min.node.size = 5, num.threads = 1,
                                                  seed = 1), nt)
  res <- rbind(res, data.frame(n = n, trees = nt, single = t_single, joint = t_joint,
                               ranger = t_ranger))
  rm(d, x, y, xs, ys); invisible(gc())
}
cat(sprintf("Talvo build: %s\n", lib))
cat("seconds per tree, one thread:\n")
print(transform(res, single_ratio = round(single / ranger, 2), joint_ratio = round(joint / ranger, 2)),
      row.names = FALSE)
for (i in seq_len(nrow(res) - 1L)) {
  b <- function(col) log(res[[col]][i + 1] / res[[col]][i]) / log(res$n[i + 1] / res$n[i])
  cat(sprintf("exponent from n = %d to %d: single %.2f, joint %.2f, ranger %.2f\n",
              res$n[i], res$n[i + 1], b("single"), b("joint"), b("ranger")))
}
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

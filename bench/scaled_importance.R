# Is the scaled permutation importance (importance over its standard error
# over trees) a significance scale? The share of noise variables whose
# scaled importance exceeds 1.96, for forests of 100, 300 and 1000 trees on
# the same data: three data sets of 200 cases, x1 .. x8 ~ U(0, 1),
# y = 10 x1 + 10 x2 [first set] + N(0, 1); x3 .. x8 are noise everywhere.
#
#   Rscript bench/scaled_importance.R [--reps=50] [--cores=1] [--no-install]
#
# Writes bench/results/scaled_importance.txt.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opts <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(script_option("reps", 50L)); cores <- as.integer(script_option("cores", 1L))
lib <- use_bench_lib(root)
if (!"--no-install" %in% opts) install_talvo(root, lib)
load_talvo(lib)
trees <- c(100L, 300L, 1000L)

one_replication <- function(r) {
  set.seed(7000 + r)
  x <- lapply(1:3, function(s) {
    m <- as.data.frame(matrix(stats::runif(200 * 8), 200, 8)); names(m) <- paste0("x", 1:8); m
  })
  y <- lapply(1:3, function(s) 10 * x[[s]]$x1 + 10 * x[[s]]$x2 * (s == 1) + stats::rnorm(200))
  names(x) <- names(y) <- paste0("s", 1:3)
  vapply(trees, function(nt) {
    fit <- joint_forest(x, y, ntree = nt, importance = TRUE, seed = r, threads = 1L,
                        progress = FALSE)
    z <- importance(fit, "permutation", scale = TRUE)[paste0("x", 3:8), ]
    mean(z > 1.96)
  }, 1)
}
started <- Sys.time()
res <- do.call(rbind, parallel::mclapply(seq_len(reps), one_replication, mc.cores = cores))
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
share <- colMeans(res)
mc <- apply(res, 2, stats::sd) / sqrt(reps)
lines <- c(sprintf("%d replications, 18 noise cells each (6 variables x 3 data sets), %.1f minutes",
                   reps, minutes),
           sprintf("ntree %5d: share of noise variables with scaled importance > 1.96: %5.1f %% (%.1f)",
                   trees, 100 * share, 100 * mc))
writeLines(lines)
writeLines(lines, file.path(root, "bench", "results", "scaled_importance.txt"))

# Simulation of the intervals of importance_ci() and the p-values of
# importance_test() on three related data sets:
#   200 cases each, x1 .. x10 ~ U(0, 1), y = 10 x1 + 10 x2 [first set] + N(0, 1),
# so that x1 acts alike in every set, x2 only in the first, x3 .. x10 are
# noise. Every replication draws new data, grows a joint forest with
# permutation importance, and records
#   - the interval of x1's difference between the second and third sets
#     (should cover 0) and of x2's difference between the first and second
#     (should exclude 0),
#   - the p-values of every variable in every set.
#
#   Rscript bench/importance_uncertainty.R [--reps 100] [--cores 8]
#       [--ntree 100] [--B 100] [--S 100] [--no-install]
#
# Writes bench/results/importance_uncertainty.rds, the summary table
# importance_uncertainty.txt and two figures (PNG) there.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opts <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), opts)
  if (is.na(i)) default else as.integer(opts[i + 1L])
}
reps <- opt("reps", 100L); cores <- opt("cores", 8L)
ntree <- opt("ntree", 100L); B <- opt("B", 100L); S <- opt("S", 100L)
lib <- use_bench_lib(root)
if (!"--no-install" %in% opts) install_talvo(root, lib)
load_talvo(lib)
out_dir <- file.path(root, "bench", "results")
dir.create(out_dir, showWarnings = FALSE)

simulate_sets <- function(seed) {
  set.seed(seed)
  sets <- c("s1", "s2", "s3")
  x <- lapply(sets, function(s) {
    m <- as.data.frame(matrix(stats::runif(200 * 10), 200, 10))
    names(m) <- paste0("x", 1:10)
    m
  })
  y <- lapply(seq_along(sets), function(i)
    10 * x[[i]]$x1 + 10 * x[[i]]$x2 * (i == 1) + stats::rnorm(200))
  names(x) <- names(y) <- sets
  list(x = x, y = y)
}

one_replication <- function(r) {
  d <- simulate_sets(1000 + r)
  fit <- joint_forest(d$x, d$y, ntree = ntree, importance = TRUE, seed = r,
                      threads = 1L, progress = FALSE)
  ci <- importance_ci(fit, d, B = B, pairs = list(c("s2", "s3"), c("s1", "s2")),
                      seed = 2000 + r, threads = 1L)
  test <- importance_test(fit, d, S = S, seed = 3000 + r, threads = 1L)
  pick <- function(v, a, b) ci[ci$variable == v & ci$set == a & ci$versus %in% b, ]
  list(x1_23 = pick("x1", "s2", "s3"), x2_12 = pick("x2", "s1", "s2"),
       p = data.frame(rep = r, test[c("variable", "set", "p_value")]))
}

started <- Sys.time()
res <- parallel::mclapply(seq_len(reps), one_replication, mc.cores = cores,
                          mc.preschedule = FALSE)
bad <- vapply(res, inherits, TRUE, what = "try-error")
if (any(bad)) stop("replication ", which(bad)[1], " failed: ", res[[which(bad)[1]]])
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

x1 <- do.call(rbind, lapply(res, `[[`, "x1_23"))
x2 <- do.call(rbind, lapply(res, `[[`, "x2_12"))
p <- do.call(rbind, lapply(res, `[[`, "p"))
noise <- p$variable %in% paste0("x", 3:10)
covers <- x1$lower <= 0 & x1$upper >= 0
excludes <- x2$lower > 0 | x2$upper < 0
summary_lines <- c(
  sprintf("replications %d, ntree %d, B %d subsamples (ratio 0.5, delete-d jackknife, 95%%), S %d permutations per set; %d cores, %.1f minutes",
          reps, ntree, B, S, cores, minutes),
  sprintf("x1, set s2 - s3: interval covers 0 in %.1f %% (target >= 90)", 100 * mean(covers)),
  sprintf("x2, set s1 - s2: interval excludes 0 in %.1f %% (target >= 80)", 100 * mean(excludes)),
  sprintf("noise x3..x10, every set: p < 0.05 in %.2f %% of %d (target <= 7)",
          100 * mean(p$p_value[noise] < 0.05), sum(noise)),
  sprintf("x2, set s1: p < 0.05 in %.1f %% (target >= 80)",
          100 * mean(p$p_value[p$variable == "x2" & p$set == "s1"] < 0.05)),
  sprintf("x1, every set: p < 0.05 in %.1f %%; x2 in s2, s3: p < 0.05 in %.1f %%",
          100 * mean(p$p_value[p$variable == "x1"] < 0.05),
          100 * mean(p$p_value[p$variable == "x2" & p$set != "s1"] < 0.05)))
writeLines(summary_lines)
writeLines(summary_lines, file.path(out_dir, "importance_uncertainty.txt"))
saveRDS(list(x1 = x1, x2 = x2, p = p, settings = list(reps = reps, ntree = ntree, B = B, S = S)),
        file.path(out_dir, "importance_uncertainty.rds"))

# Figure 1: every replication's interval, sorted by its estimate.
grDevices::png(file.path(out_dir, "importance_uncertainty_intervals.png"), 1000, 500, res = 100)
graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
caterpillar <- function(d, ok, main) {
  o <- order(d$estimate)
  d <- d[o, ]; ok <- ok[o]
  graphics::plot(range(d$lower, d$upper, 0), c(1, nrow(d)), type = "n", yaxt = "n",
                 xlab = "Difference of permutation importance", ylab = "Replication (sorted)",
                 main = main)
  graphics::segments(d$lower, seq_len(nrow(d)), d$upper, seq_len(nrow(d)),
                     col = ifelse(ok, "#0072B2", "#D55E00"))
  graphics::points(d$estimate, seq_len(nrow(d)), pch = 20, cex = 0.5)
  graphics::abline(v = 0, lty = 2)
}
caterpillar(x1, covers, sprintf("x1, s2 - s3: %.0f %% cover 0", 100 * mean(covers)))
caterpillar(x2, excludes, sprintf("x2, s1 - s2: %.0f %% exclude 0", 100 * mean(excludes)))
grDevices::dev.off()

# Figure 2: p-values of the noise variables and of x2 by set.
grDevices::png(file.path(out_dir, "importance_uncertainty_pvalues.png"), 1000, 450, res = 100)
graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
graphics::hist(p$p_value[noise], breaks = seq(0, 1, 0.05), col = "grey80",
               main = sprintf("Noise variables: %.1f %% below 0.05",
                              100 * mean(p$p_value[noise] < 0.05)),
               xlab = "p-value")
x2p <- p[p$variable == "x2", ]
graphics::boxplot(p_value ~ set, data = x2p, log = "y", ylab = "p-value (log scale)",
                  xlab = "Data set", main = "x2 (acts in s1 only)", col = "grey90")
graphics::abline(h = 0.05, lty = 2, col = "#D55E00")
grDevices::dev.off()

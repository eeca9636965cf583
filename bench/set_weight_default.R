# Which set weights should the R interface use by default? A simulation of
# joint forests on three related data sets, scored by the test error of
# every data set, for three choices of the multiplier of each data set in
# the joint choice of the split variable:
#   raw       1 for every data set: the sum of the raw gains;
#   inverse   1 / var(y) of the data set: every data set's gains in units of
#             its own response variance (the same splits as standardised
#             responses);
#   per_case  1 / (n var(y)): as 'inverse', and also divided by the size,
#             so a data set of 400 cases counts as much as one of 60.
# Designs (8 predictors U(0, 1) with correlation 0.5 through a shared
# factor; data set 1: 10 x1 + 5 sin(pi x2 x3), 2: 10 x1 + 10 x4^2,
# 3: 10 x1 + 8 x5; normal noise, sd 1):
#   same            150 cases each, all in the same units;
#   sizes           60, 150 and 400 cases, the same units;
#   noisier         150 each, data set 2's noise sd 4 (same units, but one
#                   data set's response varies more);
#   units_up        as 'same', data set 2's response in units 1000 times
#                   smaller (the values 1000 times larger);
#   units_down      as 'same', data set 2's response 1000 times smaller.
# Every replication draws new training data and 1000 test cases per data
# set, grows one forest per choice (the same seed) and records each data
# set's test MSE divided by its test response variance (1 - test R^2; unit
# free, so designs can be compared).
#
#   Rscript bench/set_weight_default.R [--reps=100] [--cores=4] [--ntree=200]
#       [--no-install]
#
# Writes bench/results/set_weight_default.rds and set_weight_default.txt.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opts <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(script_option("reps", 100L)); cores <- as.integer(script_option("cores", 4L))
ntree <- as.integer(script_option("ntree", 200L))
lib <- use_bench_lib(root)
if (!"--no-install" %in% opts) install_talvo(root, lib)
load_talvo(lib)
out_dir <- file.path(root, "bench", "results")
dir.create(out_dir, showWarnings = FALSE)

designs <- list(
  same = list(n = c(150, 150, 150), sd = c(1, 1, 1), unit = c(1, 1, 1)),
  sizes = list(n = c(60, 150, 400), sd = c(1, 1, 1), unit = c(1, 1, 1)),
  noisier = list(n = c(150, 150, 150), sd = c(1, 4, 1), unit = c(1, 1, 1)),
  units_up = list(n = c(150, 150, 150), sd = c(1, 1, 1), unit = c(1, 1000, 1)),
  units_down = list(n = c(150, 150, 150), sd = c(1, 1, 1), unit = c(1, 1 / 1000, 1)))
choices <- c("raw", "inverse", "per_case")
sets <- c("s1", "s2", "s3")

signal <- function(x, s) switch(s,
  10 * x$x1 + 5 * sin(pi * x$x2 * x$x3),
  10 * x$x1 + 10 * x$x4^2,
  10 * x$x1 + 8 * x$x5)

draw_set <- function(n, s, sd, unit) {
  z <- stats::rnorm(n)
  u <- stats::pnorm(sqrt(0.5) * z + sqrt(0.5) * matrix(stats::rnorm(n * 8), n, 8))
  x <- as.data.frame(u)
  names(x) <- paste0("x", 1:8)
  list(x = x, y = unit * (signal(x, s) + sd * stats::rnorm(n)))
}

weights_of <- function(choice, y) {
  v <- vapply(y, stats::var, 1)
  switch(choice, raw = rep(1, length(y)), inverse = 1 / v,
         per_case = 1 / (lengths(y) * v))
}

one_replication <- function(r, design) {
  set.seed(5000 + r)
  train <- lapply(seq_along(sets), function(s) draw_set(design$n[s], s, design$sd[s],
                                                         design$unit[s]))
  test <- lapply(seq_along(sets), function(s) draw_set(1000, s, design$sd[s], design$unit[s]))
  x <- stats::setNames(lapply(train, `[[`, "x"), sets)
  y <- stats::setNames(lapply(train, `[[`, "y"), sets)
  out <- NULL
  for (choice in choices) {
    fit <- joint_forest(x, y, set.weight = stats::setNames(weights_of(choice, y), sets),
                        ntree = ntree, seed = r, threads = 1L, progress = FALSE)
    pred <- stats::predict(fit, stats::setNames(lapply(test, `[[`, "x"), sets))
    rel <- vapply(seq_along(sets), function(s) {
      yt <- test[[s]]$y
      mean((yt - pred[[s]])^2) / mean((yt - mean(yt))^2)
    }, 1)
    out <- rbind(out, data.frame(rep = r, choice = choice, set = sets, rel_mse = rel))
  }
  out
}

started <- Sys.time()
res <- NULL
for (dn in names(designs)) {
  runs <- parallel::mclapply(seq_len(reps), one_replication, design = designs[[dn]],
                             mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(runs, inherits, TRUE, what = "try-error")
  if (any(bad)) stop("replication ", which(bad)[1], " failed: ", runs[[which(bad)[1]]])
  res <- rbind(res, data.frame(design = dn, do.call(rbind, runs)))
}
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# mean relative MSE per design, data set and choice, with its Monte Carlo
# error, and the paired difference to 'raw' (negative: better than raw)
summ <- do.call(rbind, lapply(split(res, list(res$design, res$set, res$choice), drop = TRUE),
  function(d) {
    raw <- res$rel_mse[res$design == d$design[1] & res$set == d$set[1] & res$choice == "raw"]
    diff <- d$rel_mse - raw
    data.frame(design = d$design[1], set = d$set[1], choice = d$choice[1],
               rel_mse = mean(d$rel_mse), se = stats::sd(d$rel_mse) / sqrt(nrow(d)),
               vs_raw = mean(diff), vs_raw_se = stats::sd(diff) / sqrt(nrow(d)))
  }))
summ <- summ[order(match(summ$design, names(designs)), summ$set,
                   match(summ$choice, choices)), ]
rownames(summ) <- NULL
fmt <- function(m, s) sprintf("%.4f (%.4f)", m, s)
lines <- c(sprintf("%d replications per design, ntree %d, %d cores, %.1f minutes",
                   reps, ntree, cores, minutes),
           "test MSE / test variance, mean (Monte Carlo se); vs raw: paired mean difference (se)",
           sprintf("%-10s %-3s %-9s %-17s %-19s", "design", "set", "choice", "rel. MSE", "vs raw"),
           sprintf("%-10s %-3s %-9s %-17s %-19s", summ$design, summ$set, summ$choice,
                   fmt(summ$rel_mse, summ$se), fmt(summ$vs_raw, summ$vs_raw_se)))
writeLines(lines)
writeLines(lines, file.path(out_dir, "set_weight_default.txt"))
saveRDS(list(results = res, summary = summ,
             settings = list(reps = reps, ntree = ntree, designs = designs)),
        file.path(out_dir, "set_weight_default.rds"))

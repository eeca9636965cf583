# Coverage of the intervals of importance_ci() and size and power of the
# tests of importance_test(), over three designs of related data sets:
#
#   plain  three data sets of 200 cases; x1 .. x8 ~ U(0, 1) independent;
#          y = 10 x1 + 10 x2 [first set only] + N(0, 1).
#   sizes  three data sets of 80, 200 and 400 cases with the same model,
#          y = 2 x1 + x2 + 1.5 x3 [second set only] + N(0, 1); x1 .. x6
#          independent N(0, 1).
#   hard   five data sets of 80, 150, 200, 300 and 400 cases; x1 .. x6
#          N(0, 1), x4 = 0.8 x1 + 0.6 e (correlated with x1, no effect of
#          its own), the others correlated 0.3 through a shared factor;
#          y = 2 x1 + 2 sin(pi x2 / 2) + c_s x3 + noise with c = 0, 1.5, 0.75,
#          0, 0 and t noise on 3 degrees of freedom, scaled 1, 1.5, 1, 2, 1.
#          Data sets 1 (80 cases) and 5 (400) follow the same model.
#
# Every replication draws new data and grows a joint forest with
# permutation importance. Then, from the same forest:
#   - importance_ci() at the ratios 0.25, 0.5 and 0.75 (B subsamples each):
#     the replicates give every variance estimator below at each ratio; at
#     0.5 the same call gives the equal-size differences (m = half the
#     smallest data set from every data set) for the pairs below;
#   - in the hard design, importance_test() with both nulls in data sets 2
#     and 3: the response permuted (all variables), and x3, x4 and x5
#     permuted one at a time (S permutations each).
#
# The truth is taken from the replications: the target of a data set's
# interval is the mean of the full-data estimates over the replications,
# and the true spread their standard deviation; the target of an
# equal-size difference is the mean of its estimates, and exactly 0 where
# the two data sets follow the same model.
#
#   Rscript bench/importance_uncertainty.R [--reps=100] [--cores=4]
#       [--ntree=100] [--B=100] [--S=39] [--designs=plain,sizes,hard,tests,check]
#       [--no-install] [--from=bench/results/importance_uncertainty.rds]
#
# (--from makes the tables again from the replications of an earlier run.)
# Writes bench/results/importance_uncertainty.rds (every replication's
# figures) and the tables in importance_uncertainty.txt. 100 replications
# of the three designs take about 35 minutes on 4 cores.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opts <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(script_option("reps", 100L)); cores <- as.integer(script_option("cores", 4L))
ntree <- as.integer(script_option("ntree", 100L)); B <- as.integer(script_option("B", 100L))
S <- as.integer(script_option("S", 39L))
design_names <- strsplit(script_option("designs", "plain,sizes,hard,tests,check"), ",")[[1]]
lib <- use_bench_lib(root)
if (!"--no-install" %in% opts) install_talvo(root, lib)
load_talvo(lib)
out_dir <- file.path(root, "bench", "results")
dir.create(out_dir, showWarnings = FALSE)
ratios <- c(0.25, 0.5, 0.75)

designs <- list(
  plain = list(n = c(200, 200, 200), p = 8,
               pairs = list(c("s2", "s3"), c("s1", "s2")), same = list(c("s2", "s3")),
               draw = function(n, s) {
                 x <- matrix(stats::runif(n * 8), n, 8)
                 list(x = x, y = 10 * x[, 1] + 10 * x[, 2] * (s == 1) + stats::rnorm(n))
               }),
  sizes = list(n = c(80, 200, 400), p = 6,
               pairs = list(c("s1", "s3"), c("s2", "s1")), same = list(c("s1", "s3")),
               draw = function(n, s) {
                 x <- matrix(stats::rnorm(n * 6), n, 6)
                 list(x = x, y = 2 * x[, 1] + x[, 2] + 1.5 * x[, 3] * (s == 2) + stats::rnorm(n))
               }),
  hard = list(n = c(80, 150, 200, 300, 400), p = 6,
              pairs = list(c("s1", "s5"), c("s2", "s1"), c("s3", "s5")),
              same = list(c("s1", "s5")),
              test_sets = c("s2", "s3"), test_vars = c("x3", "x4", "x5"),
              draw = function(n, s) {
                f <- stats::rnorm(n)
                x <- sqrt(0.3) * f + sqrt(0.7) * matrix(stats::rnorm(n * 6), n, 6)
                x[, 4] <- 0.8 * x[, 1] + 0.6 * stats::rnorm(n)
                effect <- c(0, 1.5, 0.75, 0, 0)[s]
                scale <- c(1, 1.5, 1, 2, 1)[s]
                list(x = x, y = 2 * x[, 1] + 2 * sin(pi * x[, 2] / 2) + effect * x[, 3] +
                       scale * stats::rt(n, 3))
              }),
  # the tests of one variable: x6 is noise independent of everything, x5
  # noise correlated 0.6 with x2, x4 noise correlated 0.8 with x1; x3 acts
  # clearly in s1 and weakly in s2
  tests = list(n = c(150, 200, 300), p = 6, ci = FALSE,
               test_sets = c("s1", "s2"), test_vars = c("x3", "x4", "x5", "x6"),
               roles = function(v, s) ifelse(v == "x6", "noise, independent",
                 ifelse(v == "x5", "noise, correlated 0.6 with x2",
                   ifelse(v == "x4", "noise, correlated 0.8 with x1",
                     ifelse(v == "x3" & s == "s1", "clear effect",
                       ifelse(v == "x3", "weak effect", "signal"))))),
               draw = function(n, s) {
                 x <- matrix(stats::rnorm(n * 6), n, 6)
                 x[, 4] <- 0.8 * x[, 1] + 0.6 * stats::rnorm(n)
                 x[, 5] <- 0.6 * x[, 2] + 0.8 * stats::rnorm(n)
                 effect <- c(1.5, 0.75, 0)[s]
                 list(x = x, y = 2 * x[, 1] + 2 * sin(pi * x[, 2] / 2) + effect * x[, 3] +
                        c(1, 1.5, 1)[s] * stats::rt(n, 3))
               }),
  # a design held out from the choice of the estimator: four data sets,
  # an interaction, AR(0.5) predictors, t noise on 5 degrees of freedom;
  # data sets 1 and 4 follow the same model; only the ratio 0.5
  check = list(n = c(100, 120, 250, 350), p = 5, ratios = 0.5,
               pairs = list(c("s1", "s4"), c("s2", "s4")), same = list(c("s1", "s4")),
               draw = function(n, s) {
                 x <- matrix(0, n, 5)
                 x[, 1] <- stats::rnorm(n)
                 for (j in 2:5) x[, j] <- 0.5 * x[, j - 1] + sqrt(0.75) * stats::rnorm(n)
                 effect <- c(0, 1.5, 0.5, 0)[s]
                 list(x = x, y = x[, 1] * x[, 2] + x[, 3] + effect * x[, 4] +
                        c(1, 1.5, 1, 1)[s] * stats::rt(n, 5))
               }))

simulate_sets <- function(design, seed) {
  set.seed(seed)
  sets <- paste0("s", seq_along(design$n))
  d <- lapply(seq_along(sets), function(s) design$draw(design$n[s], s))
  x <- lapply(d, function(e) { m <- as.data.frame(e$x); names(m) <- paste0("x", seq_len(design$p)); m })
  y <- lapply(d, `[[`, "y")
  names(x) <- names(y) <- sets
  list(x = x, y = y)
}

one_replication <- function(r, dn) {
  design <- designs[[dn]]
  d <- simulate_sets(design, 1000 * match(dn, names(designs)) + r)
  fit <- joint_forest(d$x, d$y, ntree = ntree, importance = TRUE, seed = r,
                      threads = 1L, progress = FALSE)
  out <- list(est = fit$importance_oob)
  if (!isFALSE(design$ci)) {
    # at ratio 0.5 one call gives the replicates of every data set and the
    # equal-size differences
    eq <- importance_ci(fit, d, B = B, ratio = 0.5, pairs = design$pairs, seed = 2000 + r,
                        threads = 1L, progress = FALSE)
    wanted <- if (is.null(design$ratios)) ratios else design$ratios
    out$per_ratio <- lapply(ratios, function(q)
      if (q == 0.5) attr(eq, "replicates")
      else if (q %in% wanted)
        attr(importance_ci(fit, d, B = B, ratio = q, pairs = FALSE, seed = 2000 + r,
                           threads = 1L, progress = FALSE), "replicates"))
    out$eq <- eq[!is.na(eq$versus), ]
    out$eq_reps <- attr(eq, "difference_replicates")
  }
  if (!is.null(design$test_vars)) {
    tests <- list(importance_test(fit, d, S = S, sets = design$test_sets, seed = 4000 + r,
                                  threads = 1L, progress = FALSE))
    for (nl in c("variable", "conditional"))
      tests[[nl]] <- importance_test(fit, d, S = S, sets = design$test_sets, null = nl,
                                     var = design$test_vars, seed = 5000 + r, threads = 1L,
                                     progress = FALSE)
    out$tests <- do.call(rbind, lapply(tests, function(t)
      data.frame(null = attr(t, "null_hypothesis"), t[c("variable", "set", "p_value")])))
  }
  out
}

from <- script_option("from", "")
if (nzchar(from)) {
  # the tables again from the replications of an earlier run
  # several runs (comma-separated files) join, their designs side by side
  runs <- list(); minutes <- 0
  for (f in strsplit(from, ",")[[1]]) {
    saved <- readRDS(f)
    runs[names(saved$runs)] <- saved$runs
    for (nm in c("reps", "ntree", "B", "S")) assign(nm, saved$settings[[nm]])
    minutes <- minutes + saved$settings$minutes
  }
} else {
  started <- Sys.time()
  runs <- list()
  for (dn in design_names) {
    res <- parallel::mclapply(seq_len(reps), one_replication, dn = dn, mc.cores = cores,
                              mc.preschedule = FALSE)
    bad <- vapply(res, inherits, TRUE, what = "try-error")
    if (any(bad)) stop(dn, ": replication ", which(bad)[1], " failed: ", res[[which(bad)[1]]])
    runs[[dn]] <- res
  }
  minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
  saveRDS(list(runs = runs, settings = list(reps = reps, ntree = ntree, B = B, S = S,
                                            ratios = ratios, minutes = minutes)),
          file.path(out_dir, "importance_uncertainty.rds"))
}

# ---- tables ---------------------------------------------------------------
z <- stats::qnorm(0.975)
mc <- function(p, k) sqrt(p * (1 - p) / k)  # Monte Carlo error of a share
pct <- function(p, k) sprintf("%5.1f (%.1f)", 100 * p, 100 * mc(p, k))

# Variance estimators of a data set's importance from subsample replicates
# 'theta' (variables x B) of size b out of n, around the full estimate 'est'.
# mean square deviation from the subsample mean, as importance_ci() forms it
centred <- function(theta) rowMeans((theta - rowMeans(theta))^2)
estimators <- list(
  jackknife = function(theta, est, b, n) b / (n - b) * rowMeans((theta - est)^2),
  # the delete-d jackknife's factor around the subsample mean (the default)
  centred = function(theta, est, b, n) b / (n - b) * centred(theta),
  subsample = function(theta, est, b, n) b / n * centred(theta),
  # the factor midway between the subsampling estimator's b/n and the
  # delete-d jackknife's b/(n - b), around the subsample mean
  midpoint = function(theta, est, b, n) (b / n + b / (n - b)) / 2 * centred(theta))

lines <- c(sprintf("replications %d per design, ntree %d, B %d, S %d; %d cores, %.1f minutes",
                   reps, ntree, B, S, cores, minutes), "")
per_set_rows <- NULL
for (dn in names(runs)) {
  res <- runs[[dn]]; n <- designs[[dn]]$n
  if (isFALSE(designs[[dn]]$ci)) next
  est <- simplify2array(lapply(res, `[[`, "est"))           # vars x sets x reps
  target <- apply(est, 1:2, mean); truth_sd <- apply(est, 1:2, stats::sd)
  for (qi in seq_along(ratios)) {
    if (is.null(res[[1]]$per_ratio[[qi]])) next
    b <- pmin(n - 1, pmax(2, floor(ratios[qi] * n)))
    for (en in names(estimators)) {
      se <- covered <- array(NA_real_, dim(est))
      for (r in seq_along(res)) for (s in seq_along(n)) {
        th <- matrix(res[[r]]$per_ratio[[qi]][, s, ], ncol = B)
        se[, s, r] <- sqrt(estimators[[en]](th, est[, s, r], b[s], n[s]))
        covered[, s, r] <- abs(est[, s, r] - target[, s]) <= z * se[, s, r]
      }
      ratio_sd <- apply(se, 1:2, mean) / truth_sd
      cov <- apply(covered, 1:2, mean)
      per_set_rows <- rbind(per_set_rows, data.frame(
        design = dn, ratio = ratios[qi], estimator = en,
        se_ratio_median = stats::median(ratio_sd), se_ratio_min = min(ratio_sd),
        se_ratio_max = max(ratio_sd), coverage = mean(cov), coverage_min = min(cov),
        coverage_max = max(cov), cells = length(cov)))
    }
  }
}
lines <- c(lines, "Intervals of one data set's importance: se / true spread (median, range over variables and data sets) and coverage of the mean estimate (mean, range; Monte Carlo error of a cell's coverage about 2.2 points)",
           sprintf("%-6s %5s %-18s %-22s %-22s", "design", "ratio", "estimator", "se/spread", "coverage %"),
           sprintf("%-6s %5.2f %-18s %4.2f [%4.2f, %4.2f]     %5.1f [%5.1f, %5.1f]",
                   per_set_rows$design, per_set_rows$ratio, per_set_rows$estimator,
                   per_set_rows$se_ratio_median, per_set_rows$se_ratio_min,
                   per_set_rows$se_ratio_max, 100 * per_set_rows$coverage,
                   100 * per_set_rows$coverage_min, 100 * per_set_rows$coverage_max), "")

# Differences between data sets: equal-size (two variance factors) and the
# full fit's difference.
diff_rows <- NULL
for (dn in names(runs)) {
  res <- runs[[dn]]; n <- designs[[dn]]$n; sets <- paste0("s", seq_along(n))
  if (isFALSE(designs[[dn]]$ci)) next
  m <- max(2, min(min(n) - 1, floor(0.5 * min(n))))
  for (pr in designs[[dn]]$pairs) {
    same <- any(vapply(designs[[dn]]$same, identical, TRUE, pr))
    i <- match(pr[1], sets); j <- match(pr[2], sets)
    eq <- do.call(rbind, lapply(res, function(e)
      e$eq[e$eq$set == pr[1] & e$eq$versus == pr[2], ]))
    # the full fit's difference with the delete-d jackknife at ratio 0.5,
    # from the replicates of every data set's own size
    b <- pmin(n - 1, pmax(2, floor(0.5 * n)))
    fac <- mean(b[c(i, j)] / (n[c(i, j)] - b[c(i, j)]))
    for (v in unique(eq$variable)) {
      e <- eq[eq$variable == v, ]
      k <- nrow(e)
      f_est <- vapply(res, function(x) x$est[v, i] - x$est[v, j], 1)
      f_se <- vapply(seq_along(res), function(r) {
        th <- res[[r]]$per_ratio[[2]][v, i, ] - res[[r]]$per_ratio[[2]][v, j, ]
        sqrt(fac * mean((th - f_est[r])^2))
      }, 1)
      f <- data.frame(estimate = f_est, se = f_se)
      theta_var <- vapply(res, function(x) stats::var(x$eq_reps[v, i, ] - x$eq_reps[v, j, ]), 1)
      target_eq <- if (same) 0 else mean(e$estimate)
      target_full <- mean(f$estimate)
      se_u <- sqrt((mean(m / n[c(i, j)]) + 1 / B) * theta_var)
      se_j <- sqrt((mean(m / (n[c(i, j)] - m)) + 1 / B) * theta_var)
      se_mid <- sqrt((mean((m / n[c(i, j)] + m / (n[c(i, j)] - m)) / 2) + 1 / B) * theta_var)
      diff_rows <- rbind(diff_rows, data.frame(
        design = dn, pair = paste(pr, collapse = "-"), variable = v, same_model = same,
        eq_estimate = mean(e$estimate), eq_sd = stats::sd(e$estimate),
        eq_se_ratio = mean(se_j) / stats::sd(e$estimate),
        eq_cover = mean(abs(e$estimate - target_eq) <= z * se_u),
        eq_cover_j = mean(abs(e$estimate - target_eq) <= z * se_j),
        eq_cover_mid = mean(abs(e$estimate - target_eq) <= z * se_mid),
        eq_excl0_j = mean(abs(e$estimate) > z * se_j),
        eq_excl0_mid = mean(abs(e$estimate) > z * se_mid),
        eq_excl0 = mean(abs(e$estimate) > z * se_u),
        full_estimate = mean(f$estimate), full_se_ratio = mean(f$se) / stats::sd(f$estimate),
        full_cover = mean(abs(f$estimate - target_full) <= z * f$se),
        full_excl0 = mean(abs(f$estimate) > z * f$se), k = k))
    }
  }
}
lines <- c(lines, "Differences between data sets (ratio 0.5). eq: equal-size subsamples, se^2 = (f + 1/B) var with f = mean(m/n) (sub), mean(m/(n-m)) (jack, the default) or their midpoint (mid); full: the full fit's difference with the delete-d jackknife. cover: coverage of the target (0 for the same model, else the mean estimate); excl0: interval excludes 0. Percentages (Monte Carlo error).",
           sprintf("%-6s %-6s %-3s %-5s %-6s %-12s %-12s %-12s %-12s %-12s %-12s %-6s %-12s %-12s",
                   "design", "pair", "var", "same", "se/sd", "sub cover", "jack cover",
                   "mid cover", "sub excl0", "jack excl0", "mid excl0", "full", "full cover",
                   "full excl0"),
           sprintf("%-6s %-6s %-3s %-5s %6.2f %-12s %-12s %-12s %-12s %-12s %-12s %6.2f %-12s %-12s",
                   diff_rows$design, diff_rows$pair, diff_rows$variable, diff_rows$same_model,
                   diff_rows$eq_se_ratio, pct(diff_rows$eq_cover, diff_rows$k),
                   pct(diff_rows$eq_cover_j, diff_rows$k), pct(diff_rows$eq_cover_mid, diff_rows$k),
                   pct(diff_rows$eq_excl0, diff_rows$k), pct(diff_rows$eq_excl0_j, diff_rows$k),
                   pct(diff_rows$eq_excl0_mid, diff_rows$k),
                   diff_rows$full_se_ratio, pct(diff_rows$full_cover, diff_rows$k),
                   pct(diff_rows$full_excl0, diff_rows$k)), "")

# Tests: share of p-values at or below 0.05 and 0.25 (uniform: 5 and 25 %;
# with S = 39 permutations both levels are attainable exactly).
test_rows <- NULL
hard_roles <- function(v, s) ifelse(v == "x5", "noise, correlated 0.3 (factor)",
  ifelse(v == "x4", "noise, correlated 0.8 with x1",
    ifelse(v == "x3" & s == "s2", "clear effect",
      ifelse(v == "x3", "weak effect", "signal"))))
for (dn in intersect(c("hard", "tests"), names(runs))) {
  tt <- do.call(rbind, lapply(runs[[dn]], `[[`, "tests"))
  role_of <- if (is.null(designs[[dn]]$roles)) hard_roles else designs[[dn]]$roles
  tt$role <- role_of(tt$variable, tt$set)
  for (nl in unique(tt$null)) for (rl in unique(tt$role)) {
    p <- tt$p_value[tt$null == nl & tt$role == rl]
    if (!length(p)) next
    test_rows <- rbind(test_rows, data.frame(design = dn, null = nl, role = rl, k = length(p),
                                             at_05 = mean(p <= 0.05), at_25 = mean(p <= 0.25),
                                             median = stats::median(p)))
  }
}
if (!is.null(test_rows))
  lines <- c(lines, "Permutation tests: share of p <= 0.05 and p <= 0.25 (uniform: 5 and 25), % (Monte Carlo error)",
             sprintf("%-6s %-12s %-31s %5s %-12s %-12s %6s", "design", "null", "variable",
                     "p-val", "<= 0.05", "<= 0.25", "median"),
             sprintf("%-6s %-12s %-31s %5d %-12s %-12s %6.3f", test_rows$design, test_rows$null,
                     test_rows$role, test_rows$k, pct(test_rows$at_05, test_rows$k),
                     pct(test_rows$at_25, test_rows$k), test_rows$median))
writeLines(lines)
writeLines(lines, file.path(out_dir, "importance_uncertainty.txt"))
saveRDS(list(runs = runs, per_set = per_set_rows, differences = diff_rows, tests = test_rows,
             settings = list(reps = reps, ntree = ntree, B = B, S = S, ratios = ratios,
                             minutes = minutes)),
        file.path(out_dir, "importance_uncertainty.rds"))

# Simulations of the answers across data sets:
#   pooled  coverage of importance_heterogeneity()'s pooled interval, size
#           of its paired test of equal importance at 0.05 and its power
#           for a moderate difference;
#   pool    coverage of pooling_benefit()'s interval;
#   cluster coverage of importance_ci() on clustered data, with and without
#           'clusters';
#   plots   the forest plot of importance_heterogeneity() for 3, 6 and 12
#           data sets (PNG).
# Every replication draws new data with its own seed; the truth of an
# interval is the mean of its estimator over 'truth' further replications
# (so its own Monte Carlo error is small beside the coverage's). Coverage
# and rejection rates are given with their Monte Carlo standard errors
# sqrt(p (1 - p) / reps).
#
#   nice -n 10 Rscript bench/heterogeneity.R [--part pooled|pool|cluster|plots|all]
#       [--reps 200] [--truth 400] [--cores 4] [--B 50] [--ntree 50]
#       [--clusters 20] [--unequal] [--pairs] [--method centred|jackknife|subsample]
#       [--no-install]
#
# Writes bench/results/heterogeneity_<part>.txt and .rds (the cluster part
# with another number of clusters than 20, unequal clusters, pairs, an
# estimator given by --method, another number of subsamples than 50 or of
# trees than 50: heterogeneity_cluster<m>_unequal_pairs_<method>_B<B>_ntree<ntree>.*).

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
opts <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- which(opts == paste0("--", name))
  if (length(at)) opts[at[1L] + 1L] else default
}
root <- bench_root()
part <- opt("part", "all")
reps <- as.integer(opt("reps", 200L)); truth_reps <- as.integer(opt("truth", 400L))
cores <- as.integer(opt("cores", 4L)); B <- as.integer(opt("B", 50L))
ntree <- as.integer(opt("ntree", 50L))
cluster_m <- as.integer(opt("clusters", 20L))
# clusters of 2 to 8 cases (5 on average) in the cluster part, instead of 5 each
unequal <- "--unequal" %in% opts
# the cluster part also takes the difference between its two data sets
# (same model, so the truth is 0)
with_pairs <- "--pairs" %in% opts
# importance_ci()'s estimator in the cluster part; its default when not given
ci_method <- opt("method", NULL)
lib <- use_bench_lib(root)
if (!"--no-install" %in% opts) install_talvo(root, lib)
load_talvo(lib)
out_dir <- file.path(root, "bench", "results")
dir.create(out_dir, showWarnings = FALSE)

run <- function(n, f) {
  res <- parallel::mclapply(seq_len(n), f, mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, TRUE, what = "try-error")
  if (any(bad)) stop("replication ", which(bad)[1], " failed: ", res[[which(bad)[1]]])
  res
}
rate <- function(ok, what, target = "") {
  ok <- ok[!is.na(ok)]
  p <- mean(ok)
  sprintf("%-62s %5.1f %% (MC se %.1f, %d replications)%s", what, 100 * p,
          100 * sqrt(p * (1 - p) / length(ok)), length(ok), target)
}
report <- function(name, lines, data) {
  estimator <- if (name != "pooled" && !is.null(ci_method)) ci_method
               else eval(formals(importance_ci)$method)[1L]
  ratio <- if (grepl("^cluster", name)) "its default: 0.5 without clusters, 0.75 with"
           else "0.5"
  lines <- c(sprintf("%s: ntree %d, B %d subsamples (ratio %s, importance_ci() method \"%s\"), %d cores, %s",
                     name, ntree, B, ratio, estimator, cores,
                     format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
             lines)
  writeLines(lines)
  writeLines(lines, file.path(out_dir, sprintf("heterogeneity_%s.txt", name)))
  saveRDS(data, file.path(out_dir, sprintf("heterogeneity_%s.rds", name)))
}

# Four data sets of 60 cases, x1 .. x5 ~ U(0, 1),
# y = b_s x1 + 3 x2 + N(0, 1): b_s = 3 in every set (equal importance), or
# b = (3, 3, 3, 5) for the power. x3 .. x5 are noise.
het_data <- function(seed, b = c(3, 3, 3, 3), n = 60) {
  set.seed(seed)
  sets <- paste0("s", seq_along(b))
  x <- lapply(sets, function(s) {
    m <- as.data.frame(matrix(stats::runif(n * 5), n, 5))
    names(m) <- paste0("x", 1:5)
    m
  })
  y <- lapply(seq_along(b), function(i) b[i] * x[[i]]$x1 + 3 * x[[i]]$x2 + stats::rnorm(n))
  names(x) <- names(y) <- sets
  list(x = x, y = y)
}

pooled_part <- function() {
  grow <- function(d, seed) joint_forest(d$x, d$y, ntree = ntree, importance = TRUE,
                                         seed = seed, threads = 1L, progress = FALSE)
  # the truth: the expected importance of x1 and x2 (equal in every set)
  truth <- run(truth_reps, function(r) grow(het_data(50000 + r), r)$importance_oob)
  truth <- Reduce(`+`, truth) / truth_reps
  common <- rowMeans(truth)[c("x1", "x2")]
  one <- function(r, b) {
    d <- het_data(10000 + r, b)
    h <- importance_heterogeneity(grow(d, r), d, B = B, seed = 20000 + r, threads = 1L)
    h[h$variable %in% c("x1", "x2", "x3"), ]
  }
  null <- do.call(rbind, run(reps, function(r) one(r, c(3, 3, 3, 3))))
  alt <- do.call(rbind, run(reps, function(r) one(r, c(3, 3, 3, 5))))
  cover <- function(v) {
    h <- null[null$variable == v, ]
    h$lower <= common[[v]] & h$upper >= common[[v]]
  }
  lines <- c(
    sprintf("truth (mean over %d replications) of x1 and x2 in every set: %s", truth_reps,
            paste(sprintf("%s %.3f", names(common), common), collapse = ", ")),
    sprintf("spread of the truth between the sets (equal by design): x1 %.3f, x2 %.3f",
            diff(range(truth["x1", ])), diff(range(truth["x2", ]))),
    rate(cover("x1"), "pooled 95% interval covers the common importance, x1", " (target >= 92)"),
    rate(cover("x2"), "pooled 95% interval covers the common importance, x2", " (target >= 92)"),
    rate(null$p_value[null$variable == "x1"] < 0.05, "equal importance, x1: paired test p < 0.05",
         " (size, target <= 7)"),
    rate(null$p_value[null$variable == "x2"] < 0.05, "equal importance, x2: paired test p < 0.05",
         " (size)"),
    rate(null$p_value[null$variable == "x3"] < 0.05, "noise x3: paired test p < 0.05", " (size)"),
    rate(null$Q_p_value[null$variable == "x1"] < 0.05,
         "equal importance, x1: Cochran's Q p < 0.05 (ignores pairing)"),
    rate(alt$p_value[alt$variable == "x1"] < 0.05,
         "x1 coefficient 3, 3, 3, 5: paired test p < 0.05", " (power)"),
    rate(alt$Q_p_value[alt$variable == "x1"] < 0.05,
         "x1 coefficient 3, 3, 3, 5: Cochran's Q p < 0.05"),
    rate(alt$p_value[alt$variable == "x2"] < 0.05,
         "x2 (equal) beside the unequal x1: paired test p < 0.05", " (size)"),
    sprintf("median I^2 of x1: %.2f equal, %.2f unequal; median tau^2 %.3f, %.3f",
            median(null$I2[null$variable == "x1"]), median(alt$I2[alt$variable == "x1"]),
            median(null$tau2[null$variable == "x1"]), median(alt$tau2[alt$variable == "x1"])))
  report("pooled", lines, list(null = null, alt = alt, truth = truth))
}

# Three data sets of 60 cases like the others and one of 25 whose response
# follows other variables: y = 3 x1 + 3 x2 + N(0, 1) in s1 .. s3,
# y = 3 x3 + 3 x4 + N(0, 1) in s4. Pooling helps s1 .. s3 and may hurt s4.
pool_data <- function(seed, n = c(60, 60, 60, 25), test = 0) {
  set.seed(seed)
  sets <- paste0("s", seq_along(n))
  make <- function(m, i) {
    x <- as.data.frame(matrix(stats::runif(m * 5), m, 5))
    names(x) <- paste0("x", 1:5)
    signal <- if (i == 4L) 3 * x$x3 + 3 * x$x4 else 3 * x$x1 + 3 * x$x2
    list(x = x, y = signal + stats::rnorm(m))
  }
  train <- lapply(seq_along(n), function(i) make(n[i], i))
  out <- list(x = lapply(train, `[[`, "x"), y = lapply(train, `[[`, "y"))
  names(out$x) <- names(out$y) <- sets
  if (test) {
    tst <- lapply(seq_along(n), function(i) make(test, i))
    out$test <- list(x = stats::setNames(lapply(tst, `[[`, "x"), sets),
                     y = stats::setNames(lapply(tst, `[[`, "y"), sets))
  }
  out
}

pool_part <- function() {
  # one replication: the interval, and the test-set difference of the very
  # forests compared (the separate forests regrown from pooling_benefit's seeds)
  one <- function(r) {
    d <- pool_data(30000 + r, test = 2000)
    fit <- joint_forest(d$x, d$y, ntree = ntree, seed = r, threads = 1L, progress = FALSE)
    p <- pooling_benefit(fit, d, seed = 40000 + r, threads = 1L)
    seeds <- Talvo:::job_seeds(40000L + r, 4L)
    joint_pred <- predict(fit, d$test$x)
    p$test_difference <- vapply(1:4, function(s) {
      alone <- joint_forest(d$x[s], d$y[s], ntree = ntree, seed = seeds[1L, s], threads = 1L,
                            progress = FALSE)
      y <- d$test$y[[s]]
      mean((y - joint_pred[[s]])^2) - mean((y - predict(alone, d$test$x[s])[[1]])^2)
    }, 0)
    p$rep <- r
    p
  }
  res <- do.call(rbind, run(reps, one))
  expected <- tapply(res$test_difference, res$set, mean)
  res$expected <- expected[res$set]
  lines <- c(sprintf("expected test-set difference joint - alone (mean over the %d replications): %s",
                     reps, paste(sprintf("%s %.3f", names(expected), expected), collapse = ", ")))
  for (s in names(expected)) {
    r <- res[res$set == s, ]
    lines <- c(lines,
      rate(r$lower <= r$expected & r$upper >= r$expected,
           sprintf("%s: 95%% interval covers the expected difference", s)),
      rate(r$lower <= r$test_difference & r$upper >= r$test_difference,
           sprintf("%s: 95%% interval covers its own forests' test difference", s)),
      sprintf("%s: mean OOB difference %.3f, mean half-width %.3f, sd of the test difference %.3f",
              s, mean(r$difference), mean(r$upper - r$difference), stats::sd(r$test_difference)))
  }
  report("pool", lines, res)
}

# Clustered data: two data sets of m clusters (20 by default) of 5 cases; x1 is a cluster
# property, x2 varies within clusters, y = 3 x1 + 3 x2 + u + e with a
# cluster effect u ~ N(0, 1) and e ~ N(0, 0.5^2).
cluster_data <- function(seed, m = cluster_m, k = 5) {
  set.seed(seed)
  make <- function() {
    id <- if (unequal) rep(seq_len(m), sample(2:8, m, replace = TRUE))
          else rep(seq_len(m), each = k)
    n <- length(id)
    x1 <- stats::runif(m)[id]
    x <- data.frame(x1 = x1, x2 = stats::runif(n), x3 = stats::runif(n))
    list(x = x, y = 3 * x$x1 + 3 * x$x2 + stats::rnorm(m)[id] + stats::rnorm(n, sd = 0.5),
         id = id)
  }
  sets <- list(s1 = make(), s2 = make())
  list(x = lapply(sets, `[[`, "x"), y = lapply(sets, `[[`, "y"), id = lapply(sets, `[[`, "id"))
}

cluster_part <- function() {
  grow <- function(d, seed, clustered)
    joint_forest(d$x, d$y, clusters = if (clustered) d$id, ntree = ntree, importance = TRUE,
                 seed = seed, threads = 1L, progress = FALSE)
  truth <- function(clustered) {
    t <- run(truth_reps, function(r) grow(cluster_data(60000 + r), r, clustered)$importance_oob)
    Reduce(`+`, t) / truth_reps
  }
  truth_c <- truth(TRUE); truth_p <- truth(FALSE)
  one <- function(r) {
    d <- cluster_data(70000 + r)
    out <- NULL
    for (clustered in c(TRUE, FALSE)) {
      ci <- do.call(importance_ci, c(list(grow(d, r, clustered), d, B = B,
                                          pairs = if (with_pairs) NULL else FALSE,
                                          seed = 80000 + r, threads = 1L),
                                     if (!is.null(ci_method)) list(method = ci_method)))
      tr <- if (clustered) truth_c else truth_p
      ci$truth <- ifelse(is.na(ci$versus), tr[cbind(ci$variable, ci$set)], 0)
      ci$clusters <- clustered
      out <- rbind(out, as.data.frame(ci))
    }
    out$rep <- r
    out
  }
  res <- do.call(rbind, run(reps, one))
  res$covers <- res$lower <= res$truth & res$upper >= res$truth
  lines <- c(sprintf("%d clusters of %s cases per data set", cluster_m,
                     if (unequal) "2 to 8 (uniform)" else "5"),
             sprintf("truth (mean over %d replications), with clusters: %s; without: %s", truth_reps,
                     paste(sprintf("%.3f", truth_c), collapse = " "),
                     paste(sprintf("%.3f", truth_p), collapse = " ")))
  for (v in c("x1", "x2", "x3")) for (clustered in c(TRUE, FALSE)) {
    r <- res[res$variable == v & res$clusters == clustered & is.na(res$versus), ]
    lines <- c(lines, rate(r$covers, sprintf("%s, %s: 95%% interval covers (both sets)", v,
                                             if (clustered) "with clusters" else "without clusters"),
                           if (clustered) " (target >= 92)" else ""))
  }
  if (with_pairs) for (v in c("x1", "x2", "x3")) for (clustered in c(TRUE, FALSE)) {
    r <- res[res$variable == v & res$clusters == clustered & !is.na(res$versus), ]
    lines <- c(lines, rate(r$covers, sprintf("%s, %s: difference s1 - s2 covers 0", v,
                                             if (clustered) "with clusters" else "without clusters")))
  }
  report(paste0("cluster", if (cluster_m != 20L) cluster_m, if (unequal) "_unequal",
                if (with_pairs) "_pairs",
                if (!is.null(ci_method)) paste0("_", ci_method), if (B != 50L) paste0("_B", B),
                if (ntree != 50L) paste0("_ntree", ntree)),
         lines, res)
}

# The forest plot for 3, 6 and 12 data sets of 40 cases, the importance of
# x1 growing with the set's number, x2 alike everywhere.
plots_part <- function() {
  for (k in c(3L, 6L, 12L)) {
    b <- seq(2, 5, length.out = k)
    d <- het_data(90000 + k, b, n = 40)
    names(d$x) <- names(d$y) <- sprintf("centre %02d", seq_len(k))
    fit <- joint_forest(d$x, d$y, ntree = 100, importance = TRUE, seed = k, threads = 1L,
                        progress = FALSE)
    h <- importance_heterogeneity(fit, d, B = B, seed = k, threads = 1L)
    file <- file.path(out_dir, sprintf("heterogeneity_forest_plot_%d.png", k))
    grDevices::png(file, 1000, 750, res = 110)
    plot(h)
    grDevices::dev.off()
    cat("wrote", file, "\n")
  }
}

if (part %in% c("plots", "all")) plots_part()
if (part %in% c("pooled", "all")) pooled_part()
if (part %in% c("pool", "all")) pool_part()
if (part %in% c("cluster", "all")) cluster_part()

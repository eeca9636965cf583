# Why importance_ci() under-covers a cluster-level variable with few
# clusters: the subsample estimates of heterogeneity.R's cluster design,
# kept, so that estimators, ratios and reference quantiles are compared on
# the same replications.
#
# Two data sets of m clusters of 5 cases; x1 is a cluster property, x2
# varies within clusters, y = 3 x1 + 3 x2 + u + e, u ~ N(0, 1) per cluster,
# e ~ N(0, 0.5^2). Every replication grows the clustered fit (50 trees) and
# B forests on subsamples of b = floor(ratio m) whole clusters per data set;
# the truth is the mean of the fit's importance over 'truth' further
# replications. For every rule the table gives the root mean square of the
# se over the sd of the estimate across replications (1 = right on
# average), the 95 % coverage (both data sets, MC se sqrt(p (1 - p) / (2
# reps))) and the share of intervals wholly below the truth.
#   S    the default: b/d times the spread about the subsample mean
#   J    the delete-d jackknife: b/d times the spread about the estimate
#   Smc  S with the forests' own Monte Carlo error counted once: b/d times
#        (spread - mean squared tree se of the subsample forests) + the
#        fit's squared tree se
#
#   nice -n 10 Rscript bench/cluster_intervals.R [--clusters=20] [--ratio=0.75]
#       [--reps=400] [--truth=1000] [--B=50] [--cores=4] [--no-install]
#
# Writes bench/results/cluster_intervals_m<m>_r<ratio>.txt.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
m <- as.integer(script_option("clusters", 20L))
ratio <- as.numeric(script_option("ratio", 0.75))
reps <- as.integer(script_option("reps", 400L))
truth_reps <- as.integer(script_option("truth", 1000L))
B <- as.integer(script_option("B", 50L))
cores <- as.integer(script_option("cores", 4L))
ntree <- 50L
lib <- use_bench_lib(root)
if (!"--no-install" %in% commandArgs(trailingOnly = TRUE)) install_talvo(root, lib)
load_talvo(lib)

cluster_data <- function(seed, k = 5) {
  set.seed(seed)
  make <- function() {
    id <- rep(seq_len(m), each = k)
    x <- data.frame(x1 = stats::runif(m)[id], x2 = stats::runif(m * k),
                    x3 = stats::runif(m * k))
    list(x = x, y = 3 * x$x1 + 3 * x$x2 + stats::rnorm(m)[id] + stats::rnorm(m * k, sd = 0.5),
         id = id)
  }
  sets <- list(s1 = make(), s2 = make())
  list(x = lapply(sets, `[[`, "x"), y = lapply(sets, `[[`, "y"), id = lapply(sets, `[[`, "id"))
}
grow <- function(d, seed) joint_forest(d$x, d$y, clusters = d$id, ntree = ntree,
                                       importance = TRUE, seed = seed, threads = 1L,
                                       progress = FALSE)
tree_var <- function(f) Talvo:::tree_se(f, "permutation")^2
run <- function(n, f) parallel::mclapply(seq_len(n), f, mc.cores = cores, mc.preschedule = FALSE)

truth <- simplify2array(run(truth_reps, function(r) as.matrix(grow(cluster_data(60000 + r), r)$importance_oob)))
truth <- rowMeans(apply(truth, 1:2, mean))  # the two data sets follow one model
b <- floor(ratio * m); f <- b / (m - b)

one <- function(r) {
  d <- cluster_data(70000 + r)
  fit <- grow(d, r)
  set.seed(80000 + r)
  reps <- mc <- array(NA_real_, c(3L, 2L, B))
  for (k in seq_len(B)) {
    rows <- lapply(1:2, function(s) sort(which(d$id[[s]] %in% sample.int(m, b))))
    sub <- list(x = Map(function(x, i) x[i, , drop = FALSE], d$x, rows), y = Map(`[`, d$y, rows))
    names(sub$x) <- names(sub$y) <- names(d$x)
    g <- Talvo:::regrow(fit, sub, sample.int(1e9, 1L), importance = TRUE, threads = 1L,
                        clusters = Talvo:::subsample_clusters(fit, rows))
    reps[, , k] <- as.matrix(g$importance_oob)
    mc[, , k] <- tree_var(g)
  }
  list(est = as.matrix(fit$importance_oob), reps = reps, mc = mc, mc_fit = tree_var(fit))
}
res <- run(reps, one)

rows <- do.call(rbind, lapply(res, function(r) do.call(rbind, lapply(1:2, function(s)
  do.call(rbind, lapply(1:3, function(v) {
    th <- r$reps[v, s, ]; e <- r$est[v, s]
    spread <- mean((th - mean(th))^2)
    data.frame(v = v, e = e, S = f * spread, J = f * mean((th - e)^2),
               Smc = f * max(spread - mean(r$mc[v, s, ]), 0) + r$mc_fit[v, s],
               shrink = mean(th) - e)
  }))))))
lines <- sprintf("%d clusters of 5 per data set, ratio %.2f (b = %d), B %d, ntree %d, %d replications, truth over %d; %s",
                 m, ratio, b, B, ntree, reps, truth_reps,
                 format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"))
for (v in 1:3) {
  o <- rows[rows$v == v, ]
  lines <- c(lines, sprintf("x%d: truth %.3f, sd of the estimate %.3f, subsample mean - estimate %.3f",
                            v, truth[v], stats::sd(o$e), mean(o$shrink)))
  for (rule in c("S", "J", "Smc")) for (q in c("normal", "t")) {
    k <- if (q == "normal") stats::qnorm(0.975) else stats::qt(0.975, m - 1)
    se <- sqrt(o[[rule]])
    p <- mean(abs(o$e - truth[v]) <= k * se)
    lines <- c(lines, sprintf("  %-3s %-6s rms se / sd %.2f  covers %5.1f %% (MC se %.1f)  wholly below %4.1f %%",
                              rule, q, sqrt(mean(o[[rule]])) / stats::sd(o$e), 100 * p,
                              100 * sqrt(p * (1 - p) / nrow(o)),
                              100 * mean(o$e + k * se < truth[v])))
  }
}
writeLines(lines)
out <- file.path(root, "bench", "results", sprintf("cluster_intervals_m%d_r%s.txt", m, ratio))
writeLines(lines, out)

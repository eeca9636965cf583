# Missing predictor values: test error of a forest grown through them
# against the alternatives users have, by simulation.
#
#   Rscript bench/missing_values.R [--reps=50] [--n=300] [--ntest=1000]
#       [--p=10] [--ntree=200] [--cores=4] [--out=bench/results/missing_values.txt]
#       [--no-install]
#
# Data: Friedman #1 (y = 10 sin(pi x1 x2) + 20 (x3 - 0.5)^2 + 10 x4 + 5 x5 +
# N(0, 1), p uniform predictors, x6.. noise); for classification the class is
# whether y lies above its median in the training set. A share (10 % or 30 %)
# of the cells of x1 .. x(p-1) is missing, in the training and the test set
# alike:
#   MCAR  every such cell independently with that probability;
#   MAR   with a probability that rises with the rank of x(p), which is never
#         missing (2 * share * rank / n, so the share overall);
#   MNAR  likewise, with the rank of the cell's own value.
# Methods, all with the same trees (ntree, mtry = floor(p / 3) for
# regression and floor(sqrt(p)) for classes, node size 5 and 1, full
# bootstrap samples), on one thread each:
#   talvo_grow     Talvo, na.action = na.grow (the default): grown through;
#   talvo_apart    the same with the split on missingness as one more cut
#                  (observed cases on one side, missing on the other; off
#                  by default, switched on here by its test hook);
#   talvo_omit     Talvo on the complete training cases (na.omit); its test
#                  cases' missing values imputed by the training medians;
#   ranger         ranger's own handling of missing values (its default);
#   rf_roughfix    randomForest on na.roughfix(x); test values imputed by
#                  the training medians (na.roughfix's values);
#   complete       Talvo on the same data without missing values (the
#                  reference no method can beat on average);
#   rf_complete    randomForest likewise (its test values with NA imputed
#                  by the training medians): the two forests' difference
#                  without any missing value, beside their difference with.
# Figures: test MSE (regression) and error rate (classes) on the test set
# with missing values, and on the same test set complete; mean over the
# replications with its Monte Carlo standard error, and the paired
# difference of talvo_grow to the best peer.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opt <- function(name, default) type.convert(script_option(name, default), as.is = TRUE)
reps <- opt("reps", 50L); n <- opt("n", 300L); ntest <- opt("ntest", 1000L)
p <- opt("p", 10L); ntree <- opt("ntree", 200L); cores <- opt("cores", 4L)
out_file <- opt("out", file.path(root, "bench", "results", "missing_values.txt"))
lib <- use_bench_lib(root)
if (!"--no-install" %in% commandArgs(trailingOnly = TRUE)) install_talvo(root, lib)
if (!requireNamespace("ranger", quietly = TRUE) || !requireNamespace("randomForest", quietly = TRUE))
  ensure_peers(bench_lib(root))
load_talvo(lib)
suppressPackageStartupMessages({ library(ranger); library(randomForest) })

friedman_frame <- function(m) {
  x <- as.data.frame(matrix(stats::runif(m * p), m, p, dimnames = list(NULL, paste0("x", 1:p))))
  y <- 10 * sin(pi * x$x1 * x$x2) + 20 * (x$x3 - 0.5)^2 + 10 * x$x4 + 5 * x$x5 +
    stats::rnorm(m)
  list(x = x, y = y)
}

punch_holes <- function(x, share, mechanism) {
  m <- nrow(x)
  rank_of <- function(v) 2 * share * rank(v, ties.method = "first") / m
  for (j in seq_len(p - 1L)) {
    prob <- switch(mechanism, MCAR = rep(share, m), MAR = rank_of(x[[p]]),
                   MNAR = rank_of(x[[j]]))
    x[[j]][stats::runif(m) < prob] <- NA
  }
  x
}

impute_like <- function(x, reference) {
  med <- vapply(reference, function(v) stats::median(v, na.rm = TRUE), 1)
  for (j in seq_along(x)) x[[j]][is.na(x[[j]])] <- med[j]
  x
}

one_replication <- function(r, share, mechanism, classes) {
  set.seed(1e4 * r + round(100 * share) + match(mechanism, c("MCAR", "MAR", "MNAR")) * 7)
  train <- friedman_frame(n)
  test <- friedman_frame(ntest)
  if (classes) {
    cut <- stats::median(train$y)
    train$y <- factor(train$y > cut, labels = c("low", "high"))
    test$y <- factor(test$y > cut, levels = c(FALSE, TRUE), labels = c("low", "high"))
  }
  x <- punch_holes(train$x, share, mechanism)
  xt <- punch_holes(test$x, share, mechanism)
  mtry <- if (classes) floor(sqrt(p)) else floor(p / 3)
  size <- if (classes) 1L else 5L
  loss <- function(pred, truth) if (classes) mean(as.character(pred) != as.character(truth))
                                else mean((pred - truth)^2)
  talvo_pred <- function(fit, newx) {
    pr <- predict(fit, newx, threads = 1L)
    if (classes) {
      if (is.matrix(pr)) colnames(pr)[max.col(pr, ties.method = "first")] else pr
    } else pr
  }
  talvo <- function(xx, yy, na) suppressMessages(
    single_forest(xx, yy, ntree = ntree, mtry = mtry, nodesize = size, seed = r,
                  threads = 1L, progress = FALSE, na.action = na))
  res <- list()
  f <- talvo(x, train$y, na.grow)
  res$talvo_grow <- c(loss(talvo_pred(f, xt), test$y), loss(talvo_pred(f, test$x), test$y))
  apart <- function(on) .Call("Test_missingnessSplit", as.integer(on), PACKAGE = "Talvo")
  apart(1L)
  f <- talvo(x, train$y, na.grow)
  apart(0L)
  res$talvo_apart <- c(loss(talvo_pred(f, xt), test$y), loss(talvo_pred(f, test$x), test$y))
  f <- talvo(x, train$y, stats::na.omit)
  res$talvo_omit <- c(loss(talvo_pred(f, impute_like(xt, x)), test$y),
                      loss(talvo_pred(f, test$x), test$y))
  rg <- ranger::ranger(x = x, y = train$y, num.trees = ntree, mtry = mtry,
                       min.node.size = size, num.threads = 1L, seed = r)
  rgp <- function(newx) stats::predict(rg, newx, num.threads = 1L)$predictions
  res$ranger <- c(loss(rgp(xt), test$y), loss(rgp(test$x), test$y))
  xr <- randomForest::na.roughfix(x)
  rf <- randomForest::randomForest(xr, train$y, ntree = ntree, mtry = mtry, nodesize = size)
  res$rf_roughfix <- c(loss(stats::predict(rf, impute_like(xt, x)), test$y),
                       loss(stats::predict(rf, test$x), test$y))
  f <- talvo(train$x, train$y, na.grow)
  res$complete <- c(loss(talvo_pred(f, xt), test$y), loss(talvo_pred(f, test$x), test$y))
  rf <- randomForest::randomForest(train$x, train$y, ntree = ntree, mtry = mtry, nodesize = size)
  res$rf_complete <- c(loss(stats::predict(rf, impute_like(xt, x)), test$y),
                       loss(stats::predict(rf, test$x), test$y))
  res$omit_cases <- c(sum(stats::complete.cases(x)), n)
  res
}

cells <- expand.grid(share = c(0.1, 0.3), mechanism = c("MCAR", "MAR", "MNAR"),
                     classes = c(FALSE, TRUE), stringsAsFactors = FALSE)
methods <- c("talvo_grow", "talvo_apart", "talvo_omit", "ranger", "rf_roughfix", "complete", "rf_complete")
started <- Sys.time()
lines <- c(sprintf("# bench/missing_values.R: %d replications per cell, n = %d, test n = %d, p = %d, ntree = %d, %d worker processes, one thread each; %s",
                   reps, n, ntest, p, ntree, cores, format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC")),
           "# loss: test MSE (regression) or error rate (classes), mean (Monte Carlo s.e.); 'test with NA' has the training share of missing values, 'complete test' none",
           sprintf("%-14s %-5s %-4s %-12s %-22s %-22s %s", "task", "share", "mech", "method",
                   "test with NA", "complete test", "note"))
for (i in seq_len(nrow(cells))) {
  cl <- cells[i, ]
  runs <- parallel::mclapply(seq_len(reps), one_replication, share = cl$share,
                             mechanism = cl$mechanism, classes = cl$classes,
                             mc.cores = cores, mc.set.seed = FALSE)
  bad <- vapply(runs, inherits, TRUE, "try-error")
  if (any(bad)) stop("replication failed: ", as.character(runs[[which(bad)[1]]]))
  task <- if (cl$classes) "classification" else "regression"
  for (m in methods) {
    v <- t(vapply(runs, function(r) r[[m]], c(0, 0)))
    note <- ""
    if (m == "talvo_grow") {
      peers <- c("ranger", "rf_roughfix", "talvo_omit")
      means <- vapply(peers, function(q) mean(vapply(runs, function(r) r[[q]][1], 0)), 0)
      best <- peers[which.min(means)]
      d <- vapply(runs, function(r) r$talvo_grow[1] - r[[best]][1], 0)
      note <- sprintf("minus best peer (%s): %+.4f (s.e. %.4f)", best, mean(d),
                      stats::sd(d) / sqrt(reps))
    }
    if (m == "talvo_omit") {
      kept <- mean(vapply(runs, function(r) r$omit_cases[1], 0))
      note <- sprintf("na.omit keeps %.0f of %d training cases", kept, n)
    }
    fmt <- function(col) sprintf("%.4f (%.4f)", mean(v[, col]), stats::sd(v[, col]) / sqrt(reps))
    lines <- c(lines, sprintf("%-14s %-5.2f %-4s %-12s %-22s %-22s %s", task, cl$share,
                              cl$mechanism, m, fmt(1), fmt(2), note))
  }
  message(sprintf("cell %d of %d done (%.0f s)", i, nrow(cells),
                  as.numeric(difftime(Sys.time(), started, units = "secs"))))
}
lines <- c(lines, sprintf("# %.0f s in all", as.numeric(difftime(Sys.time(), started, units = "secs"))))
writeLines(lines)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)

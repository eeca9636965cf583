# Heterogeneity of importance across data sets and whether pooling helped.

hd <- interface_joint_data(nVars = 4, sizes = c(a = 30, b = 24, c = 27, d = 25))
hfit <- joint_forest(hd$x, hd$y, ntree = 20, importance = TRUE, seed = 5)
hci <- importance_ci(hfit, hd, B = 12, pairs = FALSE, seed = 6, threads = 1L)
het <- importance_heterogeneity(hci)

test_that("the pooled importance, Q, tau^2, I^2 and the paired test follow their formulas", {
  own <- as.data.frame(hci)
  for (v in hfit$vars) {
    r <- own[own$variable == v, ]
    reps <- attr(hci, "replicates")[v, , ]
    row <- het[het$variable == v, ]
    # Cochran's Q, tau^2 and I^2 from importance_ci()'s se
    u <- 1 / r$se^2
    q <- sum(u * (r$estimate - sum(u * r$estimate) / sum(u))^2)
    expect_equal(row$Q, q)
    expect_equal(row$Q_p_value, pchisq(q, 3, lower.tail = FALSE))
    expect_equal(row$tau2, max(0, (q - 3) / (sum(u) - sum(u^2) / sum(u))))
    expect_equal(row$I2, max(0, (q - 3) / q))
    # the pool: every data set's weight from its median relative spread over the variables
    spread <- apply(attr(hci, "replicates"), 1:2, var)
    w <- 1 / apply(spread / rowMeans(spread), 2, median)
    expect_equal(row$pooled, sum(w * r$estimate) / sum(w))
    # its variance from the delete-d jackknife about the estimates (ratio 0.5: b/d = 1)
    jack <- reps - r$estimate
    sigma <- jack %*% t(jack) / 12
    expect_equal(row$se, sqrt(drop(t(w) %*% sigma %*% w)) / sum(w))
    # the correlation reported: about the se's centre, the replicates' mean by default
    expect_false(identical(attr(hci, "method"), "jackknife"))
    dev <- reps - rowMeans(reps)
    expect_equal(unname(attr(het, "correlation")[, , v]), unname(cov2cor(dev %*% t(dev))))
    # the omnibus statistic: any full set of contrasts, here against the first set;
    # ratio 0.5 makes the jackknife factor 1
    D <- cbind(-1, diag(3))
    dv <- D %*% r$estimate
    stat <- drop(t(dv) %*% solve(D %*% cov(t(reps)) %*% t(D), dv))
    expect_equal(row$statistic, stat)
    expect_equal(row$p_value, pf(stat * (12 - 3) / (3 * 11), 3, 9, lower.tail = FALSE))
  }
  sets <- as.data.frame(het, which = "sets")
  expect_equal(as.vector(tapply(sets$weight, sets$variable, sum)), rep(1, 4))
  # the jackknife's se is centred at the estimates, and so is the correlation
  jack <- importance_ci(hfit, hd, B = 12, pairs = FALSE, seed = 6, threads = 1L,
                        method = "jackknife")
  hj <- importance_heterogeneity(jack)
  reps <- attr(jack, "replicates")["v1", , ]
  r <- as.data.frame(jack)[jack$variable == "v1", ]
  dev <- reps - r$estimate
  expect_equal(unname(attr(hj, "correlation")[, , "v1"]), unname(cov2cor(dev %*% t(dev))))
  # the pool and its interval do not depend on the estimator of the se
  expect_equal(hj[c("pooled", "se", "statistic", "p_value")], het[c("pooled", "se", "statistic", "p_value")])
  # the pairing matters: the same estimates and spreads with the replicates'
  # pairing across data sets broken give another test
  shuffled <- hci
  rr <- attr(hci, "replicates")
  for (s in 2:4) rr[, s, ] <- rr[, s, c(2:12, 1)]
  attr(shuffled, "replicates") <- rr
  other <- importance_heterogeneity(shuffled)
  expect_equal(other$pooled, het$pooled)
  expect_false(isTRUE(all.equal(other$statistic, het$statistic)))
})

test_that("the heterogeneity table has its names, shape and the forest's call gives the same", {
  expect_s3_class(het, "talvo_heterogeneity")
  expect_identical(names(as.data.frame(het)),
                   c("variable", "sets", "pooled", "se", "lower", "upper", "Q", "Q_p_value",
                     "tau2", "I2", "statistic", "p_value"))
  expect_identical(het$variable, hfit$vars)
  expect_identical(class(as.data.frame(het)), "data.frame")
  expect_identical(dim(attr(het, "correlation")), c(4L, 4L, 4L))
  direct <- importance_heterogeneity(hfit, hd, B = 12, seed = 6, threads = 1L)
  expect_identical(as.data.frame(direct), as.data.frame(het))
  # the pooled interval at another level
  h90 <- importance_heterogeneity(hci, level = 0.9)
  expect_equal(h90$upper - h90$pooled, qnorm(0.95) * het$se)
  expect_output(print(het), "omnibus test of equal importance paired over 12 subsamples")
})

test_that("seed, threads and cores leave the heterogeneity and pooling results as they are", {
  a <- importance_heterogeneity(hfit, hd, B = 6, seed = 9, threads = 1L)
  b <- importance_heterogeneity(hfit, hd, B = 6, seed = 9, threads = 2L, cores = 2L)
  expect_identical(as.data.frame(a), as.data.frame(b))
  p1 <- pooling_benefit(hfit, hd, seed = 3, threads = 1L)
  p2 <- pooling_benefit(hfit, hd, seed = 3, threads = 3L)
  expect_identical(p1, p2)
  expect_false(identical(p1$alone_mse, pooling_benefit(hfit, hd, seed = 4)$alone_mse))
})

test_that("heterogeneity refuses what it cannot pool, naming the argument", {
  sfit <- single_forest(hd$x$a, hd$y$a, ntree = 5, seed = 1)
  cases <- list(
    list(quote(importance_heterogeneity(sfit, list(x = hd$x$a, y = hd$y$a))), "joint forest of at least two"),
    list(quote(importance_heterogeneity(hfit$importance)), "'x' must be the result of importance_ci"),
    list(quote(importance_heterogeneity(hci, level = 2)), "'level'"),
    list(quote(importance_heterogeneity(hci, B = 3)), "unknown argument\\(s\\) .B."),
    list(quote(plot(het, variables = "nope")), "'variables' names unknown variable"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]])
  # a data set whose replicates never vary is left out of the pool, not divided by
  flat <- hci
  flat$se[flat$set == "b" & flat$variable == "v1"] <- 0
  reps <- attr(flat, "replicates")
  reps["v1", "b", ] <- 1
  attr(flat, "replicates") <- reps
  h <- importance_heterogeneity(flat)
  expect_identical(h$sets[h$variable == "v1"], 3L)
  expect_true(is.finite(h$pooled[h$variable == "v1"]))
})

test_that("the forest plot draws for 3, 6 and 12 data sets without a warning", {
  for (k in c(3L, 6L, 12L)) {
    sizes <- stats::setNames(rep(15, k), sprintf("site_%02d", seq_len(k)))
    d <- interface_joint_data(nVars = 3, sizes = sizes, seed = k)
    f <- joint_forest(d$x, d$y, ntree = 8, importance = TRUE, seed = 1)
    h <- importance_heterogeneity(f, d, B = k + 3L, seed = 2, threads = 1L)
    expect_identical(h$sets, rep(k, 3L))
    grDevices::pdf(NULL)
    expect_silent(plot(h))
    expect_silent(plot(h, variables = "v2"))
    grDevices::dev.off()
  }
})

test_that("pooling_benefit pairs the joint forest's out-of-bag errors with a forest of each set alone", {
  p <- pooling_benefit(hfit, hd, seed = 3, threads = 1L)
  expect_s3_class(p, "talvo_pooling")
  expect_identical(p$set, hfit$sets)
  expect_equal(p$joint_mse, unname(hfit$mse))
  seeds <- Talvo:::job_seeds(3L, 4L)
  for (s in seq_along(hfit$sets)) {
    alone <- joint_forest(hd$x[s], hd$y[s], ntree = hfit$ntree, mtry = hfit$mtry,
                          nodesize = hfit$nodesize, seed = seeds[1L, s], threads = 1L)
    expect_equal(p$alone_mse[s], unname(alone$mse))
    y <- hd$y[[s]]
    d <- (y - hfit$predicted[[s]])^2 - (y - alone$predicted[[1]])^2
    expect_equal(p$difference[s], mean(d))
    expect_equal(p$se[s], sd(d) / sqrt(length(d)))
    expect_equal(p$upper[s], mean(d) + qt(0.975, length(d) - 1) * sd(d) / sqrt(length(d)))
  }
  expect_equal(p$difference, p$joint_mse - p$alone_mse)
  expect_error(pooling_benefit(single_forest(hd$x$a, hd$y$a, ntree = 3, seed = 1),
                               list(x = hd$x$a, y = hd$y$a)), "pools nothing")
})

test_that("pooling_benefit skips the rows na.exclude pads in, and summary() shows it", {
  aq <- airquality[airquality$Month %in% 5:7, ]
  omit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
                       na.action = na.omit, ntree = 15, seed = 1)
  excl <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
                       na.action = na.exclude, ntree = 15, seed = 1, keep.data = TRUE)
  expect_identical(pooling_benefit(excl, seed = 2), pooling_benefit(omit, aq, seed = 2))
  s <- summary(excl, pooling = TRUE, seed = 2)
  expect_identical(s$pooling, pooling_benefit(excl, seed = 2))
  expect_output(print(s), "negative: pooling helped")
  expect_null(summary(excl)$pooling)
})

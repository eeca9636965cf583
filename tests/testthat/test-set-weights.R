# Through the R interface the data sets stand on an equal footing in the
# joint choice of the split variable: each data set's gains are weighed by
# 1 / var(y) of its response, so one data set's results do not depend on the
# units of another's response. The raw sum of gains stays available.
# (With one candidate per split there is no choice to weigh: mtry = 5.)

jd <- interface_joint_data()

# jd with data set c's response in other units
in_units <- function(k) { d <- jd; d$y$c <- d$y$c * k; d }

test_that("one data set's forest does not depend on the units of another's response", {
  base <- joint_forest(jd$x, jd$y, ntree = 8, mtry = 5, importance = TRUE, seed = 3)
  # powers of two change no product's rounding, so the forests are the same
  # bit for bit apart from data set c's own figures
  for (k in c(2^-20, 2^-3, 2^7, 2^30)) {
    d <- in_units(k)
    fit <- joint_forest(d$x, d$y, ntree = 8, mtry = 5, importance = TRUE, seed = 3)
    label <- paste("units", k)
    expect_identical(fit$forest$var, base$forest$var, label = label)
    expect_identical(fit$mse[c("a", "b")], base$mse[c("a", "b")], label = label)
    expect_identical(fit$importance[, c("a", "b")], base$importance[, c("a", "b")],
                     label = label)
    expect_identical(fit$importance_oob[, c("a", "b")], base$importance_oob[, c("a", "b")],
                     label = label)
    expect_identical(fit$importance[, "c"], base$importance[, "c"] * k^2, label = label)
  }
  # with the raw sum of gains the units of c move the other data sets' results
  raw <- lapply(c(1, 2^10), function(k) {
    d <- in_units(k)
    joint_forest(d$x, d$y, ntree = 8, mtry = 5, seed = 3, set.weight = "raw")
  })
  expect_false(identical(raw[[1]]$forest$var, raw[[2]]$forest$var))
})

test_that("the set weights are 1 / var(y) by default, and the raw sum is one choice away", {
  base <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1)
  expect_identical(base$set_weight, vapply(jd$y, function(y) 1 / var(y), 1))
  raw <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1, set.weight = "raw")
  expect_identical(raw$set_weight, c(a = 1, b = 1, c = 1))
  for (given in list(1, c(1, 1, 1), c(a = 1, b = 1, c = 1)))
    expect_identical(joint_forest(jd$x, jd$y, ntree = 4, seed = 1, set.weight = given)$forest,
                     raw$forest)
  # the weights given are used as they are
  w <- c(a = 2, b = 0.5, c = 1)
  expect_identical(joint_forest(jd$x, jd$y, ntree = 4, seed = 1, set.weight = w)$set_weight, w)
  # one data set: nothing to balance, the weight is 1 and the forest as before
  one <- joint_forest(jd$x["a"], jd$y["a"], ntree = 4, seed = 1)
  expect_identical(one$set_weight, c(a = 1))
  expect_identical(one$forest, joint_forest(jd$x["a"], jd$y["a"], ntree = 4, seed = 1,
                                            set.weight = 1)$forest)
  # a constant response gains nothing anywhere: its weight is 1
  flat <- jd; flat$y$b[] <- 2
  expect_identical(unname(joint_forest(flat$x, flat$y, ntree = 2, seed = 1)$set_weight[2]), 1)
  cases <- list(list("equal", "'set.weight' must be .*\"inverse-variance\".*\"raw\""),
                list(c("raw", "raw"), "'set.weight' must be"),
                list(-1, "'set.weight'.*negative"))
  for (case in cases)
    expect_error(joint_forest(jd$x, jd$y, ntree = 2, seed = 1, set.weight = case[[1]]),
                 case[[2]])
})

test_that("the forests grown again take their set weights by the fit's rule", {
  fit <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1, importance = TRUE)
  raw <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1, importance = TRUE, set.weight = "raw")
  # a subsample forest by hand, from the first job's seeds
  seeds <- local({ set.seed(9); matrix(sample.int(.Machine$integer.max, 2 * 2), 2) })
  rows <- local({ set.seed(seeds[1, 1]); lapply(c(40, 31, 36), function(n)
    sort(sample.int(n, floor(n / 2)))) })
  sub_x <- Map(function(x, r) x[r, ], jd$x, rows)
  sub_y <- Map(function(y, r) y[r], jd$y, rows)
  for (case in list(list(fit, NULL), list(raw, "raw"))) {
    ci <- importance_ci(case[[1]], jd, B = 2, pairs = FALSE, seed = 9, threads = 1,
                        progress = FALSE)
    by_hand <- joint_forest(sub_x, sub_y, ntree = 4, importance = TRUE, seed = seeds[2, 1],
                            sampsize = floor(c(40, 31, 36) / 2), set.weight = case[[2]])
    expect_equal(as.vector(attr(ci, "replicates")[, , 1]), as.vector(by_hand$importance_oob))
  }
})

# Per-tree importance, standard errors over trees, subsampling intervals,
# permutation tests and partial dependence.

jd <- interface_joint_data()
jfit <- joint_forest(jd$x, jd$y, ntree = 12, importance = TRUE, seed = 4,
                     chunk.size = 5)
sdata <- data.frame(jd$x$a, y = jd$y$a)
sfit <- single_forest(y ~ ., data = sdata, ntree = 10, importance = TRUE, seed = 2)

# Sum over the last dimension in tree order, NA (no out-of-bag case) as 0.
sum_in_tree_order <- function(a) {
  acc <- 0
  for (t in seq_len(dim(a)[3])) { x <- a[, , t]; x[is.na(x)] <- 0; acc <- acc + x }
  acc
}

test_that("every tree's contributions are kept with their names and add up to the importance", {
  for (fit in list(jfit, sfit)) {
    nset <- length(fit$sets)
    for (type in c("purity", "permutation")) {
      a <- fit$importance_trees[[type]]
      expect_equal(dim(a), c(5L, nset, fit$ntree))
      expect_identical(dimnames(a)[1:2],
                       list(fit$vars, if (inherits(fit, "joint_forest")) fit$sets))
    }
    # the permutation increases are added tree by tree, so the sums agree exactly
    expect_identical(as.vector(sum_in_tree_order(fit$importance_trees$permutation)),
                     fit$sums$perm_inc)
    used <- apply(!is.na(fit$importance_trees$permutation), 2L, sum) %/% 5L
    expect_identical(as.vector(fit$sums$perm_used), as.vector(used))
    # the purity gains are added node by node in the forest, tree by tree here
    expect_equal(as.vector(apply(fit$importance_trees$purity, 1:2, sum)) / fit$ntree,
                 as.vector(fit$importance), tolerance = 1e-12)
  }
})

test_that("a one-tree forest's per-tree purity is exactly its importance, and chunks change nothing", {
  one <- joint_forest(jd$x, jd$y, ntree = 1, seed = 8)
  expect_identical(one$importance_trees$purity[, , 1], one$importance)
  many <- joint_forest(jd$x, jd$y, ntree = 12, importance = TRUE, seed = 4, chunk.size = 12)
  expect_identical(many$importance_trees, jfit$importance_trees)
  expect_identical(many$importance, jfit$importance)
  both <- combine(joint_forest(jd$x, jd$y, ntree = 3, seed = 1, importance = TRUE),
                  joint_forest(jd$x, jd$y, ntree = 2, seed = 2, importance = TRUE))
  expect_equal(dim(both$importance_trees$purity), c(5L, 3L, 5L))
  expect_equal(dim(both$importance_trees$permutation), c(5L, 3L, 5L))
})

test_that("a forest on one random stream keeps the per-tree permutation importance only", {
  seq_fit <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 4,
                          rng = "sequential", chunk.size = 4)
  expect_null(seq_fit$importance_trees$purity)
  per <- seq_fit$importance_trees$permutation
  expect_equal(dim(per), c(5L, 3L, 6L))
  expect_identical(as.vector(sum_in_tree_order(per)), seq_fit$sums$perm_inc)
  expect_equal(nrow(importance(seq_fit, "permutation", se = TRUE)), 15L)
  expect_error(importance(seq_fit, se = TRUE), "rng = \"sequential\" keeps only the sum")
  # the tidy table gives what is known and NA for the purity se it cannot know
  tab <- as.data.frame(seq_fit)
  expect_identical(tab$purity, as.vector(importance(seq_fit)))
  expect_identical(tab$purity_se, rep(NA_real_, 15L))
  expect_identical(tab$permutation_se, importance(seq_fit, "permutation", se = TRUE)$se)
  expect_identical(tab$set, rep(colnames(importance(seq_fit)), each = 5L))
})

test_that("importance(se = TRUE) gives the standard error over trees in a long table", {
  for (type in c("purity", "permutation")) {
    tab <- importance(jfit, type = type, se = TRUE)
    expect_named(tab, c("variable", "set", "importance", "se"))
    expect_equal(nrow(tab), 5L * 3L)
    row <- tab[tab$variable == "v2" & tab$set == "b", ]
    per <- jfit$importance_trees[[type]]["v2", "b", ]
    per <- per[!is.na(per)]
    expect_equal(row$se, sd(per) / sqrt(length(per)))
    expect_identical(row$importance, unname(importance(jfit, type)["v2", "b"]))
  }
  single <- importance(sfit, se = TRUE)
  expect_identical(unique(single$set), sfit$sets)
  expect_identical(single$variable, sfit$vars)
})

test_that("the scaled permutation importance is the importance over its standard error", {
  scaled <- importance(jfit, type = "permutation", scale = TRUE)
  tab <- importance(jfit, type = "permutation", se = TRUE)
  expect_equal(as.vector(scaled), tab$importance / tab$se)
  expect_identical(dimnames(scaled), dimnames(jfit$importance_oob))
  expect_named(importance(sfit, type = "permutation", scale = TRUE), sfit$vars)
})

test_that("importance and out-of-bag error become tidy data frames", {
  long <- as.data.frame(jfit)
  expect_named(long, c("variable", "set", "purity", "purity_se", "permutation",
                       "permutation_se"))
  expect_equal(nrow(long), 15L)
  row <- long$variable == "v1" & long$set == "c"
  expect_identical(long$purity[row], unname(jfit$importance["v1", "c"]))
  expect_identical(long$permutation_se[row],
                   importance(jfit, "permutation", se = TRUE)$se[row])
  bare <- as.data.frame(joint_forest(jd$x, jd$y, ntree = 3, seed = 1))
  expect_named(bare, c("variable", "set", "purity", "purity_se"))
  expect_identical(as.data.frame(sfit)$variable, sfit$vars)
  oob <- as.data.frame(oob_error(jfit))
  expect_named(oob, c("set", "cases", "oob_cases", "mse", "pct_var_explained"))
  expect_identical(oob$set, jfit$sets)
  expect_identical(oob$mse, unname(jfit$mse))
})

test_that("importance arguments that cannot be honoured are refused", {
  cases <- list(
    list(quote(importance(jfit, scale = TRUE)), "'scale' applies to the permutation"),
    list(quote(importance(jfit, "permutation", se = TRUE, scale = TRUE)), "not both"),
    list(quote(importance(jfit, se = NA)), "'se' must be TRUE or FALSE"),
    list(quote(importance(joint_forest(jd$x, jd$y, ntree = 2, seed = 1), "permutation",
                          se = TRUE)), "importance = TRUE"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("importance_ci gives intervals per data set and paired differences", {
  ci <- importance_ci(jfit, jd, B = 6, pairs = list(c("a", "b"), c("c", "a")), seed = 5,
                      threads = 1, difference = "full", method = "jackknife")
  expect_s3_class(ci, "talvo_importance_ci")
  expect_named(ci, c("variable", "set", "versus", "estimate", "se", "lower", "upper"))
  expect_equal(nrow(ci), 5L * 3L + 5L * 2L)
  reps <- attr(ci, "replicates")
  expect_equal(dim(reps), c(5L, 3L, 6L))
  own <- ci[is.na(ci$versus) & ci$set == "b", ]
  expect_identical(own$estimate, unname(jfit$importance_oob[, "b"]))
  # the difference is the difference of the per-tree sums of the same trees
  per <- jfit$importance_trees$permutation
  d <- ci[ci$set == "c" & ci$versus %in% "a", ]
  n_used <- jfit$sums$perm_used
  expect_equal(d$estimate, as.vector(sum_in_tree_order(per)[, 3] / n_used[3] -
                                       sum_in_tree_order(per)[, 1] / n_used[1]))
  # delete-d jackknife around the estimate, per data set and for the pair
  n <- c(40, 31, 36); b <- floor(n / 2)
  f <- b / (n - b)
  expect_equal(own$se, unname(sqrt(f[2] * rowMeans((reps[, 2, ] - own$estimate)^2))))
  expect_equal(d$se, unname(sqrt((f[3] + f[1]) / 2 *
                                   rowMeans((reps[, 3, ] - reps[, 1, ] - d$estimate)^2))))
  z <- qnorm(0.975)
  expect_equal(ci$upper - ci$lower, 2 * z * ci$se)
  expect_equal(nrow(importance_ci(jfit, jd, B = 3, seed = 1, threads = 1)), 5L * 3L + 5L * 3L)
})

test_that("importance_ci with purity rescales the subsample sums, and works for one data set", {
  ci <- importance_ci(jfit, jd, type = "purity", B = 4, pairs = FALSE, seed = 3,
                      method = "subsample", threads = 1)
  expect_true(all(is.na(ci$versus)))
  reps <- attr(ci, "replicates")
  n <- c(40, 31, 36); b <- floor(n / 2)
  row <- ci[ci$set == "a", ]
  expect_equal(row$se, unname(sqrt(b[1] / n[1] * apply(reps[, 1, ], 1, function(r)
    mean((r - mean(r))^2)))))
  s <- importance_ci(sfit, sdata, B = 4, seed = 2, threads = 1)
  expect_equal(nrow(s), 5L)
  expect_identical(s$set, rep(sfit$sets, 5L))
})

test_that("subsampling intervals and permutation tests depend on the seed alone", {
  set.seed(99); before <- runif(3); set.seed(99)
  a <- importance_ci(jfit, jd, B = 4, seed = 11, threads = 1)
  expect_identical(runif(3), before)
  expect_identical(importance_ci(jfit, jd, B = 4, seed = 11, threads = 2, cores = 2), a)
  expect_false(identical(importance_ci(jfit, jd, B = 4, seed = 12, threads = 1)$se, a$se))
  set.seed(99)
  t1 <- importance_test(jfit, jd, S = 5, sets = "b", seed = 3, threads = 1)
  expect_identical(runif(3), before)
  expect_identical(importance_test(jfit, jd, S = 5, sets = "b", seed = 3, cores = 2), t1)
})

test_that("importance_test permutes the response of one data set at a time", {
  tt <- importance_test(jfit, jd, S = 9, sets = c("c", "a"), seed = 6, threads = 1)
  expect_s3_class(tt, "talvo_importance_test")
  expect_named(tt, c("variable", "set", "importance", "null_mean", "p_value"))
  expect_identical(tt$set, rep(c("c", "a"), each = 5L))
  null <- attr(tt, "null")
  expect_equal(dim(null), c(5L, 2L, 9L))
  expect_identical(tt$importance, as.vector(jfit$importance_oob[, c("c", "a")]))
  expect_equal(tt$p_value, as.vector((1 + apply(sweep(null, 1:2,
    jfit$importance_oob[, c("c", "a")], ">="), 1:2, sum)) / 10))
  # v1 drives every response most: no permutation reaches it
  expect_identical(tt$p_value[tt$variable == "v1"], c(0.1, 0.1))
  # a null forest grown by hand from the first job's seeds
  seeds <- local({ set.seed(6); matrix(sample.int(.Machine$integer.max, 2 * 18), 2) })
  perm <- jd
  set.seed(seeds[1, 1]); perm$y$c <- sample(perm$y$c)
  by_hand <- joint_forest(perm$x, perm$y, ntree = 12, importance = TRUE, seed = seeds[2, 1])
  expect_equal(null[, "c", 1], by_hand$importance_oob[, "c"])
  st <- importance_test(sfit, sdata, type = "purity", S = 4, seed = 1, threads = 1)
  expect_equal(nrow(st), 5L)
})

test_that("bad arguments of the uncertainty functions get clear errors", {
  nofit <- joint_forest(jd$x, jd$y, ntree = 3, seed = 1)
  cases <- list(
    list(quote(importance_ci(jfit, jd, ratio = 1)), "'ratio' must be a number strictly"),
    list(quote(importance_ci(jfit, jd, B = 1)), "'B' must be"),
    list(quote(importance_ci(jfit, jd, level = 95)), "'level' must be"),
    list(quote(importance_ci(jfit, jd, pairs = list(c("a", "z")))), "unknown data set.*'z'"),
    list(quote(importance_ci(jfit, jd, pairs = list(c("a", "a")))), "compared with itself"),
    list(quote(importance_ci(nofit, jd)), "no permutation importance"),
    list(quote(importance_ci(jfit)), "'data' is missing"),
    list(quote(importance_ci(jfit, sdata)), "give list\\(x = , y = \\)"),
    list(quote(importance_ci(list(), jd)), "'fit' must be a Talvo forest"),
    list(quote(importance_test(jfit, jd, sets = "q")), "unknown data set.*'q'"),
    list(quote(importance_test(jfit, jd, S = 0)), "'S' must be"),
    list(quote(importance_test(sfit, sdata[-1])), "lacks the forest's column.*'v1'"),
    list(quote(partial_dependence(jfit, "w", jd)), "unknown variable.*'w'"),
    list(quote(partial_dependence(jfit, c("v1", "v1"), jd)), "same variable twice"),
    list(quote(partial_dependence(jfit, "v1", jd, grid = 1)), "'grid' must be"),
    list(quote(partial_dependence(joint_forest(jd$x, jd$y, ntree = 2, seed = 1,
                                               keep.forest = FALSE), "v1", jd)),
         "keep.forest = FALSE"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("the training data is recovered from a formula's data frame with its by column", {
  aq <- na.omit(airquality)
  fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality, by = "Month",
                      na.action = na.omit, ntree = 5, importance = TRUE, seed = 1)
  sets <- Talvo:::training_sets(fit, airquality)
  expect_identical(names(sets$x), fit$sets)
  expect_identical(unname(lengths(sets$y)), as.vector(table(aq$Month)))
  expect_identical(sets$y[["7"]], aq$Ozone[aq$Month == 7])
  expect_error(importance_ci(fit, airquality[-5]), "no column 'Month'")
  odd <- airquality; odd$Month[1] <- 13
  expect_error(importance_ci(fit, odd), "value\\(s\\) '13'")
})

test_that("a fit that kept its data needs no data argument", {
  aq <- na.omit(airquality)
  kept <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
                       ntree = 6, importance = TRUE, seed = 1, keep.data = TRUE)
  lean <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 1,
                       keep.data = TRUE)
  expect_identical(importance_ci(kept, B = 3, seed = 2, threads = 1),
                   importance_ci(kept, aq, B = 3, seed = 2, threads = 1))
  expect_identical(importance_test(lean, S = 3, sets = "a", seed = 2, threads = 1),
                   importance_test(lean, jd, S = 3, sets = "a", seed = 2, threads = 1))
  expect_identical(partial_dependence(kept, "Temp", grid = 4),
                   partial_dependence(kept, "Temp", aq, grid = 4))
})

test_that("partial dependence averages the predictions of each data set over a grid", {
  pd <- partial_dependence(jfit, "v1", jd, grid = 4)
  expect_s3_class(pd, "talvo_partial")
  expect_named(pd, c("set", "v1", "yhat"))
  expect_equal(nrow(pd), 4L * 3L)
  g <- seq(min(jd$x$b$v1), max(jd$x$b$v1), length.out = 4)
  expect_equal(pd$v1[pd$set == "b"], g)
  b <- jd$x$b; b$v1 <- g[3]
  expect_equal(pd$yhat[pd$set == "b"][3], mean(predict(jfit, list(b = b))$b))
  two <- partial_dependence(jfit, c("v2", "v1"), jd, grid = list(c(-1, 0, 1), c(0, 2)),
                            sets = "c")
  expect_named(two, c("set", "v2", "v1", "yhat"))
  expect_equal(nrow(two), 6L)
  cc <- jd$x$c; cc$v2 <- 1; cc$v1 <- 2
  expect_equal(two$yhat[two$v2 == 1 & two$v1 == 2], mean(predict(jfit, list(c = cc))$c))
  sp <- partial_dependence(single_forest(Sepal.Length ~ ., iris, ntree = 5, seed = 1),
                           "Species", iris)
  expect_identical(sp$Species, levels(iris$Species))
  expect_equal(nrow(sp), 3L)
})

test_that("the plot methods draw on any device", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  ci <- importance_ci(jfit, jd, B = 3, seed = 1, threads = 1)
  expect_identical(plot(ci), ci)
  pd1 <- partial_dependence(jfit, "v2", jd, grid = 3)
  expect_identical(plot(pd1), pd1)
  pd2 <- partial_dependence(jfit, c("v1", "v2"), jd, grid = 3)
  expect_identical(plot(pd2), pd2)
})

test_that("forests of tens of thousands of cases are regrown at the fit's share of cases", {
  # 70000 cases drawn per tree times 35000 in a subsample passes the
  # integer range
  set.seed(1)
  n <- 70000L
  x <- data.frame(a = runif(n), b = runif(n))
  y <- x$a + rnorm(n)
  fit <- single_forest(x, y, ntree = 2, nodesize = 2000, seed = 1, progress = FALSE)
  ci <- importance_ci(fit, list(x = x, y = y), type = "purity", B = 2, seed = 2,
                      progress = FALSE)
  expect_true(all(is.finite(ci$estimate)))
  expect_true(all(ci$se >= 0))
})

# What a user reads off a forest: predictions, out-of-bag figures and
# importance on data with a known signal, combine().

test_that("training cases are predicted exactly by fully grown trees on all cases", {
  jd <- interface_joint_data(sizes = c(a = 30, b = 22))
  fit <- suppressWarnings(  # no case is out of bag
    joint_forest(jd$x, jd$y, ntree = 5, mtry = 5, nodesize = 1, replace = FALSE,
                 sampsize = c(30, 22), seed = 1))
  p <- predict(fit, jd$x)
  expect_named(p, c("a", "b"))
  for (s in c("a", "b")) expect_equal(unname(p[[s]]), jd$y[[s]])
  # one data set alone, columns in another order
  pb <- predict(fit, list(b = jd$x$b[rev(names(jd$x$b))]))
  expect_identical(pb$b, p$b)

  df <- data.frame(u = seq(0.5, 20, by = 0.5),
                   g = factor(rep(c("x", "y", "z", "w"), 10)))
  y <- df$u^2 + 10 * as.integer(df$g)
  sf <- suppressWarnings(single_forest(df, y, ntree = 4, mtry = 2, nodesize = 1,
                                       replace = FALSE, sampsize = 40, seed = 2))
  expect_equal(unname(predict(sf, df)), y)
  # factor levels are matched by label, not by code
  shuffled <- df
  shuffled$g <- factor(as.character(df$g), levels = c("z", "w", "y", "x"))
  expect_identical(predict(sf, shuffled), predict(sf, df))
  expect_identical(predict(sf, transform(df, g = as.character(g))), predict(sf, df))
})

test_that("out-of-bag figures find the informative variables in every data set", {
  jd <- interface_joint_data(nVars = 6, sizes = c(a = 80, b = 70, c = 90))
  fit <- joint_forest(jd$x, jd$y, ntree = 60, mtry = 2, importance = TRUE, seed = 7)
  imp <- importance(fit)
  perm <- importance(fit, type = "permutation")
  expect_identical(dimnames(imp), list(paste0("v", 1:6), c("a", "b", "c")))
  expect_identical(dimnames(perm), dimnames(imp))
  for (s in colnames(imp)) {
    expect_setequal(names(sort(imp[, s], decreasing = TRUE))[1:2], c("v1", "v2"))
    expect_setequal(names(sort(perm[, s], decreasing = TRUE))[1:2], c("v1", "v2"))
    expect_true(all(abs(perm[3:6, s]) < 0.2 * perm["v1", s]))
  }
  expect_named(fit$mse, c("a", "b", "c"))
  expect_true(all(fit$rsq > 60))
  oob <- predict(fit)
  expect_equal(fit$mse[["b"]], mean((oob$b - jd$y$b)^2))
  expect_identical(oob_error(fit)$mse, unname(fit$mse))

  # one data set: named vectors
  sf <- single_forest(jd$x$a, jd$y$a, ntree = 60, mtry = 2, importance = TRUE, seed = 7)
  expect_named(importance(sf), paste0("v", 1:6))
  expect_setequal(names(sort(importance(sf, "permutation"), decreasing = TRUE))[1:2],
                  c("v1", "v2"))
  one <- joint_forest(list(only = jd$x$a), list(only = jd$y$a), ntree = 10, seed = 1)
  expect_named(importance(one), paste0("v", 1:6))
})

test_that("the summary, print and plot show the forest", {
  fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality, by = "Month",
                      na.action = na.omit, ntree = 20, seed = 1)
  expect_identical(fit$sets, as.character(5:9))
  expect_identical(fit$set_size, as.vector(table(na.omit(airquality)$Month)))
  out <- capture.output(summary(fit))
  expect_true(any(grepl("joint forest", out)))
  expect_true(any(grepl("Temp", out)))
  expect_true(any(grepl("% Var explained", out, fixed = TRUE)))
  p <- predict(fit, data.frame(Solar.R = 200, Wind = 5, Temp = c(60, 90), Month = 7))
  expect_named(p, c("1", "2"))
  expect_lt(p[[1]], p[[2]])
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file, width = 800, height = 1200)
  plot(fit)
  many <- fit
  many$importance <- matrix(abs(rnorm(500 * 5)), 500, 5,
                            dimnames = list(paste0("gene", 1:500), fit$sets))
  plot(many)
  grDevices::dev.off()
  expect_gt(file.size(png_file), 1000)
})

test_that("combine() pools trees and weights importance by the numbers of trees", {
  jd <- interface_joint_data()
  a <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1, importance = TRUE)
  b <- joint_forest(jd$x, jd$y, ntree = 6, seed = 2, importance = TRUE)
  ab <- combine(a, b)
  expect_identical(ab$ntree, 10L)
  expect_equal(ab$importance, (4 * a$importance + 6 * b$importance) / 10)
  expect_identical(ab$tree_size, c(a$tree_size, b$tree_size))
  new <- lapply(jd$x, head, 5)
  pa <- predict(a, new); pb <- predict(b, new); pab <- predict(ab, new)
  for (s in names(new)) expect_equal(pab[[s]], (4 * pa[[s]] + 6 * pb[[s]]) / 10)
  expect_equal(ab$sums$oob_n, a$sums$oob_n + b$sums$oob_n)
  other <- joint_forest(lapply(jd$x, function(d) d * 2), jd$y, ntree = 2, seed = 1)
  expect_error(combine(a, other), "other data")
  expect_error(combine(a, single_forest(jd$x$a, jd$y$a, ntree = 2)), "forest 2")
})

test_that("a grouped forest predicts its last data set from the member columns", {
  jd <- interface_joint_data(nVars = 3, sizes = c(a = 50, b = 45))
  x <- jd$x
  x$b <- data.frame(p = x$b$v1, q = x$b$v1, r = x$b$v2, s = x$b$v3)
  groups <- list(v1 = c("p", "q"), v2 = "r", v3 = "s")
  fit <- joint_forest(x, jd$y, groups = groups, ntree = 30, mtry = 3, seed = 2)
  expect_identical(fit$groups, groups)
  p <- predict(fit, list(b = x$b[1:5, ], a = x$a[1:5, ]))
  expect_named(p, c("b", "a"))
  expect_true(all(fit$rsq > 50))
  # a member column missing from new data of the grouped data set
  expect_error(predict(fit, list(b = x$b[c("p", "r", "s")])), "lacks training column\\(s\\) 'q'")
})

test_that("an interrupt between chunks of the sequential stream returns the trees grown so far", {
  jd <- interface_joint_data()
  with_interrupt_at("grow_chunk",
    expect_warning(part <- joint_forest(jd$x, jd$y, ntree = 10, chunk.size = 2, seed = 6,
                                        rng = "sequential"),
                   "interrupted after 4 of 10 trees"))
  full <- joint_forest(jd$x, jd$y, ntree = 4, chunk.size = 2, seed = 6, rng = "sequential")
  expect_identical(part$ntree, 4L)
  expect_identical(part$importance, full$importance)
  expect_identical(part$forest, full$forest)
})

test_that("without kept trees the figures remain and prediction says why it cannot", {
  jd <- interface_joint_data()
  kept <- joint_forest(jd$x, jd$y, ntree = 6, seed = 4, importance = TRUE)
  bare <- joint_forest(jd$x, jd$y, ntree = 6, seed = 4, importance = TRUE,
                       keep.forest = FALSE)
  expect_null(bare$forest)
  expect_identical(bare$importance_oob, kept$importance_oob)
  expect_identical(bare$mse, kept$mse)
  expect_error(predict(bare, jd$x), "keep.forest = FALSE")
})

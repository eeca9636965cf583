# What a fitted forest holds and leaves behind: the caller's random state,
# no copy of the training data unless asked, and combine() only of forests
# grown alike.

test_that("a seed leaves the caller's random state and generator as they were", {
  jd <- interface_joint_data()
  grow <- list(
    joint = function(...) joint_forest(jd$x, jd$y, ntree = 4, importance = TRUE, ...),
    sequential = function(...) joint_forest(jd$x, jd$y, ntree = 4, importance = TRUE,
                                            rng = "sequential", ...),
    single = function(...) single_forest(jd$x$a, jd$y$a, ntree = 4, importance = TRUE, ...),
    single_sequential = function(...) single_forest(jd$x$a, jd$y$a, ntree = 4,
                                                    rng = "sequential", ...),
    formula = function(...) single_forest(mpg ~ ., mtcars, ntree = 4, ...))
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  for (kind in list("Mersenne-Twister", "L'Ecuyer-CMRG")) for (g in names(grow)) {
    RNGkind(kind)
    set.seed(11)
    before <- .Random.seed
    first <- grow[[g]](seed = 5)
    expect_identical(.Random.seed, before, label = paste(g, kind))
    expect_identical(RNGkind()[1], kind)
    # the same seed grows the same forest whatever the state around it
    runif(3)
    expect_identical(grow[[g]](seed = 5)$forest, first$forest)
  }
  RNGkind("default", "default", "default")
  # without a seed the forest is drawn from (and advances) the current state
  set.seed(11)
  before <- .Random.seed
  grow$joint()
  expect_false(identical(.Random.seed, before))
  # and a session without a random state is left without one
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  grow$single(seed = 2)
  expect_false(exists(".Random.seed", envir = globalenv()))
})

test_that("a fit holds no copy of the training data unless keep.data = TRUE", {
  set.seed(4)
  sizes <- c(a = 600, b = 500)
  x <- lapply(sizes, function(n) as.data.frame(matrix(rnorm(n * 40), n, 40)))
  y <- lapply(x, function(d) d$V1 + rnorm(nrow(d)))
  cases <- list(
    joint = function(...) joint_forest(x, y, ntree = 3, keep.forest = FALSE, seed = 1, ...),
    single = function(...) single_forest(x$a, y$a, ntree = 3, keep.forest = FALSE, seed = 1, ...))
  for (g in names(cases)) {
    fit <- cases[[g]]()
    expect_null(fit$data)
    data_bytes <- length(serialize(if (g == "joint") x else x$a, NULL))
    expect_lt(length(serialize(fit, NULL)), 0.25 * data_bytes, label = g)
    kept <- cases[[g]](keep.data = TRUE)
    expect_identical(kept$data, if (g == "joint") list(x = x, y = y) else list(x = x$a, y = y$a))
    expect_identical(kept$importance, fit$importance)
  }
  # the formula methods keep the data frame itself
  aq <- airquality
  f <- joint_forest(Ozone ~ Wind + Temp, aq, by = "Month", na.action = na.omit,
                    ntree = 3, seed = 1, keep.data = TRUE)
  expect_identical(f$data, aq)
  # what needs the training data later was computed during the fit
  g <- joint_forest(Ozone ~ Wind + Temp, aq, by = "Month", na.action = na.omit,
                    ntree = 3, seed = 2)
  expect_null(g$data)
  expect_length(predict(g, aq[1:4, ]), 4L)
  expect_identical(combine(f, g)$ntree, 6L)
  expect_error(joint_forest(Ozone ~ Wind, aq, by = "Month", keep.data = NA), "'keep.data'")
})

test_that("combine() names the first difference between forests and keeps what all have", {
  jd <- interface_joint_data()
  base <- list(x = jd$x, y = jd$y, ntree = 4, seed = 1)
  grow <- function(...) {
    args <- base
    args[names(list(...))] <- list(...)
    do.call(joint_forest, args)
  }
  a <- grow()
  other_y <- jd$y; other_y$a[1] <- other_y$a[1] + 1
  other_x <- jd$x; other_x$b$v3[2] <- other_x$b$v3[2] + 1
  cases <- list(
    list(grow(mtry = 4), "differs from forest 1 in 'mtry'"),
    list(grow(nodesize = 2), "'nodesize'"),
    list(grow(maxnodes = 9), "'maxnodes'"),
    list(grow(replace = FALSE), "'replace'"),
    list(grow(sampsize = 0.5), "'sampsize'"),
    list(grow(set.weight = c(1, 2, 1)), "'set.weight'"),
    list(grow(var.weight = c(5, 1, 1, 1, 1)), "weighted joint forest, forest 1 a joint forest"),
    list(grow(x = lapply(jd$x, function(d) d[1:4])), "its variables"),
    list(grow(x = jd$x[1:2], y = jd$y[1:2]), "its data sets"),
    list(grow(y = other_y), "grown on other data"),
    list(grow(x = other_x), "grown on other data"),
    list(single_forest(jd$x$a, jd$y$a, ntree = 2), "single-data-set forest"))
  for (cs in cases) expect_error(combine(a, cs[[1]]), cs[[2]])
  w1 <- grow(var.weight = c(5, 1, 1, 1, 1))
  expect_error(combine(w1, grow(var.weight = c(1, 1, 1, 1, 5))), "'var.weight'")
  # class forests whose codes agree but whose classes are named otherwise: forest
  # 2's votes would be counted under forest 1's names
  cy <- factor(ifelse(jd$x$a[[1]] > 0, "hi", "lo"))
  relabelled <- factor(cy, labels = c("lo", "hi"))
  ca <- single_forest(jd$x$a, cy, ntree = 2, seed = 1)
  expect_error(combine(ca, single_forest(jd$x$a, relabelled, ntree = 2, seed = 1, first.tree = 3)),
               "differs from forest 1 in its classes")

  # permutation importance: kept, weighted by trees, when all have it
  p1 <- grow(importance = TRUE)
  p2 <- grow(importance = TRUE, seed = 2, ntree = 6)
  both <- combine(p1, p2)
  w <- p1$sums$perm_used + p2$sums$perm_used
  expect_equal(both$importance_oob,
               sweep(p1$importance_oob, 2L, p1$sums$perm_used, "*") / rep(w, each = 5) +
                 sweep(p2$importance_oob, 2L, p2$sums$perm_used, "*") / rep(w, each = 5))
  expect_warning(some <- combine(p1, grow(seed = 3)),
                 "only forest\\(s\\) 1 of 2 have the permutation importance")
  expect_null(some$importance_oob)
})

test_that("the data checksum is the figure R's arithmetic gives, block by block", {
  # the checksum that forests saved before keep: size, R's sum() of each block
  # of a million values, and of the values weighted by the fractional part of
  # position times 0.618..., added block after block
  model <- function(x) {
    n <- length(x)
    total <- 0
    weighted <- 0
    if (n) for (first in seq(1, n, by = 1e6)) {
      at <- first:min(n, first + 1e6 - 1)
      v <- as.double(x[at])
      total <- total + sum(v)
      weighted <- weighted + sum(v * ((at * 0.6180339887498949) %% 1))
    }
    c(n, total, weighted)
  }
  set.seed(8)
  cases <- list(
    matrix = matrix(runif(2e4), 10),
    zeros = c(-0, 0, -0),
    empty = double(0),
    integers = 1:10,
    subnormal = c(.Machine$double.xmin, 5e-324, -5e-324),
    # R's long double sum carries past the double range and back
    beyond_range = c(1e308, 1e308, -1e308, 1),
    overflow = c(1e308, 1e308),
    # several blocks, the last one short
    blocks = c(rnorm(2e6 + 7) * 1e10, exp(rnorm(1e3, sd = 30))),
    rounded = round(rnorm(3e4), 2))
  for (nm in names(cases))
    expect_identical(Talvo:::data_checksum(cases[[nm]]), model(cases[[nm]]), info = nm)
})

test_that("case names are stored once, and combine() gives the combined forest the same", {
  set.seed(5)
  n <- 4000
  auto <- data.frame(a = stats::runif(n), b = stats::runif(n))
  auto$y <- auto$a
  named <- auto
  rownames(named) <- paste0("case", seq_len(n))
  size <- function(x) length(serialize(x, NULL))
  fa <- single_forest(y ~ ., auto, ntree = 2, seed = 1)
  fn <- single_forest(y ~ ., named, ntree = 2, seed = 1)
  # given names add one copy of themselves to the saved fit; automatic ones
  # (the compact sequence a data frame holds) next to nothing
  expect_lt(size(fn) - size(fa), 1.2 * size(rownames(named)))
  stripped <- fa
  names(stripped$predicted) <- NULL
  expect_lt(size(fa) - size(stripped), 1000)
  expect_identical(names(fa$predicted), as.character(seq_len(n)))
  # combine() names the predictions as the forests did, with na.exclude too
  aq <- airquality
  m <- matrix(stats::runif(300), 100, dimnames = list(NULL, c("p", "q", "r")))
  grow <- list(
    auto = function(seed) single_forest(y ~ ., auto[1:50, ], ntree = 2, seed = seed),
    named = function(seed) single_forest(y ~ ., named[1:50, ], ntree = 2, seed = seed),
    excluded = function(seed) single_forest(Ozone ~ ., aq, na.action = na.exclude, ntree = 2,
                                            seed = seed),
    joint_excluded = function(seed) joint_forest(Ozone ~ ., aq, by = "Month",
                                                 na.action = na.exclude, ntree = 2, seed = seed),
    joint_matrices = function(seed) joint_forest(list(A = m, B = m[1:60, ]),
                                                 list(m[, 1], m[1:60, 2]), ntree = 2, seed = seed))
  for (kind in names(grow)) {
    f1 <- grow[[kind]](1)
    f2 <- grow[[kind]](2)
    both <- c(f1, f2)
    expect_identical(rapply(list(both$predicted), names, how = "list"),
                     rapply(list(f1$predicted), names, how = "list"), label = kind)
    # a forest saved by an earlier version holds the names in its training record too
    if (kind %in% c("auto", "named", "joint_matrices")) {
      old <- f1
      old$training$case_names <- if (f1$kind == "single") names(f1$predicted)
                                 else unname(lapply(f1$predicted, names))
      expect_identical(c(old, f2)$predicted, both$predicted, label = kind)
    }
  }
})

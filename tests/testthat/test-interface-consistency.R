# A forest grown through the interface from a seed on the sequential stream
# is the forest of the driver called directly with that seed, whatever the
# chunk size.

direct_joint <- function(fit, seed, method = "Kovin", extra = list()) {
  d <- native_data(fit)
  set.seed(seed)
  dims <- if (fit$method == "grouped") c(d$n_cases, d$n_vars, length(d$layout$columns))
          else c(d$n_cases, d$n_vars)
  args <- joint_args(d$x, d$y, d$n_vars, d$n_sets, nCases = d$n_cases,
                     setSize = d$set_size, terminalSize = fit$nodesize,
                     maxNodes = fit$node_capacity, nTrees = fit$ntree, nTry = fit$mtry,
                     setWeight = fit$set_weight, withReplacement = as.integer(fit$replace),
                     keepFlags = c(1L, 1L), dims = dims)
  run_joint(args, method, extra)
}

expect_same_joint_forest <- function(fit, out) {
  fit <- with_grown_trees(fit)
  d <- fit$training
  expect_identical(unname(fit$importance), matrix(out$importance, d$n_vars))
  expect_identical(fit$tree_size, out$treeSize)
  tr <- driver_trees(out, d$n_sets, fit$node_capacity, fit$ntree, fit$forest$m)
  expect_identical(fit$forest$status, tr$status)
  for (f in c("left", "right", "var", "point")) {
    # entries of unsplit nodes are never written; compare the split nodes
    inner <- if (f == "point") aperm(fit$forest$status, c(2L, 1L, 3L)) == -3L
             else apply(fit$forest$status == -3L, c(1L, 3L), any)
    expect_identical(fit$forest[[f]][inner], tr[[f]][inner], label = f)
  }
  flags <- apply(fit$inbag > 0L, c(1L, 3L), any) * 1L
  expect_identical(flags, matrix(out$inBag, d$n_cases))
}

test_that("joint, weighted and grouped forests equal the direct driver call", {
  jd <- interface_joint_data()
  cases <- list(
    list(method = "Kovin", args = list()),
    list(method = "Talvo", args = list(var.weight = c(v1 = 1, v2 = 3, v3 = 1, v4 = 0, v5 = 2))),
    # every case drawn without replacement, as the driver draws them (no case
    # is then out of bag, which the interface warns about)
    list(method = "Kovin", args = list(replace = FALSE, sampsize = c(40, 31, 36),
                                       set.weight = c(a = 1, b = 2, c = 1))))
  for (cs in cases) {
    fit <- suppressWarnings(
      do.call(joint_forest, c(list(jd$x, jd$y, ntree = 7, mtry = 3, nodesize = 2,
                                   seed = 11, chunk.size = 3, keep.inbag = TRUE,
                                   rng = "sequential", keep.data = TRUE),
                              cs$args)))
    extra <- if (cs$method == "Talvo") list(varWeight = fit$var_weight) else list()
    expect_same_joint_forest(fit, direct_joint(fit, 11, cs$method, extra))
  }
})

test_that("the grouped forest equals Begolm_regRF on the laid-out member columns", {
  jd <- interface_joint_data(nVars = 3)
  set.seed(5)
  last <- jd$x$c
  members <- data.frame(m1 = last$v1, m2 = last$v1 + rnorm(nrow(last), sd = 0.1),
                        m3 = last$v2, m4 = last$v3, m5 = rnorm(nrow(last)))
  x <- jd$x
  x$c <- members
  groups <- list(v1 = c("m1", "m2"), v2 = c("m2", "m3"), v3 = c("m4", "m5"))
  fit <- joint_forest(x, jd$y, groups = groups, ntree = 6, mtry = 2, seed = 4,
                      chunk.size = 4, keep.inbag = TRUE, keep.data = TRUE,
                      rng = "sequential")
  expect_identical(fit$method, "grouped")
  lay <- fit$training$layout
  # m2 belongs to two groups and is copied so that each group is contiguous
  expect_identical(lay$columns, c("m1", "m2", "m2", "m3", "m4", "m5"))
  expect_identical(lay$group_start, c(1L, 3L, 5L))
  out <- direct_joint(fit, 4, "Begolm",
                      list(groupSize = lay$group_size, groupStart = lay$group_start))
  expect_same_joint_forest(fit, out)
})

test_that("identical groups share one block of member columns, in the order of the variables", {
  jd <- interface_joint_data(nVars = 4)
  set.seed(6)
  last <- jd$x$c
  x <- jd$x
  x$c <- data.frame(m1 = last$v1, m2 = last$v2, m3 = last$v3, m4 = last$v4)
  groups <- list(v1 = c("m2", "m1"), v2 = "m3", v3 = c("m2", "m1"), v4 = c("m4", "m3"))
  fit <- joint_forest(x, jd$y, groups = groups, ntree = 3, mtry = 2, seed = 2,
                      keep.inbag = TRUE, keep.data = TRUE, rng = "sequential")
  lay <- fit$training$layout
  expect_identical(lay$columns, c("m2", "m1", "m3", "m4", "m3"))
  expect_identical(lay$group_start, c(1L, 3L, 1L, 4L))
  expect_identical(lay$group_size, c(2L, 1L, 2L, 2L))
  expect_identical(fit$groups, groups)
  out <- direct_joint(fit, 2, "Begolm",
                      list(groupSize = lay$group_size, groupStart = lay$group_start))
  expect_same_joint_forest(fit, out)
})

test_that("a single-data-set forest equals Dulmoc_regRF, also in chunks", {
  set.seed(8)
  df <- data.frame(a = rnorm(60), f = factor(sample(letters[1:5], 60, TRUE)),
                   b = rnorm(60))
  y <- df$a + as.integer(df$f) + rnorm(60, sd = 0.2)
  for (chunk in c(1L, 9L)) {
    fit <- single_forest(df, y, ntree = 9, mtry = 2, var.weight = c(2, 1, 1),
                         seed = 21, chunk.size = chunk, keep.inbag = TRUE,
                         keep.data = TRUE, rng = "sequential")
    d <- native_data(fit)
    set.seed(21)
    out <- run_single(single_args(d$x, d$y, sampleSize = fit$sampsize,
                                  terminalSize = fit$nodesize, maxNodes = fit$node_capacity,
                                  nTrees = 9L, nTry = 2L, catCount = d$cat_count,
                                  varWeight = fit$var_weight, keepFlags = c(1L, 1L)))
    expect_identical(unname(fit$importance), out$importance)
    expect_identical(fit$tree_size, out$treeSize)
    tr <- with_grown_trees(fit)$forest
    m <- tr$m
    cut <- function(v) matrix(v, fit$node_capacity, 9L)[seq_len(m), , drop = FALSE]
    expect_identical(tr$status, cut(out$nodeStatus))
    # a fit keeps the values of the leaves, all that a walk reads
    leaf <- tr$status == -1L
    expect_identical(tr$value[leaf], cut(out$nodeMean)[leaf])
    expect_true(all(tr$value[!leaf] == 0))
    inner <- tr$status == -3L
    expect_identical(tr$point[inner], cut(out$splitPoint)[inner])
    expect_identical(tr$var[inner], cut(out$splitVar)[inner])
    expect_identical((fit$inbag > 0L) * 1L, matrix(out$inBag, d$n_cases))
  }
})

test_that("growing in chunks gives the same forest and the same figures", {
  jd <- interface_joint_data()
  one <- joint_forest(jd$x, jd$y, ntree = 8, seed = 3, chunk.size = 8, importance = TRUE)
  many <- joint_forest(jd$x, jd$y, ntree = 8, seed = 3, chunk.size = 1, importance = TRUE)
  for (f in c("importance", "importance_oob", "tree_size", "forest", "predicted", "mse"))
    expect_identical(one[[f]], many[[f]], label = f)
  expect_message(shown <- joint_forest(jd$x, jd$y, ntree = 8, seed = 3, chunk.size = 1,
                                       progress = 0), "Growing trees.. Progress: 50%")
  expect_identical(shown$forest, one$forest)
})

test_that("node values are the means of each leaf's bootstrap cases with multiplicity", {
  jd <- interface_joint_data(sizes = c(a = 25, b = 18))
  fit <- joint_forest(jd$x, jd$y, ntree = 3, nodesize = 4, seed = 9, keep.inbag = TRUE)
  for (s in 1:2) {
    p <- predict(fit, setNames(list(jd$x[[s]]), fit$sets[s]), predict.all = TRUE)[[1]]
    for (t in 1:3) {
      w <- fit$inbag[seq_len(fit$set_size[s]), s, t]
      leaf_value <- p$individual[, t]
      for (v in unique(leaf_value[w > 0])) {
        at <- w > 0 & leaf_value == v
        expect_equal(v, sum(w[at] * jd$y[[s]][at]) / sum(w[at]))
      }
    }
  }
})

test_that("the threads setting and its option leave every result unchanged", {
  aq <- na.omit(airquality)
  grow <- function(...) joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq,
                                     by = "Month", ntree = 20, seed = 3,
                                     progress = FALSE, ...)
  one <- grow(threads = 1)
  for (n in c(2, 5)) {
    many <- grow(threads = n)
    expect_identical(many$importance, one$importance)
    expect_identical(many$forest, one$forest)
    expect_identical(many$predicted, one$predicted)
  }
  old <- options(talvo.threads = 3)
  on.exit(options(old))
  expect_identical(grow()$forest, one$forest)
  s1 <- single_forest(Sepal.Length ~ ., data = iris, ntree = 20, seed = 3,
                      progress = FALSE, threads = 1)
  s4 <- single_forest(Sepal.Length ~ ., data = iris, ntree = 20, seed = 3,
                      progress = FALSE, threads = 4)
  expect_identical(s4$importance, s1$importance)
  expect_identical(s4$forest, s1$forest)
  expect_error(grow(threads = 0), "threads")
})

test_that("a numeric matrix is laid out as the same matrix made a data frame", {
  # The predictors of a plain matrix skip the detour through a data frame;
  # both ways must give the same layout, names and messages.
  set.seed(3)
  dbl <- matrix(c(-0, 0, 1e308, -1e-310, runif(8)), 4,
                dimnames = list(NULL, c("a", "b", "c")))
  int <- matrix(c(3L, -1L, 0L, 7L, 2L, 2L), 3)
  lgl <- matrix(c(TRUE, FALSE, NA, TRUE), 2, dimnames = list(c("r1", "r2"), c("p", "q")))
  ok <- list(dbl = dbl, int = int, lgl = lgl[, 1, drop = FALSE],
             named_rows = `rownames<-`(dbl, c("w", "x", "y", "z")),
             one = matrix(5, 1, 1))
  bad <- list(missing = lgl, nan = `[<-`(dbl, 2, 3, NaN), inf = `[<-`(dbl, 4, 1, -Inf),
              int_na = `[<-`(int, 3, 2, NA), twice = `colnames<-`(dbl, c("a", "b", "a")),
              no_rows = dbl[0, , drop = FALSE], no_cols = dbl[, 0, drop = FALSE])
  for (k in names(ok)) {
    m <- ok[[k]]
    expect_true(Talvo:::plain_matrix(m), label = k)
    expect_identical(Talvo:::matrix_predictors(m), Talvo:::frame_predictors(m), label = k)
    y <- seq_len(nrow(m))
    expect_identical(Talvo:::prepare_single(m, y),
                     Talvo:::prepare_single(Talvo:::as_frame(m, NULL), y), label = k)
  }
  for (k in names(bad)) {
    m <- bad[[k]]
    message_of <- function(f) tryCatch({ f(m); "no error" }, error = conditionMessage)
    expect_identical(message_of(Talvo:::matrix_predictors),
                     message_of(Talvo:::frame_predictors), label = k)
    expect_false(identical(message_of(Talvo:::matrix_predictors), "no error"), label = k)
  }
  # names a data frame would mend keep that way
  for (m in list(`rownames<-`(dbl, c("w", "w", "y", "z")), `colnames<-`(dbl, c("a", "", "c")),
                 `colnames<-`(dbl, c("a", NA, "c"))))
    expect_false(Talvo:::plain_matrix(m))
})

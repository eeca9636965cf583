# Cases drawn per tree (sampsize, replace), the out-of-bag figures they
# leave, and the limit on terminal nodes (maxnodes).

# Cases drawn per tree and data set, from the in-bag counts.
drawn_per_tree <- function(fit) {
  if (fit$kind == "single") return(matrix(colSums(fit$inbag), 1L))
  apply(fit$inbag, c(2L, 3L), sum)
}

test_that("sampsize and replace decide how many cases every tree draws", {
  jd <- interface_joint_data()        # data sets a (40), b (31), c (36)
  n <- c(a = 40L, b = 31L, c = 36L)
  up <- function(v) { v <- ceiling(v); storage.mode(v) <- "integer"; v }
  # arguments, expected cases per tree and data set, drawn without replacement
  cases <- list(
    list(list(replace = FALSE), up(0.632 * n), TRUE),
    list(list(replace = FALSE, sampsize = 0.5), up(0.5 * n), TRUE),
    list(list(replace = FALSE, sampsize = c(b = 10, a = 20, c = 5)), c(a = 20L, b = 10L, c = 5L), TRUE),
    list(list(replace = FALSE, sampsize = c(7, 8, 9)), c(a = 7L, b = 8L, c = 9L), TRUE),
    list(list(replace = FALSE, sampsize = 12), c(a = 12L, b = 12L, c = 12L), TRUE),
    list(list(replace = TRUE, sampsize = c(30, 20, 10)), c(a = 30L, b = 20L, c = 10L), FALSE),
    list(list(), n, FALSE))
  for (cs in cases) {
    fit <- do.call(joint_forest, c(list(jd$x, jd$y, ntree = 6, seed = 3, keep.inbag = TRUE,
                                        importance = TRUE), cs[[1]]))
    expect_identical(fit$sampsize, cs[[2]])
    expect_true(all(drawn_per_tree(fit) == cs[[2]]))
    if (cs[[3]]) expect_identical(max(fit$inbag), 1L)
    expect_true(all(is.finite(fit$mse)))
    expect_true(all(is.finite(importance(fit, type = "permutation"))))
    # the threaded engine copies the same sample rows
    threaded <- do.call(joint_forest, c(list(jd$x, jd$y, ntree = 6, seed = 3, threads = 4,
                                             keep.inbag = TRUE, importance = TRUE), cs[[1]]))
    expect_identical(threaded$forest, fit$forest)
    expect_identical(threaded$inbag, fit$inbag)
  }
  expect_output(print(joint_forest(jd$x, jd$y, ntree = 2, seed = 1, replace = FALSE)),
                "Sampling: without replacement, cases per tree: 26 of 40, 20 of 31, 23 of 36")
  # the single-data-set forest: counts, also above the number of cases
  df <- jd$x$a
  for (cs in list(list(list(), 40L), list(list(sampsize = 0.25), 10L),
                  list(list(sampsize = 75), 75L),
                  list(list(replace = FALSE), 26L))) {
    fit <- do.call(single_forest, c(list(df, jd$y$a, ntree = 5, seed = 2, keep.inbag = TRUE),
                                    cs[[1]]))
    expect_identical(fit$sampsize, cs[[2]])
    expect_true(all(drawn_per_tree(fit) == cs[[2]]))
  }
})

test_that("in-bag counts are counts in single and joint forests", {
  jd <- interface_joint_data()
  single <- single_forest(jd$x$a, jd$y$a, ntree = 8, seed = 5, keep.inbag = TRUE)
  joint <- joint_forest(jd$x, jd$y, ntree = 8, seed = 5, keep.inbag = TRUE)
  for (ib in list(single$inbag, joint$inbag)) {
    expect_true(is.integer(ib))
    expect_gt(max(ib), 1L)      # a bootstrap draws some case twice
  }
  # the counts leave the out-of-bag cases where the flags had them
  expect_identical(single$oob_times, rowSums(single$inbag == 0L))
})

test_that("figures without out-of-bag cases are NA with one warning", {
  jd <- interface_joint_data(sizes = c(a = 20, b = 15))
  expect_warning(
    fit <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1, replace = FALSE,
                        sampsize = c(20, 15), importance = TRUE),
    "no case was out of bag.*out-of-bag error of data sets 'a', 'b' and the permutation importance")
  expect_identical(unname(fit$mse), c(NA_real_, NA_real_))
  expect_true(all(is.na(importance(fit, type = "permutation"))))
  expect_error(plot(fit, type = "permutation"), "permutation importance is NA.*out of bag")
  # only one data set fully drawn: only its figures are lost
  expect_warning(
    part <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1, replace = FALSE,
                         sampsize = c(a = 20, b = 5), importance = TRUE),
    "of data set 'a' and")
  expect_true(is.na(part$mse[["a"]]) && is.finite(part$mse[["b"]]))
  expect_warning(single_forest(jd$x$a, jd$y$a, ntree = 3, seed = 1, replace = FALSE,
                               sampsize = 20), "out-of-bag error could not")
})

test_that("bad sample sizes name the data set", {
  jd <- interface_joint_data()
  cases <- list(
    list(list(sampsize = c(a = 10, b = 40, c = 5)), "'sampsize' for data set 'b' must be a whole number from 1 to 31"),
    list(list(sampsize = c(10, 5)), "'sampsize' has 2 sizes for 3 data sets"),
    list(list(sampsize = c(a = 1, b = 2, z = 3)), "unknown data set\\(s\\) 'z'"),
    list(list(sampsize = c(a = 1, b = 2)), "no size for data set\\(s\\) 'c'"),
    list(list(sampsize = 0), "'sampsize' for data set 'a'"),
    list(list(sampsize = NA), "'sampsize' must be"),
    list(list(sampsize = "half"), "'sampsize' must be"))
  for (cs in cases)
    expect_error(do.call(joint_forest, c(list(jd$x, jd$y, ntree = 2), cs[[1]])), cs[[2]])
  expect_error(single_forest(jd$x$a, jd$y$a, replace = FALSE, sampsize = 41), "'sampsize'")
})

test_that("maxnodes is the largest number of terminal nodes and costs nothing when large", {
  jd <- interface_joint_data(sizes = c(a = 60, b = 50))
  grow <- list(
    single = function(...) single_forest(jd$x$a, jd$y$a, ntree = 6, nodesize = 1, seed = 2, ...),
    joint = function(...) joint_forest(jd$x, jd$y, ntree = 6, nodesize = 1, seed = 2, ...))
  for (kind in names(grow)) for (leaves in c(1L, 2L, 4L, 8L, 13L)) {
    fit <- grow[[kind]](maxnodes = leaves)
    # every tree is binary: terminal nodes = (nodes + 1) / 2
    expect_identical((fit$tree_size + 1L) %/% 2L, rep(leaves, 6L), label = paste(kind, leaves))
  }
  for (kind in names(grow)) {
    free <- grow[[kind]]()
    huge <- grow[[kind]](maxnodes = 1e9)
    expect_identical(huge$node_capacity, free$node_capacity)
    expect_identical(huge$forest, free$forest)
  }
  expect_error(grow$single(maxnodes = 0), "'maxnodes'")
})

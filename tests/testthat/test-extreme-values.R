# Values near the ends of the double range: the midpoint of two finite values
# must stay finite and between them, or every case lands on one side of a
# split that was scored as dividing the node.

xmax <- .Machine$double.xmax

test_that("a split between values near the ends of the double range divides the node", {
  cases <- list(
    list(x = c(-0.95, -0.9, -0.95, -0.9) * xmax, cut_lo = -0.95 * xmax, cut_hi = -0.9 * xmax),
    list(x = c(0.9, 0.95, 0.9, 0.95) * xmax, cut_lo = 0.9 * xmax, cut_hi = 0.95 * xmax))
  y <- c(0, 10, 0, 10)
  for (cs in cases) {
    ord <- order(cs$x)
    single <- hooks_C("hooks_singleSearch", cs$x, 1:4, y, 1L, 4L, 0L, 3L, 0L,
                      0, 0, 0L, 0L, 1L, 20, 4L, 1L, 1)
    expect_equal(single[[8]], 1L)
    expect_gt(single[[10]], cs$cut_lo)
    expect_lt(single[[10]], cs$cut_hi)
    expect_equal(single[[11]], 1L)  # two cases on each side
    expect_setequal(single[[2]][1:2], which(cs$x == cs$cut_lo))

    joint <- hooks_C("hooks_jointSearch", 0L, cs$x, 1:4, y, 1L, 4L, 0L, 3L, 0L,
                     0, 0, 0L, 0L, 1L, 20, 4L, 1L, -2L, 3L, 0L, 1, 1, 1L, 1L, 1L)
    expect_equal(joint[[9]], 1L)
    expect_gt(joint[[11]], cs$cut_lo)
    expect_lt(joint[[11]], cs$cut_hi)
    expect_equal(joint[[12]], 1L)
  }
})

test_that("a single-data-set tree on such values has no empty node", {
  x <- matrix(c(-0.95, -0.9, -0.95, -0.9) * xmax, 1)
  set.seed(1)
  out <- run_single(single_args(x, c(0, 10, 0, 10), nTrees = 1L,
                                withReplacement = 0L, maxNodes = 7L))
  expect_equal(out$treeSize, 3L)
  expect_equal(out$nodeStatus[1:3], c(-3L, -1L, -1L))
  expect_equal(sort(out$nodeMean[2:3]), c(0, 10))
  expect_equal(out$importance, 100)
})

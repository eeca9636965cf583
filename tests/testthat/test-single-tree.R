# The grower of the single-data-set forest, called as native code calls it.

record_fields <- c("leftChild", "rightChild", "splitVar", "splitPoint",
                   "nodeStatus", "nodeMean", "treeSize", "purityGain",
                   "varUsed")

test_that("with at most two node slots the tree is the root alone and draws nothing", {
  x <- rbind(c(3, 1, 4, 1, 5), c(2, 7, 1, 8, 2))
  y <- c(0.1, 0.7, 0.2, 0.9, 0.4)
  for (maxNodes in 1:2) {
    r <- with_uniforms(numeric(), single_tree(x, y, maxNodes = maxNodes,
                                              purityGain = c(0.25, 0.5),
                                              varUsed = c(0L, 3L)))
    expect_identical(attr(r, "draws"), 0L)
    expect_identical(r$treeSize, 1L)
    expect_identical(r$nodeStatus, c(-1L, 0L)[seq_len(maxNodes)])
    expect_identical(r$nodeMean, c(model_mean(y), 0)[seq_len(maxNodes)])
    expect_identical(r$leftChild, rep(-9L, maxNodes))
    expect_identical(r$splitVar, rep(-9L, maxNodes))
    expect_identical(r$splitPoint, rep(-9, maxNodes))
    expect_identical(r$purityGain, c(0.25, 0.5))
    expect_identical(r$varUsed, c(0L, 3L))
  }
})

test_that("node capacity: odd capacities can fill every slot, even ones leave one free", {
  # A balanced tree of seven nodes is available: cut at 2.5, then at 1.5 and 3.5.
  x <- matrix(c(1, 2, 3, 4), 1)
  y <- c(0, 1, 100, 101)
  expected <- rbind(
    # maxNodes, treeSize, searched nodes
    c(3, 3, 1), c(4, 3, 1), c(5, 5, 2), c(6, 5, 2), c(7, 7, 3), c(8, 7, 3),
    c(9, 7, 3))
  for (row in seq_len(nrow(expected))) {
    maxNodes <- expected[row, 1]
    r <- with_uniforms(rep(0.5, 5), single_tree(x, y, maxNodes = maxNodes,
                                                varWeight = 1))
    label <- paste("maxNodes", maxNodes)
    expect_identical(r$treeSize, as.integer(expected[row, 2]), label = label)
    expect_identical(attr(r, "draws"), as.integer(expected[row, 3]), label = label)
    expect_false(any(r$nodeStatus == -2L), label = label)
    ref <- model_single_tree(x, y, maxNodes, 1L, 1L, 1L, 1, model_uniforms(rep(0.5, 5))$next_u,
                             rec = list(leftChild = rep(-9L, maxNodes),
                                        rightChild = rep(-9L, maxNodes),
                                        splitVar = rep(-9L, maxNodes),
                                        splitPoint = rep(-9, maxNodes)))
    expect_identical(r[record_fields], ref[record_fields], label = label)
  }
  # Capacity 5: the root and node 2 are split; node 3, still open when the
  # capacity ran out, becomes a leaf with the mean of its cases.
  r5 <- with_uniforms(rep(0.5, 5), single_tree(x, y, maxNodes = 5L, varWeight = 1))
  expect_identical(r5$nodeStatus, c(-3L, -3L, -1L, -1L, -1L))
  expect_identical(r5$nodeMean, c(model_mean(y), 0.5, 100.5, 0, 1))
  expect_identical(r5$leftChild, c(2L, 4L, -9L, -9L, -9L))
  expect_identical(r5$rightChild, c(3L, 5L, -9L, -9L, -9L))
  expect_identical(r5$splitPoint, c(2.5, 1.5, -9, -9, -9))
  # Capacity 6: the sixth slot holds no node and is cleared.
  r6 <- with_uniforms(rep(0.5, 5), single_tree(x, y, maxNodes = 6L, varWeight = 1))
  expect_identical(r6$nodeStatus[6], 0L)
  expect_identical(r6$nodeMean[6], 0)
  expect_identical(r6$leftChild[6], -9L)
})

test_that("terminalSize: a child of exactly terminalSize cases is a leaf, one more is searched", {
  # The root cuts 2 | 3; the three-case child cuts 1 | 2.
  x <- matrix(c(1, 2, 3, 4, 5), 1)
  y <- c(0, 0, 10, 11, 12)
  cases <- rbind(
    # terminalSize, treeSize, searched nodes, status of nodes 2 and 3
    c(0, 7, 7, -1, -3),
    c(1, 7, 4, -1, -3),
    c(2, 5, 2, -1, -3),
    c(3, 3, 1, -1, -1),
    c(5, 3, 1, -1, -1),
    c(50, 3, 1, -1, -1))
  for (row in seq_len(nrow(cases))) {
    ts <- cases[row, 1]
    r <- with_uniforms(rep(0.5, 10), single_tree(x, y, terminalSize = ts,
                                                 varWeight = 1))
    label <- paste("terminalSize", ts)
    expect_identical(r$treeSize, as.integer(cases[row, 2]), label = label)
    expect_identical(attr(r, "draws"), as.integer(cases[row, 3]), label = label)
    expect_identical(r$nodeStatus[2:3], as.integer(cases[row, 4:5]), label = label)
    expect_identical(r$splitPoint[1], 2.5, label = label)
  }
})

test_that("a root cut whose midpoint rounds onto the upper value keeps the last slot on the right", {
  a <- 1 + .Machine$double.eps
  b <- 1 + 2 * .Machine$double.eps
  x <- matrix(c(b, a, a), 1)
  y <- c(10, 0, 0)
  r <- with_uniforms(0.5, single_tree(x, y, maxNodes = 3L, varWeight = 1))
  expect_identical(r$nodeStatus, c(-3L, -1L, -1L))
  expect_identical(r$splitPoint[1], b)
  # The left run is the first two slots (positions 1 and 2), the right run
  # the last one, although its value lies at the threshold.
  expect_identical(r$nodeMean[2:3], c(5, 0))
})

test_that("a sample with every predictor constant leaves the root a leaf after nTry draws", {
  x <- rbind(rep(2, 6), rep(3, 6))
  y <- c(1, 5, 2, 8, 3, 9)
  r <- with_uniforms(c(0.2, 0.7, 0.4), single_tree(x, y, nTry = 3L,
                                                   catCount = c(1L, 4L)))
  expect_identical(attr(r, "draws"), 3L)
  expect_identical(r$treeSize, 1L)
  expect_identical(r$nodeStatus[1:2], c(-1L, 0L))
  expect_identical(r$nodeMean[1], model_mean(y))
})

test_that("the importance table and the used flags are added to, never cleared", {
  d <- mixed_data(nCases = 30, seed = 9)
  u <- seq(0.013, 0.987, length.out = 200)
  pg <- c(1.5, 0, 2.25, 0, 0, 1e-3)
  vu <- c(0L, 4L, 0L, 0L, 7L, 0L)
  r <- with_uniforms(u, single_tree(d$x, d$y, nTry = 2L, catCount = d$catCount,
                                    varWeight = d$varWeight,
                                    purityGain = pg, varUsed = vu))
  fresh <- with_uniforms(u, single_tree(d$x, d$y, nTry = 2L,
                                        catCount = d$catCount,
                                        varWeight = d$varWeight))
  expect_identical(r$splitVar, fresh$splitVar)
  used <- unique(r$splitVar[r$nodeStatus == -3L])
  expect_identical(r$varUsed[used], rep(1L, length(used)))
  expect_identical(r$varUsed[-used], vu[-used])
  # Gains are added node by node onto the table as passed.
  ref <- model_single_tree(d$x, d$y, length(r$nodeStatus), 1L, 2L, d$catCount,
                           d$varWeight, model_uniforms(u)$next_u, purityGain = pg, varUsed = vu)
  expect_identical(r$purityGain, ref$purityGain)
  expect_identical(r$varUsed, ref$varUsed)
  expect_true(all(r$purityGain[used] > pg[used]))
})

test_that("random mixed trees match the plain-R grower bit for bit, uniform for uniform", {
  for (s in 1:30) {
    set.seed(500 + s)
    d <- mixed_data(nCases = sample(8:45, 1), seed = s)
    n <- length(d$y)
    maxNodes <- sample(c(1:7, 2 * n + 1), 1)
    terminalSize <- sample(0:4, 1)
    nTry <- sample(0:8, 1)
    u <- stats::runif(2000)
    r <- with_uniforms(u, single_tree(d$x, d$y, maxNodes = maxNodes,
                                      terminalSize = terminalSize, nTry = nTry,
                                      catCount = d$catCount,
                                      varWeight = d$varWeight))
    src <- model_uniforms(u)
    ref <- model_single_tree(d$x, d$y, maxNodes, terminalSize, nTry, d$catCount,
                             d$varWeight, src$next_u,
                             rec = list(leftChild = rep(-9L, maxNodes),
                                        rightChild = rep(-9L, maxNodes),
                                        splitVar = rep(-9L, maxNodes),
                                        splitPoint = rep(-9, maxNodes)))
    label <- sprintf("seed %d (n %d, maxNodes %d, terminalSize %d, nTry %d)",
                     s, n, maxNodes, terminalSize, nTry)
    expect_identical(r[record_fields], ref[record_fields], label = label)
    expect_identical(attr(r, "draws"), src$used(), label = label)
    expect_lt(attr(r, "draws"), length(u))
    expect_length(tree_problems(r, r$treeSize, nrow(d$x), d$catCount), 0)
  }
})

# Trees are grown directly from working matrices: xs [nVars, nSets,
# sampleCap] and ys [nSets, sampleCap] by sample position. Every record array
# starts filled with -9, so entries the grower must leave alone stay -9.

status_of <- function(out) matrix(out$nodeStatus, out$maxNodes, out$nSets)

test_that("nodes are numbered by split order: root split, node 1 a leaf, node 2 split", {
  xs <- array(c(0, 0, 0, 5, 6, 7, 8), c(1, 1, 7))
  ys <- matrix(c(0, 0, 0, 10, 11, 20, 21), 1)
  out <- with_uniforms(rep(0.5, 10), kovin_tree_C(
    xs, ys, nVars = 1, nSets = 1, setSize = 7L, sampleCap = 7L, maxNodes = 9L,
    terminalSize = 2L))
  expect_identical(out$leftChild, c(2L, -9L, 4L, rep(-9L, 6)))
  expect_identical(out$rightChild, c(3L, -9L, 5L, rep(-9L, 6)))
  expect_identical(out$splitVar, c(1L, -9L, 1L, rep(-9L, 6)))
  expect_identical(out$nodeStatus, c(-3L, -1L, -3L, -1L, -1L, 0L, 0L, 0L, 0L))
  expect_identical(out$splitPoint, c(2.5, -9, 6.5, rep(-9, 6)))
  expect_identical(out$treeSize, 5L)
  expect_identical(out$nodeValue, rep(-9, 9))
  expect_identical(out$varUsed, 1L)
  # three nodes searched (the root, node 1 without a split, node 2)
  expect_identical(attr(out, "draws"), 3L)
  expect_equal(out$purityGain,
               ((62^2 / 4 + 0) - 62^2 / 7) + ((41^2 / 2 + 21^2 / 2) - 62^2 / 4),
               tolerance = 1e-12)
})

test_that("maxNodes 1 or 2 makes the root a leaf in every data set without a search", {
  xs <- array(as.double(1:12), c(2, 2, 3))
  ys <- matrix(c(1, 5, 2, 6, 9, 1), 2)
  for (maxNodes in 1:2) {
    out <- with_uniforms(0.5, kovin_tree_C(
      xs, ys, nVars = 2, nSets = 2, setSize = c(3L, 2L), sampleCap = 3L,
      maxNodes = maxNodes, purityGain = c(1, 2, 3, 4), varUsed = c(0L, 1L)))
    expect_identical(attr(out, "draws"), 0L)
    expect_identical(status_of(out)[1, ], c(-1L, -1L))
    expect_true(all(status_of(out)[-1, ] == 0L))
    expect_identical(out$treeSize, 1L)
    expect_identical(c(out$leftChild, out$rightChild, out$splitVar),
                     rep(-9L, 6 * maxNodes))
    expect_identical(out$splitPoint, rep(-9, 2 * maxNodes))
    expect_identical(out$purityGain, c(1, 2, 3, 4))
    expect_identical(out$varUsed, c(0L, 1L))
  }
})

test_that("terminalSize applies to children only, and a child of exactly that size is a leaf", {
  # the root cuts 3 | 3; each child then splits into pieces of 1 and 2
  xs <- array(as.double(1:6), c(1, 1, 6))
  ys <- matrix(c(0, 1, 3, 10, 11, 13), 1)
  cases <- list(list(ts = 10L, size = 3L, searched = 1L),  # root of 6 <= 10: still split
                list(ts = 3L, size = 3L, searched = 1L),
                list(ts = 2L, size = 7L, searched = 3L),
                list(ts = 1L, size = 11L, searched = 5L))
  for (cs in cases) {
    out <- with_uniforms(rep(0.5, 10), kovin_tree_C(
      xs, ys, 1, 1, 6L, 6L, maxNodes = 13L, terminalSize = cs$ts))
    st <- out$nodeStatus
    info <- paste("terminalSize", cs$ts)
    expect_identical(out$treeSize, cs$size, info = info)
    expect_identical(attr(out, "draws"), cs$searched, info = info)
    expect_identical(st[1], -3L, info = info)
    # every child with at most terminalSize cases is a leaf
    tree <- kovin_tree_record(out)
    cases_at <- joint_route(tree, out$xSample, 1, 6L)
    n <- vapply(cases_at, function(cc) length(cc[[1]]), 0L)
    expect_true(all(st[n > 0 & n <= cs$ts & seq_along(n) > 1] == -1L), info = info)
    expect_identical(joint_searched_nodes(tree, cases_at, cs$ts), cs$searched, info = info)
  }
})

test_that("a node open in some data sets splits only there; a node without a split is a leaf everywhere", {
  # Set 0 splits at the root (5.5) and at node 1 (1.5); node 2 and the
  # children of node 1 hold tied cases and find no split. Set 1 has two
  # cases: both root children are leaves there, so node 1 is split in set 0
  # only and its children do not exist in set 1, until their searches fail.
  xs <- array(0, c(1, 2, 6))
  xs[1, 1, ] <- c(1, 1, 2, 2, 9, 9)
  xs[1, 2, 1:2] <- c(0, 10)
  ys <- rbind(c(0, 0, 5, 5, 20, 20), c(1, 2, 0, 0, 0, 0))
  out <- with_uniforms(rep(0.5, 10), kovin_tree_C(
    xs, ys, nVars = 1, nSets = 2, setSize = c(6L, 2L), sampleCap = 6L,
    maxNodes = 11L, terminalSize = 1L))
  st <- status_of(out)
  expect_identical(st[1:6, 1], c(-3L, -3L, -1L, -1L, -1L, 0L))
  expect_identical(st[1:6, 2], c(-3L, -1L, -1L, -1L, -1L, 0L))
  expect_identical(out$treeSize, 5L)
  expect_identical(attr(out, "draws"), 5L)
  sp <- matrix(out$splitPoint, 2)
  expect_identical(sp[, 1], c(5.5, 5))
  expect_identical(sp[, 2], c(1.5, -9))  # node 1 is not split in set 1
  expect_true(all(sp[, 3:11] == -9))
  expect_identical(out$leftChild[1:3], c(2L, 4L, -9L))
  expect_identical(out$rightChild[1:3], c(3L, 5L, -9L))
  expect_equal(out$purityGain,
               c(((40^2 / 2 + 10^2 / 4) - 50^2 / 6) + ((10^2 / 2 + 0) - 10^2 / 4),
                 (2^2 / 1 + 1^2 / 1) - 3^2 / 2), tolerance = 1e-12)
})

test_that("when the capacity runs out every open node becomes a leaf and later slots stay absent", {
  xs <- array(as.double(c(3, 8, 1, 6, 2, 7, 4, 5)), c(1, 1, 8))
  ys <- matrix(as.double(c(3, 8, 1, 6, 2, 7, 4, 5))^2, 1)
  cases <- list(list(maxNodes = 3L, size = 3L, searched = 1L),
                list(maxNodes = 5L, size = 5L, searched = 2L),
                list(maxNodes = 6L, size = 5L, searched = 2L),
                list(maxNodes = 7L, size = 7L, searched = 3L),
                list(maxNodes = 17L, size = 15L, searched = 7L))
  for (cs in cases) {
    out <- with_uniforms(rep(0.5, 20), kovin_tree_C(
      xs, ys, 1, 1, 8L, 8L, maxNodes = cs$maxNodes, terminalSize = 1L))
    info <- paste("maxNodes", cs$maxNodes)
    expect_identical(out$treeSize, cs$size, info = info)
    expect_identical(attr(out, "draws"), cs$searched, info = info)
    st <- out$nodeStatus
    expect_identical(sum(st == -3L), cs$searched, info = info)
    expect_true(all(st[seq_len(cs$size)] %in% c(-3L, -1L)), info = info)
    expect_true(all(st[-seq_len(cs$size)] == 0L), info = info)
    tree <- kovin_tree_record(out)
    expect_joint_tree_well_formed(tree, 1L, info = info)
    expect_identical(joint_searched_nodes(tree, joint_route(tree, xs, 1, 8L), 1L),
                     cs$searched, info = info)
  }
})

test_that("purityGain and varUsed accumulate over trees and are never cleared", {
  d <- joint_data(nVars = 3, nSets = 2, nCases = 10, seed = 4)
  grow <- function(gain, used) kovin_tree_C(
    d$x, d$y, 3, 2, c(10L, 10L), 10L, maxNodes = 21L, nTry = 2L,
    purityGain = gain, varUsed = used)
  set.seed(1)
  first <- grow(numeric(6), integer(3))
  set.seed(1)
  again <- grow(first$purityGain, c(0L, 0L, 1L))
  expect_identical(again$varUsed, pmax(first$varUsed, c(0L, 0L, 1L)))
  expect_true(all(again$purityGain >= first$purityGain))
  expect_gt(sum(again$purityGain), sum(first$purityGain))
  prefilled <- c(0.5, -1, 2, 3, 1e-3, 7)
  set.seed(1)
  shifted <- grow(prefilled, integer(3))
  set.seed(1)
  model <- kovin_tree_ref(d$x, d$y, 3, 2, c(10L, 10L), 10L, maxNodes = 21L,
                          nTry = 2L, purityGain = prefilled)
  expect_identical(shifted$purityGain, model$purityGain)
})

test_that("random trees equal the R model bit for bit and are well formed", {
  set.seed(21)
  for (i in 1:60) {
    nVars <- sample(1:4, 1); nSets <- sample(1:3, 1); cap <- sample(2:14, 1)
    setSize <- sample(1:cap, nSets, replace = TRUE)
    digits <- sample(c(0, 1, 4), 1)
    xs <- round(stats::rnorm(nVars * nSets * cap), digits)
    ys <- round(stats::rnorm(nSets * cap) + 2 * xs[seq(1, by = nVars, length.out = nSets * cap)],
                sample(c(0, 6), 1))
    maxNodes <- sample(c(1:6, 2 * cap + 1), 1)
    ts <- sample(1:3, 1)
    nTry <- sample(1:nVars, 1)
    w <- sample(c(0, 0.5, 1, 2), nSets, replace = TRUE)
    seed <- sample.int(1e6, 1)
    set.seed(seed)
    out <- kovin_tree_C(xs, ys, nVars, nSets, setSize, cap, maxNodes, ts, nTry, w)
    after <- .Random.seed
    set.seed(seed)
    model <- kovin_tree_ref(xs, ys, nVars, nSets, setSize, cap, maxNodes, ts, nTry, w)
    info <- paste("tree", i)
    expect_identical(after, .Random.seed, info = info)
    for (nm in c("leftChild", "rightChild", "splitPoint", "nodeStatus", "splitVar"))
      expect_identical(out[[nm]], model$rec[[nm]], info = paste(info, nm))
    expect_identical(out$treeSize, model$treeSize, info = info)
    expect_identical(out$purityGain, model$purityGain, info = info)
    expect_identical(out$varUsed, model$varUsed, info = info)
    expect_identical(out$nodeValue, rep(-9, maxNodes * nSets), info = info)
    tree <- kovin_tree_record(out)
    expect_joint_tree_well_formed(tree, nVars, info = info)
    cases_at <- joint_route(tree, xs, nVars, setSize)
    expect_identical(joint_searched_nodes(tree, cases_at, ts), model$searches, info = info)
    # the routed sample reproduces the model's node counts
    counts <- vapply(seq_len(maxNodes * nSets), function(j) {
      k <- (j - 1) %% maxNodes; s <- (j - 1) %/% maxNodes
      length(cases_at[[k + 1]][[s + 1]])
    }, 0L)
    live <- out$nodeStatus != 0L
    expect_identical(counts[live], model$nodeCount[live], info = info)
  }
})

test_that("every node's search starts without split points of earlier nodes", {
  # Set 1 cuts at 4.5 at the root, then holds four tied cases at node 1,
  # where the only candidate has no cut there: its split point is 0.0, not
  # the root's 4.5, and all four cases lie at or below it (last one right).
  xs <- array(0, c(1, 2, 8))
  xs[1, 1, ] <- 1:8
  xs[1, 2, ] <- c(0, 0, 0, 0, 9, 9, 9, 9)
  ys <- rbind(c(0, 1, 0, 1, 10, 11, 10, 11), c(0, 0, 0, 0, 5, 5, 5, 5))
  out <- kovin_tree_C(xs, ys, nVars = 1, nSets = 2, setSize = c(8L, 8L),
                      sampleCap = 8L, maxNodes = 5L)
  sp <- matrix(out$splitPoint, 2)
  expect_identical(sp[, 1], c(4.5, 4.5))
  expect_identical(sp[2, 2], 0)
  expect_identical(status_of(out)[, 2], c(-3L, -3L, -1L, -1L, -1L))
  expect_identical(out$treeSize, 5L)
})

test_that("a data set with a single case at the root gets an empty left child that is a leaf", {
  xs <- array(0, c(2, 2, 6))
  xs[, 1, ] <- rbind(1:6, c(3, 1, 4, 1, 5, 9))
  xs[, 2, 1] <- c(-4, 8)
  ys <- rbind(c(0, 0, 1, 5, 6, 6), c(3, 0, 0, 0, 0, 0))
  out <- with_uniforms(rep(0.1, 10), kovin_tree_C(
    xs, ys, nVars = 2, nSets = 2, setSize = c(6L, 1L), sampleCap = 6L,
    maxNodes = 7L, terminalSize = 3L))
  st <- status_of(out)
  expect_identical(st[1:3, 2], c(-3L, -1L, -1L))
  expect_identical(st[4:7, 2], rep(0L, 4))
  expect_identical(matrix(out$splitPoint, 2)[2, 1], 0)  # never a cut there
  expect_identical(out$purityGain[c(3, 4)], c(0, 0))
  tree <- kovin_tree_record(out)
  cases <- joint_route(tree, xs, 2, c(6L, 1L))
  expect_length(cases[[2]][[2]], 0L)
  expect_identical(cases[[3]][[2]], 1L)
  expect_joint_tree_well_formed(tree, 2L)
})

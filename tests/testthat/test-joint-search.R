# Nodes are built by hand: x is an array [nVars, nSets, sampleCap] indexed by
# sample position, y a matrix [nSets, sampleCap], caseIndex a matrix
# [nSets, sampleCap] of sample positions per slot.

test_that("four cases valued 1..4 with responses 1,1,3,3 split at 2.5 with gain 4", {
  # The node holds slots 2..5 of a 7-slot sample; position p has value p, and
  # the slots list the positions out of order, so the partition shows.
  x <- array(c(1, 2, 3, 4, 100, 100, 100), c(1, 1, 7))
  y <- matrix(c(1, 1, 3, 3, 50, 50, 50), 1)
  caseIndex <- c(7L, 6L, 3L, 1L, 4L, 2L, 5L)
  r <- with_uniforms(0.5, kovin_search_C(
    x, y, caseIndex, nVars = 1, nSets = 1, sampleCap = 7, nodeStart = 2L,
    nodeEnd = 5L, nodeSum = 8, nodeCount = 4L, nTry = 1L,
    nodeStatus = c(-2L, 0L, 0L)))
  expect_identical(r$splitVar, 1L)
  expect_identical(r$bestGain, 4)
  expect_identical(r$splitPoint, 2.5)
  expect_identical(r$splitEnd, 3L)  # nodeStart + 1
  expect_identical(r$noSplit, 0L)
  # left child first, each child in the order its cases had in the node
  expect_identical(r$caseIndex, c(7L, 6L, 1L, 2L, 3L, 4L, 5L))
  expect_identical(attr(r, "draws"), 1L)
})

test_that("cuts lie between distinct values only, and the lowest of equal gaps wins", {
  cases <- list(
    # gaps 1 and 3 both gain 4/3: the lower one gives the split point
    list(x = c(1, 2, 3, 4), y = c(1, 3, 3, 1), split = 1.5, gain = 4 / 3,
         left = 1L),
    # shuffled ties: a cut between the two 1s would gain most, but cuts are
    # only placed between distinct values; every case at or below 1.5 goes left
    list(x = c(2, 1, 3, 2, 1, 2), y = c(10, 10, 10, 10, 0, 10), split = 1.5,
         gain = (10 * 10 / 2 + 40 * 40 / 4) - 2500 / 6, left = 2L),
    list(x = c(5, 5, 7, 7), y = c(1, 2, 6, 9), split = 6, gain = NA, left = 2L))
  for (cs in cases) {
    n <- length(cs$x)
    r <- kovin_search_root(matrix(cs$x, 1), cs$y)
    expect_identical(r$splitPoint, cs$split)
    if (!is.na(cs$gain)) expect_equal(r$bestGain, cs$gain, tolerance = 1e-14)
    expect_identical(r$splitEnd, cs$left - 1L)
    left <- r$caseIndex[seq_len(cs$left)]
    expect_true(all(cs$x[left] <= cs$split))
    expect_true(all(cs$x[setdiff(seq_len(n), left)] > cs$split))
    expect_identical(left, sort(left))  # order kept
  }
})

test_that("no winner: constant candidates, zero gains or nTry 0 leave everything but splitVar and noSplit", {
  cases <- list(
    list(x = matrix(c(3, 3, 3, 3, 1, 1, 1, 1), 2, byrow = TRUE),
         y = c(1, 5, 2, 8), nTry = 2L, draws = 2L),
    list(x = matrix(c(1, 2, 3, 4, 4, 3, 1, 2), 2, byrow = TRUE),
         y = c(2, 2, 2, 2), nTry = 2L, draws = 2L),
    list(x = matrix(c(1, 2, 3, 4), 1), y = c(1, 1, 3, 3), nTry = 0L, draws = 0L))
  for (cs in cases) {
    r <- with_uniforms(c(0.3, 0.6), kovin_search_root(
      cs$x, cs$y, nTry = cs$nTry, splitVar = 5L, noSplit = 0L,
      bestGain = -7, splitPoint = -7, splitEnd = -7L))
    expect_identical(r$splitVar, -1L)
    expect_identical(r$noSplit, 1L)
    expect_identical(r$caseIndex, 1:4)
    expect_identical(r$bestGain, -7)
    expect_identical(r$splitPoint, -7)
    expect_identical(r$splitEnd, -7L)
    expect_identical(attr(r, "draws"), cs$draws)
  }
  # noSplit is only ever set, never cleared, by the search
  r <- kovin_search_root(matrix(c(1, 2, 3, 4), 1), c(1, 1, 3, 3), noSplit = 5L)
  expect_identical(c(r$splitVar, r$noSplit), c(1L, 5L))
})

test_that("of candidates with equal scores the one drawn first wins", {
  # three identical columns; the script decides which is drawn first
  x <- matrix(rep(c(1, 2, 3, 4), each = 3), 3)
  y <- c(1, 1, 3, 3)
  scripts <- list(list(u = c(0, 0, 0), first = 1L),        # 0, 2, 1
                  list(u = c(0.5, 0.5, 0.5), first = 2L),  # 1, 2, 0
                  list(u = c(0.99, 0.9, 0.1), first = 3L)) # 2, 1, 0
  for (sc in scripts) {
    r <- with_uniforms(sc$u, kovin_search_root(x, y))
    expect_identical(r$splitVar, sc$first)
    expect_identical(attr(r, "draws"), 3L)
  }
})

test_that("a winner without a cut in a data set takes the latest earlier candidate's split point there and is clamped", {
  # Set 0 prefers variable 4 by far; in set 1 variables 1..3 cut at 1.5,
  # 2.5 and 3.5 and variable 4 is constant. The split point of set 1 is the
  # one of the candidate drawn just before variable 4 (0.0 if none), never
  # one drawn after it.
  mk <- function(const) {
    x <- array(0, c(4, 2, 4))
    x[1:3, 1, ] <- matrix(c(1, 2, 2, 1), 3, 4, byrow = TRUE)
    x[4, 1, ] <- c(1, 2, 3, 4)
    x[1:3, 2, ] <- rbind(c(1, 2, 1, 2), c(2, 3, 2, 3), c(3, 4, 3, 4))
    x[4, 2, ] <- const
    x
  }
  y <- rbind(c(0, 0, 10, 10), c(0, 1, 0, 1))
  scripts <- list(list(u = c(0.99, 0.99, 0.99, 0.5), split = 0),    # 4 first
                  list(u = c(0, 0, 0, 0), split = 1.5),           # 1, 4, ...
                  list(u = c(0.3, 0.5, 0, 0), split = 2.5),       # 2, 4, 1, 3
                  list(u = c(0, 0.5, 0.7, 0.3), split = 3.5))     # 1, 2, 3, 4
  for (sc in scripts) {
    for (const in c(10, -10)) {
      r <- with_uniforms(sc$u, kovin_search_C(
        mk(const), y, matrix(1:4, 2, 4, byrow = TRUE), nVars = 4, nSets = 2,
        sampleCap = 4, nodeStart = c(0L, 0L), nodeEnd = c(3L, 3L),
        nodeSum = c(20, 2), nodeCount = c(4L, 4L), nTry = 4L,
        nodeStatus = c(-2L, 0L, 0L, -2L, 0L, 0L)))
      info <- paste(sc$u, collapse = " ")
      expect_identical(r$splitVar, 4L, info = info)
      expect_identical(r$splitPoint, c(2.5, sc$split), info = info)
      expect_identical(r$bestGain, c(100, 0), info = info)
      # all cases above the point: the first slot forms the left child;
      # all at or below it: the last slot forms the right child
      expect_identical(r$splitEnd, c(1L, if (const > sc$split) 0L else 2L),
                       info = info)
      expect_identical(matrix(r$caseIndex, 2)[2, ], 1:4)
    }
  }
})

test_that("a single case in an open data set gets an empty left child", {
  x <- array(c(1, 7, 2, 7, 3, 7, 4, 7), c(1, 2, 4))
  y <- rbind(c(1, 1, 3, 3), c(5, 5, 5, 5))
  caseIndex <- rbind(1:4, c(4L, 3L, 2L, 1L))
  r <- kovin_search_C(x, y, caseIndex, nVars = 1, nSets = 2, sampleCap = 4,
                      nodeStart = c(0L, 2L), nodeEnd = c(3L, 2L),
                      nodeSum = c(8, 5), nodeCount = c(4L, 1L), nTry = 1L,
                      nodeStatus = c(-2L, 0L, -2L, 0L))
  expect_identical(r$splitVar, 1L)
  expect_identical(r$splitEnd, c(1L, 1L))  # nodeStart - 1 in set 1
  expect_identical(r$bestGain, c(4, 0))
  expect_identical(r$splitPoint, c(2.5, 0))
  expect_identical(r$caseIndex, as.integer(caseIndex))
})

test_that("only data sets open at the node are gathered, scored and partitioned", {
  # Set 1 is a leaf at node 2 (though open at node 0) and would make
  # variable 2 win by far with its weight; sets 0 and 2 prefer variable 1.
  x <- array(0, c(2, 3, 4))
  x[1, 1, ] <- c(4, 3, 2, 1); x[2, 1, ] <- c(1, 3, 2, 4)
  x[1, 2, ] <- c(1, 1, 1, 1); x[2, 2, ] <- c(1, 2, 3, 4)
  x[1, 3, ] <- c(2, 1, 4, 3); x[2, 3, ] <- c(1, 2, 1, 2)
  y <- rbind(c(5, 5, 1, 1), c(0, 0, 50, 50), c(1, 1, 3, 3))
  caseIndex <- rbind(1:4, c(3L, 1L, 4L, 2L), 1:4)
  status <- matrix(0L, 4, 3)
  status[1, ] <- -2L
  status[3, ] <- c(-2L, -1L, -2L)
  r <- with_uniforms(c(0.1, 0.1), kovin_search_C(
    x, y, caseIndex, nVars = 2, nSets = 3, sampleCap = 4,
    nodeStart = c(0L, 0L, 0L), nodeEnd = c(3L, 3L, 3L), nodeSum = c(12, 100, 8),
    nodeCount = c(4L, 4L, 4L), nTry = 2L, nodeStatus = status, maxNodes = 4L,
    node = 2L, setWeight = c(1, 1000, 1)))
  expect_identical(r$splitVar, 1L)
  expect_identical(r$bestGain[c(1, 3)], c(16, 4))
  expect_identical(r$splitPoint[c(1, 3)], c(2.5, 2.5))
  expect_identical(r$splitEnd[c(1, 3)], c(1L, 1L))
  expect_identical(c(r$bestGain[2], r$splitPoint[2], r$splitEnd[2]), c(-7, -7, -7))
  ci <- matrix(r$caseIndex, 3)
  expect_identical(ci[2, ], c(3L, 1L, 4L, 2L))
  expect_identical(ci[1, ], c(3L, 4L, 1L, 2L))
  expect_identical(ci[3, ], 1:4)
})

test_that("the score weights each data set's gain by setWeight; weight 0 only stops it choosing", {
  # gains: variable 1 gives 4 (set 0) and 1 (set 1), variable 2 gives 1 and 4
  x <- array(0, c(2, 2, 4))
  # (responses sorted 1,3,3,1: the gaps at 1.5 and 3.5 tie exactly)
  x[1, 1, ] <- c(1, 2, 3, 4); x[2, 1, ] <- c(1, 4, 2, 3)
  x[1, 2, ] <- c(1, 4, 2, 3); x[2, 2, ] <- c(1, 2, 3, 4)
  y <- rbind(c(1, 1, 3, 3), c(1, 1, 3, 3))
  run <- function(w) kovin_search_C(
    x, y, rbind(1:4, 1:4), nVars = 2, nSets = 2, sampleCap = 4,
    nodeStart = c(0L, 0L), nodeEnd = c(3L, 3L), nodeSum = c(8, 8),
    nodeCount = c(4L, 4L), nTry = 2L, nodeStatus = c(-2L, -2L),
    maxNodes = 1L, setWeight = w)
  gains <- c(4, 4 / 3)
  cases <- list(list(w = c(1, 0), win = 1L), list(w = c(0, 1), win = 2L),
                list(w = c(1, 2), win = 2L), list(w = c(2, 1), win = 1L))
  for (cs in cases) {
    r <- run(cs$w)
    expect_identical(r$splitVar, cs$win, info = paste(cs$w))
    # the other data set still gets the winner's gain and partition
    expect_equal(r$bestGain, if (cs$win == 1L) gains else rev(gains),
                 tolerance = 1e-14)
    expect_identical(r$splitPoint, if (cs$win == 1L) c(2.5, 1.5) else c(1.5, 2.5))
  }
})

test_that("the search equals the R model on random nodes, with real and scripted uniforms", {
  set.seed(11)
  for (i in 1:150) {
    nVars <- sample(1:4, 1); nSets <- sample(1:3, 1); cap <- sample(1:9, 1)
    digits <- sample(c(0, 1, 4), 1)
    x <- round(stats::rnorm(nVars * nSets * cap), digits)
    y <- round(stats::rnorm(nSets * cap) + x[seq(1, by = nVars, length.out = nSets * cap)],
               sample(c(0, 6), 1))
    caseIndex <- as.integer(replicate(nSets, sample.int(cap)))
    caseIndex <- as.integer(t(matrix(caseIndex, cap)))
    lo <- sample(0:(cap - 1), nSets, replace = TRUE)
    hi <- pmin(cap - 1L, lo + sample(0:cap, nSets, replace = TRUE))
    maxNodes <- 3L; node <- sample(0:2, 1)
    status <- sample(c(-2L, -2L, -1L, 0L, -3L), maxNodes * nSets, replace = TRUE)
    open <- status[node + (seq_len(nSets) - 1) * maxNodes + 1] == -2L
    count <- as.integer(hi - lo + 1)
    nodeSum <- numeric(nSets)
    for (s in seq_len(nSets) - 1) {
      p <- caseIndex[s + (lo[s + 1]:hi[s + 1]) * nSets + 1]
      nodeSum[s + 1] <- count[s + 1] * model_mean(y[s + (p - 1) * nSets + 1])
    }
    w <- sample(c(0, 0.5, 1, 3), nSets, replace = TRUE)
    nTry <- sample(0:nVars, 1)
    u <- stats::runif(nTry)
    scripted <- sample(c(TRUE, FALSE), 1)
    seed <- sample.int(1e6, 1)
    call_native <- function() kovin_search_C(
      x, y, caseIndex, nVars, nSets, cap, lo, hi, nodeSum, count, nTry, status,
      maxNodes, node, w)
    if (scripted) {
      r <- with_uniforms(u, call_native())
      m <- model_joint_search(model_joint("Kovin", nVars, nSets, nTry, w), x, y,
                              caseIndex, lo, hi, nodeSum, count, open,
                              model_uniforms(u)$next_u, rep(-7, nSets),
                              rep(-7, nSets), rep(-7L, nSets))
      expect_identical(attr(r, "draws"), as.integer(nTry))
    } else {
      set.seed(seed); r <- call_native(); after <- .Random.seed
      set.seed(seed)
      m <- model_joint_search(model_joint("Kovin", nVars, nSets, nTry, w), x, y,
                              caseIndex, lo, hi, nodeSum, count, open,
                              model_uniforms()$next_u, rep(-7, nSets),
                              rep(-7, nSets), rep(-7L, nSets))
      expect_identical(after, .Random.seed)
    }
    info <- paste("node", i)
    expect_identical(r$splitVar, m$splitVar, info = info)
    expect_identical(r$noSplit, m$noSplit, info = info)
    expect_identical(r$caseIndex, m$caseIndex, info = info)
    expect_identical(r$bestGain, m$bestGain, info = info)
    expect_identical(r$splitPoint, m$splitPoint, info = info)
    expect_identical(r$splitEnd, m$splitEnd, info = info)
  }
})

# The grouped joint search, grower and forest: the last data set reads, per
# case and per examination, one member column of the variable's group.

# Rows of rowWidth distinct values per case; integer responses.
grouped_data <- function(nVars, nSets, nGroupCols, nCases, seed) {
  set.seed(seed)
  width <- nVars * (nSets - 1) + nGroupCols
  list(x = matrix(sample(width * nCases) / 4, width, nCases),
       y = matrix(sample(0:6, nSets * nCases, TRUE), nSets, nCases),
       width = width)
}

random_groups <- function(nVars, nGroupCols) {
  size <- sample(1:min(3, nGroupCols), nVars, TRUE)
  start <- vapply(size, function(s) sample(1:(nGroupCols - s + 1), 1), 1L)
  list(size = as.integer(size), start = as.integer(start))
}

test_that("worked example, rowWidth 8: which member column each case reads", {
  # nVars 3, nSets 2, nGroupCols 5; variable 1's group is member columns 3
  # and 4. Every element of the working matrix holds the square of its own
  # index, so a split point (the midpoint of the two values of a two-case
  # node) tells exactly which elements were read.
  x <- (0:31)^2
  f <- root_fixture(x, c(0, 0, 9, 9, 9, 9, 2, 2), 3L, 2L, c(2L, 2L), sampleCap = 4L)
  # Slot 0 holds sample position 4, slot 1 position 1, in both data sets.
  f$caseIndex <- c(4L, 4L, 1L, 1L)
  f$nodeSum <- c(2, 2)
  groups <- list(groupSize = c(1L, 2L, 1L), groupStart = c(1L, 3L, 5L))
  run <- function(member_u) {
    # 0.5 draws variable 1 from 0, 1, 2; then one uniform per slot of the
    # last data set, in slot order.
    u <- c(0.5, member_u)
    r <- with_uniforms(u, do.call(native_search, c(list(2, f, 1L), groups,
                                                   list(nGroupCols = 5L))))
    expect_equal(attr(r, "draws"), 3)
    r
  }
  r <- run(c(0.7, 0.2))
  expect_equal(r$splitVar, 2L)
  # Data set 0 reads element 24 + 0 + 1 = 25 for position 4 and 1 for
  # position 1. The last data set reads element 24 + 3 + 3 = 30 (member
  # column 4, u = 0.7) for position 4 and 0 + 3 + 2 = 5 (member column 3,
  # u = 0.2) for position 1.
  expect_equal(r$splitPoint, c((1 + 25^2) / 2, (5^2 + 30^2) / 2))
  # Position 1 has the smaller value in both data sets and goes left.
  expect_equal(r$caseIndex, c(1L, 1L, 4L, 4L))
  expect_equal(r$splitEnd, c(0L, 0L))
  # u = 0.2 for position 4 reads member column 3, element 29; u = 0.7 for
  # position 1 reads member column 4, element 6.
  expect_equal(run(c(0.2, 0.7))$splitPoint[2], (6^2 + 29^2) / 2)
  expect_equal(run(c(0.7, 0.7))$splitPoint[2], (6^2 + 30^2) / 2)
  expect_equal(run(c(0.2, 0.2))$splitPoint[2], (5^2 + 29^2) / 2)
})

test_that("worked example, rowWidth 8: the driver copies each data set's part of the drawn row", {
  # Three cases; rows of 8 values, element i holding i^2. The shared
  # uniforms 0.9, 0.1, 0.5 draw cases 2, 0, 1 for positions 0, 1, 2 of both
  # data sets; 0.5 then draws variable 1 at the root, and the last data set
  # draws member columns 3, 4, 3 (u = 0.2, 0.7, 0.2) for positions 0, 1, 2.
  x <- matrix((0:23)^2, 8, 3)
  y <- matrix(c(0, 0,  10, 0,  10, 10), 2, 3)
  args <- joint_args(x, y, 3L, 2L, maxNodes = 3L, nTrees = 1L, nTry = 1L,
                     dims = c(3L, 3L, 5L))
  u <- c(0.9, 0.1, 0.5, 0.5, 0.2, 0.7, 0.2)
  out <- with_uniforms(u, run_joint(args, "Begolm", list(groupSize = c(1L, 2L, 1L),
                                                         groupStart = c(1L, 3L, 5L))))
  expect_equal(attr(out, "draws"), 7)
  expect_equal(out$inBag, c(1L, 1L, 1L))
  expect_equal(out$splitVar[1], 2L)
  # Data set 0 reads xData[c*8 + 1]: 17^2, 1^2, 9^2 for cases 2, 0, 1;
  # responses 10, 0, 10: the cut lies between 1 and 81.
  # The last data set reads xData[16 + 3 + 2] = 21^2 for case 2 (position 0,
  # copied from xData[19 .. 23] into the first row), xData[0 + 3 + 3] = 6^2
  # for case 0 and xData[8 + 3 + 2] = 13^2 for case 1; responses 10, 0, 0:
  # the cut lies between 169 and 441.
  expect_equal(out$splitPoint[1:2], c((1 + 81) / 2, (169 + 441) / 2))
  expect_equal(out$treeSize, 3L)
})

test_that("the grouped search agrees with the model, with exact member draws", {
  set.seed(41)
  for (i in 1:80) {
    nVars <- sample(1:4, 1)
    nSets <- sample(1:3, 1)
    nGroupCols <- sample(1:6, 1)
    groups <- random_groups(nVars, nGroupCols)
    # Overlapping and shared groups in some cases, by construction.
    if (i %% 4 == 0 && nVars >= 2) {
      groups$start[2] <- groups$start[1]
      groups$size[2] <- groups$size[1]
    }
    width <- nVars * (nSets - 1) + nGroupCols
    sizes <- sample(1:8, nSets, TRUE)
    cap <- max(sizes) + sample(0:1, 1)
    x <- round(stats::runif(width * cap), 2)
    y <- sample(0:4, nSets * cap, TRUE)
    status <- sample(c(-2L, -2L, -1L, 0L), nSets, TRUE)
    if (!any(status == -2L)) status[sample(nSets, 1)] <- -2L
    f <- root_fixture(x, y, nVars, nSets, sizes, cap, status,
                      sample(c(0, 1, 2), nSets, TRUE))
    nTry <- sample(1:nVars, 1)
    u <- stats::runif(nTry * (1 + cap))
    nat <- with_uniforms(u, native_search(2, f, nTry, groupSize = groups$size,
                                          groupStart = groups$start,
                                          nGroupCols = nGroupCols))
    ref <- reference_search(2, f, nTry, u, groupSize = groups$size,
                            groupStart = groups$start, nGroupCols = nGroupCols)
    label <- paste("case", i)
    # One draw per candidate, plus one per case of the last data set when
    # it is open at the node.
    last_open <- status[nSets] == -2L
    expect_equal(attr(nat, "draws"), nTry * (1 + if (last_open) sizes[nSets] else 0),
                 info = label)
    expect_equal(ref$draws, attr(nat, "draws"), info = label)
    expect_equal(search_outputs(nat, f$open), search_outputs(ref, f$open), info = label)
  }
})

test_that("the grouped search agrees with the model on nodes of any size, slots in any order", {
  # The search draws a node's member uniforms in slot order and reads each
  # value some slots later: nodes smaller than, as large as and larger than
  # that distance, starting at a slot other than the first, their slots
  # holding the sample positions in shuffled order, and bootstrap copies
  # (positions with the same row and response) that draw their members
  # independently.
  set.seed(47)
  nVars <- 3L
  nSets <- 2L
  nGroupCols <- 6L
  groups <- list(size = c(2L, 3L, 1L), start = c(1L, 3L, 6L))
  width <- nVars * (nSets - 1) + nGroupCols
  for (size in c(1:3, 15:18, 31:34, 70L)) {
    cap <- size + 3L
    x <- matrix(round(stats::runif(width * cap), 3), width)
    y <- matrix(sample(0:4, nSets * cap, TRUE), nSets)
    copies <- sample.int(cap, cap %/% 3)
    originals <- sample.int(cap, length(copies), replace = TRUE)
    x[, copies] <- x[, originals]
    y[, copies] <- y[, originals]
    f <- root_fixture(x, y, nVars, nSets, c(cap, cap), cap)
    lo <- 2L
    slots <- lo + seq_len(size) - 1L
    ci <- matrix(f$caseIndex, nSets)
    for (s in seq_len(nSets)) ci[s, ] <- sample.int(cap)
    f$caseIndex <- as.integer(ci)
    f$nodeStart <- rep(lo, nSets)
    f$nodeEnd <- rep(lo + size - 1L, nSets)
    f$nodeCount <- rep(size, nSets)
    f$nodeSum <- vapply(seq_len(nSets), function(s)
      size * model_mean(y[s, ci[s, slots + 1L]]), 0)
    u <- stats::runif(3 * (1 + cap))
    nat <- with_uniforms(u, native_search(2, f, 3L, groupSize = groups$size,
                                          groupStart = groups$start,
                                          nGroupCols = nGroupCols))
    ref <- reference_search(2, f, 3L, u, groupSize = groups$size,
                            groupStart = groups$start, nGroupCols = nGroupCols)
    expect_equal(attr(nat, "draws"), 3 * (1 + size), info = size)
    expect_equal(search_outputs(nat, f$open), search_outputs(ref, f$open), info = size)
  }
})

test_that("one data set: rows hold only member columns, and one-member groups still draw", {
  # nVars 2, nGroupCols 3: variable 0 owns member columns 1 .. 3, variable 1
  # member column 2 alone.
  x <- c(0, 5, 0,   1, 6, 1,   2, 7, 2,   9, 8, 9)
  f <- root_fixture(x, c(0, 0, 0, 4), 2L, 1L, 4L)
  grp <- list(groupSize = c(3L, 1L), groupStart = c(1L, 2L), nGroupCols = 3L)
  search <- function(u, nTry = 1L)
    with_uniforms(u, do.call(native_search, c(list(2, f, nTry), grp)))
  # Variable 1 (u = 0.9): member column 2 whatever the member uniforms.
  for (m in list(c(0.1, 0.1, 0.1, 0.1), c(0.9, 0.5, 0.01, 0.6))) {
    r <- search(c(0.9, m))
    expect_equal(attr(r, "draws"), 5)
    expect_equal(c(r$splitVar, r$splitPoint), c(2, 7.5))
  }
  # Variable 0 (u = 0.1): member columns 1, 2, 3 for u below 1/3, below
  # 2/3 and above. Position 4 reading column 2 (value 8) against others
  # reading columns 1 or 3 (values 0, 1, 2) cuts at 5.
  expect_equal(search(c(0.1, 0.1, 0.9, 0.1, 0.5))$splitPoint, 5)
  # Position 4 reading column 1 (9) while position 1 reads column 2 (5).
  expect_equal(search(c(0.1, 0.5, 0.1, 0.1, 0.1))$splitPoint, 7)
  # Two candidates: 1 + 4 draws each.
  expect_equal(attr(search(c(0.1, 0.2, 0.2, 0.2, 0.2, 0.1), 2L), "draws"), 10)
})

test_that("a last data set that is a leaf or absent at the node makes no member draws", {
  d <- grouped_data(nVars = 3, nSets = 2, nGroupCols = 4, nCases = 6, seed = 2)
  for (last in c(-1L, 0L)) {
    f <- root_fixture(d$x, d$y, 3L, 2L, c(6L, 6L), status = c(-2L, last))
    for (nTry in 1:3) {
      u <- c(0.9, 0.1, 0.5)[seq_len(nTry)]
      r <- with_uniforms(u, native_search(2, f, nTry, groupSize = c(2L, 1L, 3L),
                                          groupStart = c(1L, 4L, 2L), nGroupCols = 4L))
      expect_equal(attr(r, "draws"), nTry)
      # The last data set's outputs are untouched.
      expect_equal(c(r$bestGain[2], r$splitPoint[2], r$splitEnd[2]), c(-7, -7, -7))
      expect_equal(r$caseIndex[c(2, 4, 6, 8, 10, 12)], 1:6)
      # Data set 0 is split exactly as the joint search splits it with the
      # same uniforms on the same columns.
      plain <- d$x[c(1:3, 1:3), ]
      g <- root_fixture(plain, d$y, 3L, 2L, c(6L, 6L), status = c(-2L, last))
      k <- with_uniforms(u, native_search(0, g, nTry))
      expect_equal(r[c("splitVar", "noSplit")], k[c("splitVar", "noSplit")])
      expect_equal(r$splitPoint[1], k$splitPoint[1])
      expect_equal(r$caseIndex, k$caseIndex)
    }
  }
})

test_that("shared groups read the same member values for the same member uniforms", {
  # Variables 0 and 2 share member columns 2 .. 3; variable 1 uses column 1.
  d <- grouped_data(nVars = 3, nSets = 1, nGroupCols = 3, nCases = 7, seed = 8)
  f <- root_fixture(d$x, d$y, 3L, 1L, 7L)
  grp <- list(groupSize = c(2L, 1L, 2L), groupStart = c(2L, 1L, 2L), nGroupCols = 3L)
  m <- c(0.1, 0.8, 0.4, 0.6, 0.3, 0.9, 0.55)
  one <- function(u_var, member) with_uniforms(c(u_var, member),
                                               do.call(native_search, c(list(2, f, 1L), grp)))
  a <- one(0.1, m)  # variable 0
  b <- one(0.9, m)  # variable 2
  expect_equal(c(a$splitVar, b$splitVar), c(1L, 3L))
  expect_equal(b[c("splitPoint", "bestGain", "caseIndex")], a[c("splitPoint", "bestGain", "caseIndex")])
  # Two candidates over the same group: the second reads fresh members.
  both <- with_uniforms(c(0.1, m, 0.2, rev(m)),
                        do.call(native_search, c(list(2, f, 2L), grp)))
  ref <- reference_search(2, f, 2L, c(0.1, m, 0.2, rev(m)), groupSize = grp$groupSize,
                          groupStart = grp$groupStart, nGroupCols = 3L)
  expect_equal(ref$examined, c(0L, 2L))
  expect_equal(search_outputs(both, TRUE), search_outputs(ref, TRUE))
})

test_that("the same layout as the joint forest: member draws only shift the stream", {
  # groupSize 1 and groupStart v + 1: every case reads the variable's own
  # column, but each candidate is followed by one uniform per case of the
  # last data set. At node level the result is the joint search's with the
  # candidate uniforms taken from the positions the grouped search uses.
  d <- weighted_data(nVars = 4, nSets = 2, nCases = 9, seed = 12)
  f <- root_fixture(d$x, d$y, 4L, 2L, c(9L, 7L))
  same <- list(groupSize = rep(1L, 4), groupStart = 1:4, nGroupCols = 4L)
  set.seed(2)
  for (i in 1:10) {
    nTry <- sample(1:4, 1)
    cand <- stats::runif(nTry)
    u <- as.vector(rbind(cand, matrix(stats::runif(7 * nTry), 7)))
    g <- with_uniforms(u, do.call(native_search, c(list(2, f, nTry), same)))
    k <- with_uniforms(cand, native_search(0, f, nTry))
    expect_equal(attr(g, "draws"), nTry * 8)
    attr(g, "draws") <- attr(k, "draws") <- NULL
    expect_identical(g, k)
  }

  # Whole forests from the same seed.
  d <- weighted_data(nVars = 4, nSets = 2, nCases = 16, seed = 13)
  args <- joint_args(d$x, d$y, 4L, 2L, nTry = 1L, nTrees = 3L,
                     dims = c(16L, 4L, 4L))
  for (seed in 1:5) {
    set.seed(seed)
    kovin <- run_joint(args, "Kovin")
    kovin_state <- .Random.seed
    set.seed(seed)
    grouped <- run_joint(args, "Begolm", same[1:2])
    # Same bootstrap and the same first candidate: the first tree's root is
    # split identically (one candidate, and the same values it reads).
    expect_identical(grouped$inBag[1:16], kovin$inBag[1:16])
    expect_identical(grouped$splitVar[1], kovin$splitVar[1])
    expect_identical(grouped$splitPoint[1:2], kovin$splitPoint[1:2])
    # Later draws differ, and so do the trees.
    expect_false(identical(.Random.seed, kovin_state))
    expect_false(identical(grouped$splitVar, kovin$splitVar))
  }
  kovin_draws <- count_draws(run_joint(args, "Kovin"))
  grouped_draws <- count_draws(run_joint(args, "Begolm", same[1:2]))
  expect_gt(grouped_draws, kovin_draws)
})

test_that("the grouped forest agrees with the model, including the number of draws", {
  set.seed(51)
  configs <- list(
    list(nVars = 3, nSets = 2, nGroupCols = 5, rep = 1L, sizes = c(14L, 14L), nTry = 2L),
    list(nVars = 3, nSets = 2, nGroupCols = 5, rep = 0L, sizes = c(14L, 5L), nTry = 3L),
    list(nVars = 2, nSets = 1, nGroupCols = 4, rep = 1L, sizes = 12L, nTry = 2L),
    list(nVars = 3, nSets = 3, nGroupCols = 2, rep = 1L, sizes = c(9L, 14L, 4L), nTry = 1L),
    list(nVars = 4, nSets = 2, nGroupCols = 3, rep = 0L, sizes = c(6L, 14L), nTry = 4L))
  for (cfg in configs) {
    groups <- random_groups(cfg$nVars, cfg$nGroupCols)
    d <- grouped_data(cfg$nVars, cfg$nSets, cfg$nGroupCols, 14L, seed = cfg$nTry)
    args <- joint_args(d$x, d$y, cfg$nVars, cfg$nSets, nCases = 14L,
                       setSize = cfg$sizes, nTry = cfg$nTry, nTrees = 3L,
                       withReplacement = cfg$rep, terminalSize = 2L,
                       dims = c(14L, cfg$nVars, cfg$nGroupCols))
    extra <- list(groupSize = groups$size, groupStart = groups$start)
    draws <- count_draws(out <- run_joint(args, "Begolm", extra))
    unif <- model_uniforms(seed = 20261222)
    ref <- model_joint_forest(args, "Begolm", extra, unif$next_u)
    expect_equal(forest_outputs(out), forest_outputs(ref), info = deparse(cfg))
    expect_equal(draws, unif$used(), info = deparse(cfg))
    # The group vectors are not written.
    expect_identical(out$groupSize, groups$size)
    expect_identical(out$groupStart, groups$start)
  }
})

test_that("the grouped grower agrees with the model on a single tree", {
  d <- grouped_data(nVars = 3, nSets = 2, nGroupCols = 4, nCases = 12, seed = 3)
  grp <- list(groupSize = c(2L, 1L, 4L), groupStart = c(3L, 1L, 1L))
  for (seed in 1:3) {
    set.seed(seed)
    nat <- native_tree(2, d$x, d$y, 3L, 2L, c(12L, 8L), 12L, 25L, 1L, 2L,
                       groupSize = grp$groupSize, groupStart = grp$groupStart,
                       nGroupCols = 4L)
    unif <- model_uniforms(seed = seed)
    ref <- tree_outputs(model_joint_tree(
      model_joint("Begolm", 3L, 2L, 2L, groupSize = grp$groupSize,
                  groupStart = grp$groupStart, nGroupCols = 4L),
      d$x, d$y, c(12L, 8L), 12L, 25L, 1L, unif$next_u))
    expect_equal(nat, ref, info = seed)
  }
})

test_that("the last data set is partitioned by the member values drawn for the winner", {
  # One data set, member columns 1 .. 3. Variable 0's group is columns 1 and
  # 2, which order the four positions in opposite directions; variable 1
  # reads column 3, constant. The winner, variable 0, is examined first
  # with every position on column 1; variable 1 follows with fresh draws.
  x <- c(1, 4, 0,   2, 3, 0,   3, 2, 0,   4, 1, 0)
  f <- root_fixture(x, c(0, 0, 10, 10), 2L, 1L, 4L)
  grp <- list(groupSize = c(2L, 1L), groupStart = c(1L, 3L), nGroupCols = 3L)
  u <- c(0.1, 0.1, 0.1, 0.1, 0.1,   0.5, 0.9, 0.9, 0.9, 0.9)
  r <- with_uniforms(u, do.call(native_search, c(list(2, f, 2L), grp)))
  expect_equal(attr(r, "draws"), 10)
  expect_equal(r[c("splitVar", "splitPoint", "splitEnd", "caseIndex")],
               list(splitVar = 1L, splitPoint = 2.5, splitEnd = 1L, caseIndex = 1:4))
  # With every position on column 2 the same cut sends positions 3 and 4 left.
  u[2:5] <- 0.9
  r <- with_uniforms(u, do.call(native_search, c(list(2, f, 2L), grp)))
  expect_equal(r[c("splitVar", "splitPoint", "caseIndex")],
               list(splitVar = 1L, splitPoint = 2.5, caseIndex = c(3L, 4L, 1L, 2L)))
})

test_that("weighted and grouped forests leave what they do not compute as passed", {
  d <- weighted_data(nVars = 3, nSets = 2, nCases = 10, seed = 14)
  args <- joint_args(d$x, d$y, 3L, 2L, nTry = 2L, nTrees = 2L, fill = 5,
                     dims = c(10L, 3L, 3L))
  for (m in c("Talvo", "Begolm")) {
    extra <- if (m == "Talvo") list(varWeight = c(0.2, 0.3, 0.5))
             else list(groupSize = rep(1L, 3), groupStart = 1:3)
    set.seed(1)
    out <- run_joint(args, m, extra)
    expect_equal(out$nodeValue, args$nodeValue, info = m)
    expect_equal(out$casePrediction, rep(0, 20), info = m)
    expect_equal(out$oobCount, rep(0L, 10), info = m)
    # Nodes that are not split keep the passed split variable and children.
    # Per tree a slice of nSets * maxNodes; node k's entry is element k.
    mn <- args$maxNodes
    st <- array(out$nodeStatus, c(mn, 2, 2))
    for (t in 1:2) {
      unsplit <- which(apply(st[, , t] != -3L, 1, all))
      at <- (t - 1) * 2 * mn + unsplit
      expect_true(all(out$splitVar[at] == 5L), info = m)
      expect_true(all(out$leftChild[at] == 5L), info = m)
      expect_true(all(out$splitVar[(t - 1) * 2 * mn + setdiff(1:mn, unsplit)] %in% 1:3))
    }
  }
})

test_that("two copies of the same case draw their member columns independently", {
  # Positions 1 and 2 are copies of one case (member values 0 and 10) with
  # different responses, as a bootstrap with repeats produces them.
  x <- c(0, 10,   0, 10)
  f <- root_fixture(x, c(1, 3), 1L, 1L, 2L)
  grp <- list(groupSize = 2L, groupStart = 1L, nGroupCols = 2L)
  search <- function(u) with_uniforms(u, do.call(native_search, c(list(2, f, 1L), grp)))
  r <- search(c(0.5, 0.2, 0.7))
  expect_equal(c(r$splitVar, r$splitPoint, r$bestGain), c(1, 5, 2))
  expect_equal(r$caseIndex, 1:2)
  r <- search(c(0.5, 0.7, 0.2))
  expect_equal(c(r$splitVar, r$splitPoint), c(1, 5))
  expect_equal(r$caseIndex, 2:1)
  # Both on the same member: no cut.
  expect_true(search(c(0.5, 0.7, 0.7))$noSplit)
})

# The weighted joint search, grower and forest, against the R model and
# against the joint forest.

test_that("the weighted joint search agrees with the model, draw for draw", {
  set.seed(31)
  for (i in 1:60) {
    nVars <- sample(2:5, 1)
    nSets <- sample(1:3, 1)
    sizes <- sample(2:9, nSets, TRUE)
    cap <- max(sizes) + sample(0:2, 1)
    x <- round(stats::runif(nVars * nSets * cap), 2)
    y <- sample(0:4, nSets * cap, TRUE)
    status <- sample(c(-2L, -2L, -1L, 0L), nSets, TRUE)
    if (!any(status == -2L)) status[1] <- -2L
    setWeight <- sample(c(0, 0.5, 1, 2), nSets, TRUE)
    f <- root_fixture(x, y, nVars, nSets, sizes, cap, status, setWeight)
    w <- stats::runif(nVars) * stats::rbinom(nVars, 1, 0.8)
    if (sum(w) == 0) w[nVars] <- 1
    w <- w / sum(w)
    nTry <- sample(1:(nVars + 2), 1)
    u <- stats::runif(nTry)
    nat <- with_uniforms(u, native_search(1, f, nTry, w))
    ref <- reference_search(1, f, nTry, u, w)
    label <- paste("case", i)
    expect_equal(attr(nat, "draws"), nTry, info = label)
    expect_equal(search_outputs(nat, f$open), search_outputs(ref, f$open), info = label)
    # Data sets that are not open keep what the caller passed.
    if (any(!f$open)) {
      expect_equal(nat$splitPoint[!f$open], rep(-7, sum(!f$open)), info = label)
      expect_equal(nat$bestGain[!f$open], rep(-7, sum(!f$open)), info = label)
    }
  }
})

test_that("one data set, four cases: split point 2.5 and gain 4 through the weighted search", {
  f <- root_fixture(cbind(c(1, 9), c(2, 9), c(3, 9), c(4, 9)), c(1, 1, 3, 3), 2L, 1L, 4L)
  # Variable 1 is constant, so either order of draws gives the same split.
  for (u in list(c(0.2, 0.9), c(0.9, 0.2))) {
    r <- with_uniforms(u, native_search(1, f, 2, c(0.5, 0.5)))
    expect_equal(r[c("splitVar", "bestGain", "splitPoint", "splitEnd", "noSplit")],
                 list(splitVar = 1L, bestGain = 4, splitPoint = 2.5, splitEnd = 1L,
                      noSplit = FALSE))
  }
})

test_that("the weighted grower agrees with the model on whole trees", {
  for (seed in 1:8) {
    d <- weighted_data(nVars = 4, nSets = 2, nCases = 14, seed = seed)
    set.seed(100 + seed)
    sizes <- c(14L, sample(5:14, 1))
    # The last two runs use weights that fall short of 1, so that first
    # draws miss in many nodes: each node must start its draws afresh.
    w <- if (seed <= 6) c(0.4, 0.1, 0.3, 0.2) else c(0.1, 0.3, 0.15, 0.05)
    nTry <- c(1L, 2L, 4L, 6L, 2L, 3L, 1L, 2L)[seed]
    args <- list(d$x, d$y, 4L, 2L, sizes, 14L, 2L * 14L + 1L, 1L + (seed %% 2), nTry)
    set.seed(seed)
    nat <- do.call(native_tree, c(list(1), args, list(varWeight = w)))
    unif <- model_uniforms(seed = seed)
    ref <- tree_outputs(model_joint_tree(
      model_joint("Talvo", 4L, 2L, nTry, c(1, 1), varWeight = w), d$x, d$y,
      sizes, 14L, 2L * 14L + 1L, 1L + (seed %% 2), unif$next_u))
    expect_equal(nat, ref, info = paste("seed", seed))
  }
})

test_that("the weighted forest agrees with the model, including the number of draws", {
  d <- weighted_data(nVars = 4, nSets = 2, nCases = 15, seed = 7)
  for (cfg in list(list(rep = 1L, nTry = 2L, sizes = c(15L, 11L)),
                   list(rep = 0L, nTry = 3L, sizes = c(12L, 15L)),
                   list(rep = 1L, nTry = 6L, sizes = c(15L, 15L)))) {
    w <- c(0.1, 0.2, 0.3, 0.4)
    args <- joint_args(d$x, d$y, 4L, 2L, setSize = cfg$sizes, nTrees = 3L,
                       nTry = cfg$nTry, withReplacement = cfg$rep,
                       setWeight = c(1, 0.5))
    draws <- count_draws(out <- run_joint(args, "Talvo", list(varWeight = w)))
    unif <- model_uniforms(seed = 20261222)
    ref <- model_joint_forest(args, "Talvo", list(varWeight = w), unif$next_u)
    expect_equal(forest_outputs(out), forest_outputs(ref), info = deparse(cfg))
    expect_equal(draws, unif$used(), info = deparse(cfg))
    expect_identical(out$varWeight, w)
  }
})

test_that("equal weights and one candidate per node grow the joint forest's trees", {
  # With nTry = 1 every node makes a single draw from a fresh list, and the
  # weighted table of equal weights maps a uniform to the same variable as
  # the uniform draw does.
  for (seed in 1:4) {
    d <- weighted_data(nVars = 4, nSets = 2, nCases = 18, seed = seed)
    args <- joint_args(d$x, d$y, 4L, 2L, nTry = 1L, nTrees = 4L,
                       withReplacement = seed %% 2)
    set.seed(seed)
    kovin <- run_joint(args, "Kovin")
    kovin_state <- .Random.seed
    set.seed(seed)
    talvo <- run_joint(args, "Talvo", list(varWeight = rep(0.25, 4)))
    expect_identical(forest_outputs(talvo), forest_outputs(kovin), info = seed)
    expect_identical(.Random.seed, kovin_state)
  }
})

test_that("equal weights, same seed as the joint forest: same bootstrap and first candidate, then different draws", {
  # Variable 3 carries the signal; two candidates per node.
  d <- weighted_data(nVars = 4, nSets = 2, nCases = 18, seed = 2, signal = 3L)
  args <- joint_args(d$x, d$y, 4L, 2L, nTry = 2L, nTrees = 3L)
  differing <- 0
  for (seed in 1:12) {
    set.seed(seed)
    kovin <- run_joint(args, "Kovin")
    set.seed(seed)
    talvo <- run_joint(args, "Talvo", list(varWeight = rep(0.25, 4)))
    # Same bootstrap of the first tree in every data set.
    expect_identical(talvo$inBag[1:18], kovin$inBag[1:18])
    # The root's draws: the uniforms after the 18 bootstrap uniforms.
    u <- model_uniforms(seed = seed, n = 20)
    for (i in 1:18) u$next_u()
    root_u <- c(u$next_u(), u$next_u())
    k <- model_draws(model_uniform_draw(4), root_u)
    t <- model_draws(model_weighted_draw(rep(0.25, 4)), root_u)
    expect_equal(t[1], k[1], info = seed)
    # Each forest is exactly what the model grows from the same seed.
    for (m in c("Kovin", "Talvo")) {
      ref <- model_joint_forest(args, m,
                                if (m == "Talvo") list(varWeight = rep(0.25, 4)) else list(),
                                model_uniforms(seed = seed)$next_u)
      expect_equal(forest_outputs(if (m == "Kovin") kovin else talvo),
                   forest_outputs(ref), info = paste(m, seed))
    }
    # From the second candidate on the draws differ, and with them the
    # forests: here every seed grows a different forest, and most seeds
    # already split the root of the first tree differently.
    expect_false(identical(talvo$splitVar, kovin$splitVar), info = seed)
    if (talvo$splitVar[1] != kovin$splitVar[1]) {
      differing <- differing + 1
      expect_true(k[2] != t[2], info = seed)
    }
  }
  expect_gt(differing, 3)
})

test_that("all weight on one variable: every split uses it, and what it cannot split stays a leaf", {
  d <- weighted_data(nVars = 3, nSets = 2, nCases = 20, seed = 4)
  # Variable 0 takes two values: one split per tree, then its children are
  # constant in it although the other variables could split them further.
  d$x[1, , ] <- matrix(rep(0:19 %% 2, each = 2), 2)
  d$y <- d$y + 6 * d$x[1, , ]
  args <- joint_args(d$x, d$y, 3L, 2L, nTry = 3L, nTrees = 5L)
  set.seed(9)
  out <- run_joint(args, "Talvo", list(varWeight = c(1, 0, 0)))
  expect_equal(out$treeSize, rep(3L, 5))
  sv <- matrix(out$splitVar, ncol = 5)
  expect_equal(sv[1, ], rep(1L, 5))
  st <- array(out$nodeStatus, c(args$maxNodes, 2, 5))
  expect_true(all(st[1, , ] == -3L))
  expect_true(all(st[2:3, , ] == -1L))
  imp <- matrix(out$importance, 3)
  expect_true(all(imp[1, ] > 0))
  expect_equal(imp[2:3, ], matrix(0, 2, 2))
  # The joint forest on the same data splits much further.
  set.seed(9)
  expect_true(all(run_joint(args, "Kovin")$treeSize > 3))
})

test_that("a variable of weight 0 never splits, even when it carries the signal", {
  d <- weighted_data(nVars = 4, nSets = 2, nCases = 20, seed = 5, signal = 0L)
  args <- joint_args(d$x, d$y, 4L, 2L, nTry = 4L, nTrees = 6L)
  set.seed(3)
  out <- run_joint(args, "Talvo", list(varWeight = c(0, 0.2, 0.3, 0.5)))
  expect_false(any(out$splitVar == 1L))
  expect_equal(matrix(out$importance, 4)[1, ], c(0, 0))
  expect_true(all(matrix(out$importance, 4)[2:4, ] > 0))
  set.seed(3)
  kovin <- run_joint(args, "Kovin")
  expect_true(all(matrix(kovin$importance, 4)[1, ] > 0))
})

test_that("more candidates than variables: every node consumes nTry uniforms", {
  # Without replacement and with distinct values every searched node splits
  # and no created leaf is searched, so the searches are the inner nodes.
  d <- weighted_data(nVars = 3, nSets = 2, nCases = 12, seed = 6)
  d$y[] <- sample(24)
  sizes <- c(12L, 9L)
  w <- c(0.5, 0.3, 0.2)
  for (nTry in c(3L, 5L)) {
    args <- joint_args(d$x, d$y, 3L, 2L, setSize = sizes, nTry = nTry,
                       nTrees = 4L, withReplacement = 0L)
    draws <- count_draws(out <- run_joint(args, "Talvo", list(varWeight = w)))
    searches <- sum((out$treeSize - 1L) / 2L)
    expect_equal(draws, 4L * (12L + sum(sizes)) + nTry * searches, info = nTry)
    unif <- model_uniforms(seed = 20261222)
    ref <- model_joint_forest(args, "Talvo", list(varWeight = w), unif$next_u)
    expect_equal(sum(attr(ref, "searches")), searches)
    expect_equal(forest_outputs(out), forest_outputs(ref), info = nTry)
  }
})

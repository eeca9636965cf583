predict_C <- function(x, nCases, nVars, tree, nodeValue, nSets = tree$nSets,
                      maxNodes = tree$maxNodes, fill = -1) {
  out <- hooks_C("hooks_predictRegTree", as.double(x), as.integer(nCases),
                 as.integer(nVars), as.integer(tree$leftChild),
                 as.integer(tree$rightChild), as.integer(tree$nodeStatus),
                 rep(as.double(fill), max(1, nSets * nCases)),
                 as.double(tree$splitPoint), as.double(nodeValue),
                 as.integer(tree$splitVar), rep(as.integer(fill), max(1, nSets * nCases)),
                 as.integer(nSets), as.integer(maxNodes))
  list(prediction = out[[7]], leafNode = out[[11]])
}

permute_C <- function(varIndex, x, inBag, nVars, setIndex, nSets,
                      nCases = length(inBag)) {
  hooks_C("hooks_permuteOOB", as.integer(varIndex), as.double(x),
          as.integer(inBag), as.integer(nCases), as.integer(nVars),
          as.integer(setIndex), as.integer(nSets))[[2]]
}

test_that("grown trees send every training case to the leaf that holds it", {
  set.seed(61)
  for (i in 1:12) {
    nVars <- sample(1:3, 1); nSets <- sample(1:3, 1); nCases <- sample(5:20, 1)
    x <- array(round(stats::rnorm(nVars * nSets * nCases), 6), c(nVars, nSets, nCases))
    y <- matrix(2 * x[1, , ] + stats::rnorm(nSets * nCases), nSets, nCases)
    setSize <- sample(2:nCases, nSets, replace = TRUE)
    replace <- i %% 2L
    a <- joint_args(x, y, nVars, nSets, nCases = nCases, setSize = setSize,
                    nTrees = 3L, nTry = sample(1:nVars, 1), withReplacement = replace,
                    terminalSize = sample(1:3, 1))
    seed <- sample.int(1e6, 1)
    set.seed(seed)
    out <- run_joint(a)
    set.seed(seed)
    stream <- model_uniforms()
    maxNodes <- a$maxNodes
    for (t in 0:2) {
      bs <- model_joint_bootstrap(out, stream$next_u)
      tree <- joint_tree_slice(out, t)
      cases <- joint_route(tree, bs$xs, nVars, setSize)
      stream$take(out$nTry * joint_searched_nodes(tree, cases, out$terminalSize))
      nodeValue <- numeric(maxNodes * nSets)
      for (s in seq_len(nSets) - 1L)
        nodeValue[s * maxNodes + seq_len(maxNodes)] <- 1000 * s + seq_len(maxNodes) + 0.25
      p <- predict_C(x, nCases, nVars, tree, nodeValue)
      st <- matrix(tree$nodeStatus, maxNodes)
      for (s in seq_len(nSets) - 1L) {
        leaves <- which(st[, s + 1] == -1L)
        holder <- vector("list", nCases)  # leaves holding a copy of each row
        for (k in leaves) for (pos in cases[[k]][[s + 1]]) {
          row <- bs$rows[[s + 1]][pos]
          holder[[row + 1]] <- c(holder[[row + 1]], k)
        }
        got <- p$leafNode[s + nSets * (seq_len(nCases) - 1L) + 1]
        info <- paste("forest", i, "tree", t, "set", s)
        expect_true(all(st[got, s + 1] == -1L), info = info)
        for (row in unique(bs$rows[[s + 1]])) {
          if (replace) expect_true(got[row + 1] %in% holder[[row + 1]], info = info)
          else expect_identical(got[row + 1], holder[[row + 1]], info = info)
        }
        expect_identical(p$prediction[s + nSets * (seq_len(nCases) - 1L) + 1],
                         nodeValue[s * maxNodes + got], info = info)
      }
    }
  }
})

test_that("the walk uses each data set's own statuses and split points; equal goes left, NaN right", {
  # Root splits on variable 2, node 2 on variable 1. Set 0 marks its inner
  # nodes with statuses other than inner (only a leaf stops the walk); set 1
  # has a NaN split point at the root; set 2's root is a leaf.
  maxNodes <- 5L; nSets <- 3L
  tree <- list(leftChild = c(2L, -9L, 4L, -9L, -9L),
               rightChild = c(3L, -9L, 5L, -9L, -9L),
               splitVar = c(2L, -9L, 1L, -9L, -9L),
               nodeStatus = c(-2L, -1L, 0L, -1L, -1L,
                              -3L, -1L, -1L, 0L, 0L,
                              -1L, 0L, 0L, 0L, 0L),
               splitPoint = c(1, NaN, 7, rep(-5, 3), 0, -5, -5, rep(-5, 6)),
               nSets = nSets, maxNodes = maxNodes)
  nodeValue <- c(0.5, 1.5, 2.5, 3.5, 4.5, 10.5, 11.5, 12.5, 13.5, 14.5,
                 20.5, 21.5, 22.5, 23.5, 24.5)
  # case rows: (variable 1, variable 2) for set 0, set 1, set 2
  rows <- list(c(5, 1), c(0, -100), c(9, 9),       # equal to the root's point
               c(0, 1.5), c(0, 1), c(9, 9),        # right, then equal to 0
               c(0.1, 2), c(0, 1), c(9, 9),        # right, then right
               c(0, NaN), c(0, 1), c(9, 9),        # NaN goes right, 0 <= 0 left
               c(-1, -Inf), c(0, 1), c(9, 9),
               c(NaN, Inf), c(0, 1), c(9, 9))
  x <- unlist(rows)
  p <- predict_C(x, 6L, 2L, tree, nodeValue)
  leaf <- matrix(p$leafNode, nSets)
  expect_identical(leaf[1, ], c(2L, 4L, 5L, 4L, 2L, 5L))
  expect_identical(leaf[2, ], rep(3L, 6))  # NaN split point: always right
  expect_identical(leaf[3, ], rep(1L, 6))
  expect_identical(matrix(p$prediction, nSets)[, 2], c(3.5, 12.5, 20.5))
  # nothing is written without cases or without data sets
  none <- predict_C(x, 0L, 2L, tree, nodeValue)
  expect_identical(none, list(prediction = -1, leafNode = -1L))
  none <- predict_C(x, 6L, 2L, tree, nodeValue, nSets = 0L)
  expect_identical(none, list(prediction = -1, leafNode = -1L))
})

test_that("permuteOOB shuffles a, b, c into c, b, a with the scripted draws", {
  # 6 cases, 3 variables, 2 data sets; out-of-bag cases 1, 3 and 4 (any
  # non-zero flag is in the bag)
  x <- seq_len(36) + 0.5
  at <- function(c) 1 + 1 * 1 + 3 + c * 6  # variable 1 of set 1 (0-based)
  a <- x[at(c(1, 3, 4))]
  inBag <- c(1L, 0L, 2L, 0L, 0L, -1L)
  got <- with_uniforms(c(0.1, 0.7, 0.4, 0.9), permute_C(1, x, inBag, 3, 1, 2))
  expect_identical(attr(got, "draws"), 3L)
  expected <- x
  expected[at(c(1, 3, 4))] <- rev(a)
  expect_identical(as.vector(got), expected)
})

test_that("permuteOOB draws once per out-of-bag case and moves only those values", {
  x <- seq_len(24) * 1.25
  cases <- list(list(inBag = c(1L, 1L, 3L, 1L), draws = 0L),
                list(inBag = c(1L, 0L, 1L, 1L), draws = 1L),
                list(inBag = integer(0), draws = 0L))
  for (cs in cases) {
    got <- with_uniforms(c(0.3, 0.3), permute_C(2, x, cs$inBag, 3, 0, 2))
    expect_identical(attr(got, "draws"), cs$draws)
    expect_identical(as.vector(got), x)
  }
  # on R's generator: n draws, a permutation of the out-of-bag values only
  set.seed(71)
  for (i in 1:10) {
    nVars <- sample(1:3, 1); nSets <- sample(1:3, 1); nCases <- sample(1:30, 1)
    x <- stats::rnorm(nVars * nSets * nCases)
    inBag <- sample(0:2, nCases, replace = TRUE)
    v <- sample(seq_len(nVars) - 1L, 1); s <- sample(seq_len(nSets) - 1L, 1)
    n <- count_draws(got <- permute_C(v, x, inBag, nVars, s, nSets))
    expect_identical(n, sum(inBag == 0L))
    moved <- v + s * nVars + (which(inBag == 0L) - 1) * nVars * nSets + 1
    kept <- setdiff(seq_along(x), moved)
    expect_identical(got[kept], x[kept])
    # the shuffle itself: j = n .. 1, exchange j-1 and floor(u*j)
    set.seed(20261222)
    expect_identical(got[moved], model_oob_shuffle(x[moved], model_uniforms()$next_u))
  }
})

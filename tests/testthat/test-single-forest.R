# The driver of the single-data-set forest, called through .C as R calls it.

forest_fields <- c("treeSize", "nodeStatus", "leftChild", "rightChild",
                   "nodeMean", "splitVar", "splitPoint", "importance", "inBag")

# Console output of expr, byte for byte.
console_bytes <- function(expr) {
  f <- tempfile()
  con <- file(f, open = "wb")
  sink(con)
  tryCatch(force(expr), finally = {
    sink()
    close(con)
  })
  size <- file.size(f)
  if (size == 0) "" else readChar(f, size, useBytes = TRUE)
}

small_forest_data <- function() {
  set.seed(3)
  x <- rbind(round(stats::rnorm(12), 1), sample(1:3, 12, replace = TRUE))
  list(x = x, y = round(x[1, ] + stats::rnorm(12), 2), catCount = c(1L, 3L))
}

test_that("the trace header is printed once, byte for byte, only when traceEvery <= nTrees", {
  d <- small_forest_data()
  plain <- "     |      Out-of-bag   |\nTree |      MSE  %Var(y) |\n"
  test <- paste0("     |      Out-of-bag   |       Test set    |\n",
                 "Tree |      MSE  %Var(y) |      MSE  %Var(y) |\n")
  cases <- list(
    list(traceEvery = 0L, nTrees = 3L, hasTest = 0L, text = "", after = 4L),
    list(traceEvery = 0L, nTrees = 3L, hasTest = 1L, text = "", after = 4L),
    list(traceEvery = 0L, nTrees = 0L, hasTest = 0L, text = "", after = 1L),
    list(traceEvery = 1L, nTrees = 3L, hasTest = 0L, text = plain, after = 1L),
    list(traceEvery = 3L, nTrees = 3L, hasTest = 0L, text = plain, after = 3L),
    list(traceEvery = 2L, nTrees = 3L, hasTest = 1L, text = test, after = 2L),
    list(traceEvery = -1L, nTrees = 3L, hasTest = 1L, text = test, after = -1L),
    list(traceEvery = 4L, nTrees = 3L, hasTest = 1L, text = "", after = 4L))
  for (cs in cases) {
    args <- single_args(d$x, d$y, nTrees = cs$nTrees, catCount = d$catCount,
                        traceEvery = cs$traceEvery, hasTest = cs$hasTest,
                        nTest = 2L)
    out <- NULL
    text <- console_bytes(out <- run_single(args))
    label <- sprintf("traceEvery %d, nTrees %d, hasTest %d", cs$traceEvery,
                     cs$nTrees, cs$hasTest)
    expect_identical(text, cs$text, label = label)
    expect_identical(out$traceEvery, cs$after, label = label)
  }
})

test_that("no trees: no draws, the importance table is NaN, tree vectors untouched", {
  d <- small_forest_data()
  for (imp in list(c(0L, 0L), c(1L, 0L), c(1L, 1L))) {
    args <- single_args(d$x, d$y, nTrees = 0L, catCount = d$catCount,
                        impFlags = imp, keepFlags = c(0L, 1L), fill = 7)
    out <- NULL
    expect_identical(count_draws(out <- run_single(args)), 0L)
    nVars <- nrow(d$x)
    table <- if (imp[1]) out$importance[nVars + 1:nVars] else out$importance
    expect_true(all(is.nan(table)))
    if (imp[1]) expect_identical(out$importance[1:nVars], c(0, 0))
    expect_identical(out$casePrediction, rep(0, 12))
    expect_identical(out$oobCount, rep(0L, 12))
    for (f in c("treeSize", "nodeStatus", "leftChild", "splitVar", "inBag"))
      expect_true(all(out[[f]] == 7L), label = f)
    expect_true(all(out$nodeMean == 7))
  }
})

test_that("outputs that are only cleared are cleared exactly under their flags", {
  d <- small_forest_data()
  nCases <- 12
  nTest <- 3L
  grid <- expand.grid(imp0 = 0:1, imp1 = 0:1, prox = 0:1, hasTest = 0:1,
                      hasTestLabels = 0:1)
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    args <- single_args(d$x, d$y, nTrees = 2L, catCount = d$catCount,
                        impFlags = c(g$imp0, g$imp1), proximityFlag = g$prox,
                        hasTest = g$hasTest, hasTestLabels = g$hasTestLabels,
                        nTest = nTest, fill = 7)
    # Lengths for every flag combination, so an unexpected clear shows.
    args$importance <- rep(7, 2 * nrow(d$x))
    args$caseImportance <- rep(7, nCases * nrow(d$x))
    args$proximity <- rep(7, nCases * nCases)
    args$testPrediction <- rep(7, nTest)
    args$testProximity <- rep(7, (nCases + nTest) * nTest)
    set.seed(1)
    out <- run_single(args)
    label <- paste(names(g), unlist(g), collapse = " ")
    cleared <- function(v, flag) {
      expect_true(all(v == if (flag) 0 else 7), label = label)
    }
    cleared(out$casePrediction, TRUE)
    cleared(out$oobCount, TRUE)
    cleared(out$caseImportance, g$imp0 && g$imp1)
    cleared(out$proximity, g$prox)
    cleared(out$testProximity, g$prox && g$hasTest)
    cleared(out$testPrediction, g$hasTestLabels)
    if (g$imp0) {
      expect_identical(out$importance[1:2], c(0, 0), label = label)
      expect_true(all(out$importance[3:4] >= 0), label = label)
    } else {
      # The table is cleared before the first tree, not added onto the fill.
      expect_true(all(out$importance[1:2] >= 0 & out$importance[1:2] != 7),
                  label = label)
      expect_identical(out$importance[3:4], c(7, 7), label = label)
    }
  }
})

test_that("the importance table sits in the second half under impFlags[0] with the same values", {
  d <- mixed_data(nCases = 30, seed = 4)
  base <- single_args(d$x, d$y, nTrees = 4L, nTry = 3L, catCount = d$catCount,
                      varWeight = d$varWeight)
  set.seed(8)
  flat <- run_single(base)
  args <- base
  args$impFlags <- c(1L, 0L)
  args$importance <- rep(3, 2 * nrow(d$x))
  set.seed(8)
  half <- run_single(args)
  expect_identical(half$importance, c(rep(0, nrow(d$x)), flat$importance))
  expect_identical(half[forest_fields[-8]], flat[forest_fields[-8]])
})

test_that("keepFlags[1] = 0 leaves inBag untouched and changes nothing else", {
  d <- mixed_data(nCases = 30, seed = 6)
  args <- single_args(d$x, d$y, nTrees = 3L, catCount = d$catCount,
                      varWeight = d$varWeight)
  set.seed(2)
  kept <- run_single(args)
  args$keepFlags <- c(1L, 0L)
  args$inBag <- rep(7L, 3 * 30)
  set.seed(2)
  skipped <- run_single(args)
  expect_identical(skipped$inBag, rep(7L, 90))
  expect_identical(skipped[forest_fields[-9]], kept[forest_fields[-9]])
})

test_that("keepFlags[0] = 0 writes every tree into the first slice; split slots of earlier trees stay", {
  d <- mixed_data(nCases = 40, seed = 12)
  nTrees <- 6L
  maxNodes <- 81L
  kept_args <- single_args(d$x, d$y, sampleSize = 25L, nTrees = nTrees,
                           nTry = 2L, catCount = d$catCount,
                           varWeight = d$varWeight, maxNodes = maxNodes,
                           fill = -5)
  flat_args <- single_args(d$x, d$y, sampleSize = 25L, nTrees = nTrees,
                           nTry = 2L, catCount = d$catCount,
                           varWeight = d$varWeight, maxNodes = maxNodes,
                           keepFlags = c(0L, 1L), fill = -5)
  set.seed(21)
  kept <- run_single(kept_args)
  set.seed(21)
  flat <- run_single(flat_args)
  expect_identical(flat$treeSize, kept$treeSize)
  expect_identical(flat$importance, kept$importance)
  expect_identical(flat$inBag, kept$inBag)
  last <- tree_slice(kept, nTrees, maxNodes)
  expect_identical(flat$nodeStatus, last$nodeStatus)
  expect_identical(flat$nodeMean, last$nodeMean)
  leftovers <- 0
  for (f in c("leftChild", "rightChild", "splitVar", "splitPoint")) {
    expected <- rep(if (f == "splitPoint") -5 else -5L, maxNodes)
    for (t in seq_len(nTrees)) {
      tr <- tree_slice(kept, t, maxNodes)
      split <- tr$nodeStatus == -3L
      expected[split] <- tr[[f]][split]
    }
    expect_identical(flat[[f]], expected, label = f)
    leftovers <- leftovers + sum(last$nodeStatus != -3L & expected != -5)
  }
  # The data must leave values of earlier trees behind for this to test them.
  expect_gt(leftovers, 0)
})

test_that("uniforms: sampleSize per tree, then nTry per searched node", {
  d <- mixed_data(nCases = 30, seed = 7)
  for (wr in 0:1) {
    # Capacity 2: no node is searched.
    args <- single_args(d$x, d$y, sampleSize = 20L, nTrees = 4L, nTry = 5L,
                        maxNodes = 2L, catCount = d$catCount,
                        varWeight = d$varWeight, withReplacement = wr)
    expect_identical(count_draws(run_single(args)), 80L)
    # terminalSize >= sampleSize: only the root is searched.
    args <- single_args(d$x, d$y, sampleSize = 20L, nTrees = 4L, nTry = 9L,
                        terminalSize = 20L, catCount = d$catCount,
                        varWeight = d$varWeight, withReplacement = wr)
    out <- NULL
    expect_identical(count_draws(out <- run_single(args)), 4L * (20L + 9L))
    expect_identical(out$treeSize, rep(3L, 4))
  }
})

test_that("the same seed grows the same forest; another seed another one", {
  d <- mixed_data(nCases = 35, seed = 2)
  args <- single_args(d$x, d$y, nTrees = 5L, nTry = 3L, catCount = d$catCount,
                      varWeight = d$varWeight, terminalSize = 2L)
  set.seed(99)
  a <- run_single(args)
  set.seed(99)
  b <- run_single(args)
  args$oobProximityFlag <- 1L
  set.seed(99)
  flagged <- run_single(args)
  set.seed(100)
  other <- run_single(args)
  expect_identical(b, a)
  expect_identical(flagged[forest_fields], a[forest_fields])
  expect_false(identical(other$splitPoint, a$splitPoint))
})

test_that("forests match the plain-R driver bit for bit and leave R's generator in the same state", {
  d <- mixed_data(nCases = 36, seed = 10)
  configs <- list(
    list(sampleSize = 36L, withReplacement = 1L, keepFlags = c(1L, 1L),
         impFlags = c(0L, 0L), terminalSize = 1L, nTry = 3L, maxNodes = 73L),
    list(sampleSize = 36L, withReplacement = 0L, keepFlags = c(1L, 1L),
         impFlags = c(1L, 0L), terminalSize = 2L, nTry = 2L, maxNodes = 73L),
    list(sampleSize = 20L, withReplacement = 0L, keepFlags = c(0L, 1L),
         impFlags = c(0L, 0L), terminalSize = 3L, nTry = 8L, maxNodes = 41L),
    list(sampleSize = 25L, withReplacement = 1L, keepFlags = c(0L, 1L),
         impFlags = c(1L, 1L), terminalSize = 0L, nTry = 6L, maxNodes = 12L),
    list(sampleSize = 30L, withReplacement = 1L, keepFlags = c(1L, 1L),
         impFlags = c(0L, 0L), terminalSize = 1L, nTry = 0L, maxNodes = 61L))
  for (i in seq_along(configs)) {
    cf <- configs[[i]]
    nTrees <- 4L
    args <- single_args(d$x, d$y, sampleSize = cf$sampleSize, nTrees = nTrees,
                        nTry = cf$nTry, terminalSize = cf$terminalSize,
                        maxNodes = cf$maxNodes, impFlags = cf$impFlags,
                        keepFlags = cf$keepFlags,
                        withReplacement = cf$withReplacement,
                        catCount = d$catCount, varWeight = d$varWeight,
                        fill = -3)
    set.seed(1000 + i)
    nat <- run_single(args)
    nat_state <- .Random.seed
    treeLen <- length(args$nodeStatus)
    set.seed(1000 + i)
    ref <- model_single_forest(d$x, d$y, cf$sampleSize, cf$terminalSize, cf$maxNodes,
                               nTrees, cf$nTry, d$catCount, d$varWeight,
                               keepFlags = cf$keepFlags,
                               withReplacement = cf$withReplacement,
                               impFlags = cf$impFlags,
                               init = list(leftChild = rep(-3L, treeLen),
                                           rightChild = rep(-3L, treeLen),
                                           splitVar = rep(-3L, treeLen),
                                           splitPoint = rep(-3, treeLen),
                                           nodeStatus = rep(-3L, treeLen),
                                           nodeMean = rep(-3, treeLen)))
    expect_identical(.Random.seed, nat_state, label = paste("config", i))
    expect_identical(nat[forest_fields], ref[forest_fields],
                     label = paste("config", i))
  }
})

test_that("drawing without replacement: sampleSize distinct cases, all of them when sampleSize = nCases", {
  d <- mixed_data(nCases = 24, seed = 13)
  for (size in c(24L, 10L)) {
    args <- single_args(d$x, d$y, sampleSize = size, nTrees = 5L, nTry = 2L,
                        withReplacement = 0L, catCount = d$catCount,
                        varWeight = d$varWeight)
    set.seed(31)
    out <- run_single(args)
    inBag <- matrix(out$inBag, 24)
    expect_identical(colSums(inBag), rep(as.double(size), 5))
    samples <- derive_samples(out, 31, d$x, 2L, 1L, args$maxNodes, 0L,
                              d$catCount, size)
    for (t in 1:5) {
      expect_false(anyDuplicated(samples[[t]]) > 0)
      expect_identical(which(inBag[, t] == 1L), sort(samples[[t]]))
    }
    if (size == 24L) {
      # Every case in every tree; only the order of the sample differs.
      orders <- vapply(samples, paste, "", collapse = " ")
      expect_gt(length(unique(orders)), 1)
    }
  }
})

test_that("every stored tree sends each in-bag case to a node whose mean is the mean of what reached it", {
  runs <- list(
    list(seed = 1, nCases = 40, sampleSize = 40L, wr = 1L, ts = 1L, nTry = 3L),
    list(seed = 2, nCases = 50, sampleSize = 30L, wr = 0L, ts = 3L, nTry = 2L),
    list(seed = 3, nCases = 30, sampleSize = 30L, wr = 0L, ts = 0L, nTry = 6L),
    list(seed = 4, nCases = 45, sampleSize = 45L, wr = 1L, ts = 2L, nTry = 9L))
  for (rn in runs) {
    d <- mixed_data(nCases = rn$nCases, seed = rn$seed)
    nTrees <- 5L
    maxNodes <- 2L * rn$sampleSize + 1L
    args <- single_args(d$x, d$y, sampleSize = rn$sampleSize, nTrees = nTrees,
                        nTry = rn$nTry, terminalSize = rn$ts,
                        maxNodes = maxNodes, withReplacement = rn$wr,
                        catCount = d$catCount, varWeight = d$varWeight)
    set.seed(rn$seed)
    out <- run_single(args)
    state <- .Random.seed
    samples <- derive_samples(out, rn$seed, d$x, rn$nTry, rn$ts, maxNodes,
                              rn$wr, d$catCount, rn$sampleSize)
    label <- paste("seed", rn$seed)
    # The re-derived samples used exactly the uniforms the driver used.
    expect_identical(.Random.seed, state, label = label)
    gain <- rep(0, nrow(d$x))
    for (t in seq_len(nTrees)) {
      tree <- tree_slice(out, t, maxNodes)
      expect_identical(tree_problems(tree, out$treeSize[t], nrow(d$x),
                                     d$catCount), character(), label = label)
      cases <- samples[[t]]
      expect_identical(out$inBag[(t - 1) * rn$nCases + seq_len(rn$nCases)],
                       as.integer(seq_len(rn$nCases) %in% cases), label = label)
      xs <- d$x[, cases, drop = FALSE]
      ys <- d$y[cases]
      members <- node_members(tree, xs, d$catCount)
      for (node in seq_len(out$treeSize[t])) {
        m <- members[[node]]
        expect_gt(length(m), 0)
        expect_identical(tree$nodeMean[node], model_mean(ys[m]),
                         label = sprintf("%s tree %d node %d", label, t, node))
        if (tree$nodeStatus[node] != -3L) next
        # The stored split is the best cut of its variable over the cases
        # that reached the node, in the order they sit in the node's run.
        v <- tree$splitVar[node]
        nv <- model_category_values(xs, ys, v, m, d$catCount)
        sc <- model_scan(nv$value, ys[m], length(m) * tree$nodeMean[node],
                         length(m))
        stored <- if (d$catCount[v] >= 2) model_pack_left(sc$split, nv$catMean)
                  else sc$split
        expect_identical(tree$splitPoint[node], stored,
                         label = sprintf("%s tree %d node %d", label, t, node))
        gain[v] <- gain[v] + sc$gain
      }
    }
    for (v in seq_along(gain)) gain[v] <- gain[v] / nTrees
    expect_identical(out$importance, gain, label = label)
  }
})

test_that("trees grown by the driver equal trees grown alone on the same sample and uniforms", {
  # The driver keeps one workspace for all its trees; nothing of one tree may
  # leak into the next.
  d <- mixed_data(nCases = 40, seed = 15)
  maxNodes <- 61L
  args <- single_args(d$x, d$y, sampleSize = 30L, nTrees = 4L, nTry = 3L,
                      terminalSize = 2L, maxNodes = maxNodes,
                      catCount = d$catCount, varWeight = d$varWeight,
                      fill = -9)
  set.seed(77)
  out <- run_single(args)
  samples <- derive_samples(out, 77, d$x, 3L, 2L, maxNodes, 1L, d$catCount, 30L)
  gain <- rep(0, nrow(d$x))
  for (t in 1:4) {
    set.seed(77)
    stats::runif(attr(samples, "searchStart")[t])
    cases <- samples[[t]]
    alone <- single_tree(d$x[, cases], d$y[cases], maxNodes = maxNodes,
                         terminalSize = 2L, nTry = 3L, catCount = d$catCount,
                         varWeight = d$varWeight, purityGain = gain, fill = -9)
    gain <- alone$purityGain
    stored <- tree_slice(out, t, maxNodes)
    expect_identical(alone[names(stored)], stored, label = paste("tree", t))
    expect_identical(alone$treeSize, out$treeSize[t])
  }
  for (v in seq_along(gain)) gain[v] <- gain[v] / 4
  expect_identical(out$importance, gain)
})

test_that("samples without any split: every tree is a root leaf after its root search", {
  d <- mixed_data(nCases = 20, seed = 16)
  cases <- list(
    list(label = "all responses 0", x = d$x, y = rep(0, 20)),
    list(label = "every predictor constant", x = d$x * 0 + 1, y = d$y))
  for (cs in cases) {
    args <- single_args(cs$x, cs$y, sampleSize = 15L, nTrees = 3L, nTry = 4L,
                        catCount = d$catCount, varWeight = d$varWeight)
    out <- NULL
    expect_identical(count_draws(out <- run_single(args)), 3L * (15L + 4L),
                     label = cs$label)
    expect_identical(out$treeSize, rep(1L, 3), label = cs$label)
    expect_identical(out$importance, rep(0, nrow(d$x)), label = cs$label)
    status <- matrix(out$nodeStatus, args$maxNodes)
    expect_identical(status[1, ], rep(-1L, 3), label = cs$label)
    expect_true(all(status[-1, ] == 0L), label = cs$label)
  }
})

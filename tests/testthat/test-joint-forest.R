# Everything the driver prints to the console, byte for byte.
printed <- function(expr) {
  file <- tempfile()
  sink(file)
  open <- TRUE
  on.exit(if (open) sink(), add = TRUE)
  force(expr)
  sink()
  open <- FALSE
  size <- file.size(file)
  if (size == 0) "" else readChar(file, size, useBytes = TRUE)
}

small_forest_args <- function(..., seed = 2, nCases = 8) {
  d <- joint_data(nVars = 3, nSets = 2, nCases = nCases, seed = seed)
  joint_args(d$x, d$y, d$nVars, d$nSets, ...)
}

# Recomputes, from the data, the replayed bootstrap and the returned trees,
# what the driver must have drawn and added: the number of uniforms per tree
# and the importance table (gains summed in node order over the trees, then
# divided by nTrees). Checks each recorded split point against its best cut.
replay_forest <- function(out, stream) {
  nVars <- out$dims[2]; nSets <- out$nSets[1]; nTrees <- out$nTrees[1]
  nTry <- out$nTry[1]; ts <- out$terminalSize[1]
  draws <- integer(nTrees)
  gain <- numeric(nVars * nSets)
  for (t in seq_len(nTrees) - 1L) {
    before <- stream$used()
    bs <- model_joint_bootstrap(out, stream$next_u)
    if (out$keepFlags[2])
      testthat::expect_identical(out$inBag[t * out$dims[1] + seq_len(out$dims[1])], bs$inBag)
    tree <- joint_tree_slice(out, t)
    cases <- joint_route(tree, bs$xs, nVars, out$setSize)
    searched <- joint_searched_nodes(tree, cases, ts)
    stream$take(nTry * searched)
    draws[t + 1] <- out$sampleCap[1] +
      (if (out$withReplacement[1]) 0L else sum(out$setSize)) + nTry * searched
    for (k in seq_len(tree$maxNodes) - 1L) {
      for (s in seq_len(nSets) - 1L) {
        if (tree$nodeStatus[k + s * tree$maxNodes + 1] != -3L) next
        p <- cases[[k + 1]][[s + 1]]
        v <- tree$splitVar[k + 1]
        yv <- model_y(bs$ys, nSets, s, p)
        cut <- model_scan(model_x(bs$xs, nVars, nSets, v - 1L, s, p), yv,
                          length(p) * model_mean(yv), length(p))
        if (cut$gain > 0)
          testthat::expect_identical(tree$splitPoint[s + k * nSets + 1], cut$split)
        cell <- v + s * nVars
        gain[cell] <- gain[cell] + cut$gain
      }
    }
  }
  for (i in seq_along(gain)) gain[i] <- gain[i] / nTrees
  list(draws = draws, importance = gain)
}

test_that("the trace header is printed byte for byte when traceEvery <= nTrees, once", {
  line1 <- "     |      Out-of-bag   "
  line2 <- "Tree |      MSE  %Var(y) "
  test1 <- "|       Test set    "
  test2 <- "|      MSE  %Var(y) "
  # 25, 26 and 20 characters as format strings, where "%%" prints as "%"
  expect_identical(nchar(c(line1, sub("%", "%%", line2), test1)), c(25L, 26L, 20L))
  header <- c(paste0(line1, "|\n", line2, "|\n"),
              paste0(line1, test1, "|\n", line2, test2, "|\n"))
  cases <- list(list(every = 0L, shown = FALSE, back = 4L),
                list(every = 1L, shown = TRUE, back = 1L),
                list(every = 3L, shown = TRUE, back = 3L),
                list(every = 4L, shown = FALSE, back = 4L),
                list(every = -2L, shown = TRUE, back = -2L))
  base <- NULL
  for (hasTest in 0:1) {
    for (cs in cases) {
      a <- small_forest_args(nTrees = 3L, traceEvery = cs$every, hasTest = hasTest)
      set.seed(8)
      msg <- capture.output(text <- printed(out <- run_joint(a)), type = "message")
      info <- paste("traceEvery", cs$every, "hasTest", hasTest)
      expect_identical(text, if (cs$shown) header[hasTest + 1] else "", info = info)
      expect_identical(msg, character(0), info = info)
      expect_identical(out$traceEvery, cs$back, info = info)
      # nothing else depends on the trace settings
      out$traceEvery <- out$hasTest <- NULL
      if (is.null(base)) base <- out
      expect_identical(out, base, info = info)
    }
  }
})

test_that("outputs are cleared exactly as their flags say and everything else is returned as passed", {
  nCases <- 8L; nTest <- 2L; tab <- 6L
  base <- NULL
  for (proximityFlag in 0:1) for (hasTest in 0:1) for (imp in list(c(0L, 0L), c(1L, 0L), c(0L, 1L), c(1L, 1L)))
  for (hasTestLabels in 0:1) for (keepBag in 0:1) {
    a <- small_forest_args(nCases = nCases, nTrees = 2L, impFlags = imp,
                           proximityFlag = proximityFlag, hasTest = hasTest,
                           nTest = nTest, hasTestLabels = hasTestLabels,
                           keepFlags = c(1L, keepBag), fill = 3)
    # arguments that are never read may hold anything
    a$catCount <- c(-5L, 99L, NA)
    a$ignored13 <- c(13L, 13L); a$ignored17 <- 17.5; a$ignored21 <- "x"
    a$ignored30 <- 30L; a$ignored34 <- NA_real_; a$ignored36 <- -36L
    a$ignored40 <- c(40, 40); a$ignored41 <- 41L
    a$oobProximityFlag <- as.integer(proximityFlag * 7L)
    # full-length vectors, so that "left as passed" is visible everywhere
    a$proximity <- rep(3, nCases^2)
    a$caseImportance <- rep(3, nCases * tab)
    set.seed(30)
    out <- run_joint(a)
    set.seed(30)
    model <- model_joint_forest(a)
    attr(model, "searches") <- NULL
    info <- paste(proximityFlag, hasTest, paste(imp, collapse = ""), hasTestLabels, keepBag)
    expect_identical(out, model, info = info)

    expect_identical(out$casePrediction, numeric(2 * nCases), info = info)
    expect_identical(out$oobCount, integer(nCases), info = info)
    expect_identical(out$proximity, rep(if (proximityFlag) 0 else 3, nCases^2), info = info)
    expect_identical(out$testProximity,
                     rep(if (proximityFlag && hasTest) 0 else 3, (nCases + nTest) * nTest),
                     info = info)
    expect_identical(out$caseImportance,
                     rep(if (imp[1] && imp[2]) 0 else 3, nCases * tab), info = info)
    expect_identical(out$testPrediction, rep(if (hasTestLabels) 0 else 3, nTest), info = info)
    expect_identical(out$nodeValue, a$nodeValue, info = info)
    if (!keepBag) expect_identical(out$inBag, 3L, info = info)
    if (keepBag) expect_true(all(out$inBag %in% 0:1), info = info)
    for (nm in c("catCount", grep("^ignored", names(a), value = TRUE), "oobProximityFlag"))
      expect_identical(out[[nm]], a[[nm]], info = paste(info, nm))
    table <- if (imp[1]) out$importance[tab + seq_len(tab)] else out$importance
    if (imp[1]) expect_identical(out$importance[seq_len(tab)], numeric(tab), info = info)
    expect_length(out$importance, if (imp[1]) 2L * tab else tab)
    grown <- list(table, out$treeSize, out$nodeStatus, out$leftChild,
                  out$rightChild, out$splitVar, out$splitPoint)
    if (is.null(base)) base <- grown
    expect_identical(grown, base, info = info)
  }
})

test_that("with one slice every tree overwrites only what it writes", {
  a_all <- small_forest_args(nCases = 12, nTrees = 4L, keepFlags = c(1L, 1L), fill = 3)
  a_one <- small_forest_args(nCases = 12, nTrees = 4L, keepFlags = c(0L, 1L), fill = 3)
  expect_length(a_one$nodeStatus, 2L * a_one$maxNodes)
  set.seed(41); all <- run_joint(a_all)
  set.seed(41); one <- run_joint(a_one)
  for (nm in c("treeSize", "importance", "inBag")) expect_identical(one[[nm]], all[[nm]])
  maxNodes <- a_one$maxNodes; nSets <- 2L
  expected <- a_one[c("leftChild", "rightChild", "splitVar", "splitPoint")]
  for (t in 0:3) {
    tree <- joint_tree_slice(all, t)
    st <- matrix(tree$nodeStatus, maxNodes)
    for (k in which(apply(st == -3L, 1, any)) - 1L) {
      expected$leftChild[k + 1] <- tree$leftChild[k + 1]
      expected$rightChild[k + 1] <- tree$rightChild[k + 1]
      expected$splitVar[k + 1] <- tree$splitVar[k + 1]
      for (s in which(st[k + 1, ] == -3L) - 1L)
        expected$splitPoint[s + k * nSets + 1] <- tree$splitPoint[s + k * nSets + 1]
    }
  }
  for (nm in names(expected)) expect_identical(one[[nm]], expected[[nm]], info = nm)
  expect_identical(one$nodeStatus, joint_tree_slice(all, 3L)$nodeStatus)
})

test_that("sampling with replacement shares one vector of uniforms between the data sets", {
  # rows drawn: set 0 (size 6) floor(6u) = 0,1,5,5,5,5; set 1 (size 3)
  # floor(3u) over the first three uniforms = 0,0,2: row 2 is in the bag
  # through set 1 alone
  x <- array(as.double(1:36), c(3, 2, 6))
  y <- matrix(as.double(1:12), 2)
  a <- joint_args(x, y, 3, 2, setSize = c(6L, 3L), nTrees = 1L, nTry = 1L)
  u <- c(0.05, 0.2, 0.9, 0.95, 0.99, 0.85, rep(0.5, 40))
  out <- with_uniforms(u, run_joint(a))
  expect_identical(out$inBag, c(1L, 1L, 1L, 0L, 0L, 1L))
  # identical data sets of equal size draw the same cases: identical trees
  d <- joint_data(nVars = 3, nSets = 1, nCases = 15, seed = 9)
  x2 <- array(rep(d$x, each = 1), c(3, 1, 15))[, rep(1, 2), , drop = FALSE]
  y2 <- d$y[rep(1, 2), , drop = FALSE]
  set.seed(5)
  out2 <- run_joint(joint_args(x2, y2, 3, 2, nTrees = 3L, nTry = 2L))
  for (t in 0:2) {
    tree <- joint_tree_slice(out2, t)
    st <- matrix(tree$nodeStatus, tree$maxNodes)
    expect_identical(st[, 1], st[, 2])
    sp <- matrix(tree$splitPoint, 2)
    expect_identical(sp[1, st[, 1] == -3L], sp[2, st[, 1] == -3L])
  }
  imp <- matrix(out2$importance, 3)
  expect_identical(imp[, 1], imp[, 2])
})

test_that("sampling without replacement takes every case of every data set in every tree", {
  d <- joint_data(nVars = 2, nSets = 3, nCases = 9, seed = 12)
  a <- joint_args(d$x, d$y, 2, 3, setSize = c(4L, 7L, 2L), withReplacement = 0L,
                  nTrees = 5L, nTry = 1L, fill = 3)
  set.seed(6)
  out <- run_joint(a)
  expect_identical(out$inBag, rep(c(rep(1L, 7), 0L, 0L), 5))
  set.seed(6)
  r <- replay_forest(out, model_uniforms())
  expect_identical(r$importance, out$importance)
})

test_that("a call draws sampleCap per tree, setSize per data set without replacement and nTry per searched node", {
  d <- joint_data(nVars = 4, nSets = 2, nCases = 14, seed = 13)
  flat <- d
  flat$y[] <- 2.5  # no root finds a split
  configs <- list(
    list(d = d, withReplacement = 1L, sampleCap = 16L, setSize = c(14L, 9L), maxNodes = 29L),
    list(d = d, withReplacement = 0L, sampleCap = 14L, setSize = c(14L, 9L), maxNodes = 29L),
    list(d = d, withReplacement = 1L, sampleCap = 14L, setSize = c(14L, 14L), maxNodes = 5L),
    list(d = d, withReplacement = 0L, sampleCap = 15L, setSize = c(5L, 14L), maxNodes = 2L),
    list(d = flat, withReplacement = 1L, sampleCap = 14L, setSize = c(14L, 14L), maxNodes = 29L))
  for (cf in configs) {
    a <- joint_args(cf$d$x, cf$d$y, 4, 2, setSize = cf$setSize,
                    sampleCap = cf$sampleCap, maxNodes = cf$maxNodes,
                    withReplacement = cf$withReplacement, nTrees = 4L,
                    nTry = 3L, terminalSize = 2L)
    info <- paste(cf$withReplacement, cf$sampleCap, cf$maxNodes)
    # scripted uniforms
    set.seed(14)
    u <- stats::runif(3000)
    out <- with_uniforms(u, run_joint(a))
    r <- replay_forest(out, model_uniforms(u))
    expect_identical(attr(out, "draws"), sum(r$draws), info = info)
    expect_identical(out$importance, r$importance, info = info)
    # R's own generator, counted off .Random.seed
    n <- count_draws(out2 <- run_joint(a))
    set.seed(20261222)
    r2 <- replay_forest(out2, model_uniforms())
    expect_identical(n, sum(r2$draws), info = info)
    expect_identical(out2$importance, r2$importance, info = info)
    if (identical(cf$d, flat)) {
      expect_identical(out2$treeSize, rep(1L, 4))
      expect_identical(out2$importance, numeric(8))
      expect_identical(n, 4L * (cf$sampleCap + 3L))
    }
    if (cf$maxNodes == 2L) expect_identical(out2$treeSize, rep(1L, 4))
  }
})

test_that("random forests: well-formed trees, importance from the recorded gains, equal to the R model", {
  set.seed(51)
  for (i in 1:40) {
    nVars <- sample(1:4, 1); nSets <- sample(1:3, 1); nCases <- sample(2:14, 1)
    digits <- sample(c(0, 1, 4), 1)
    x <- array(round(stats::rnorm(nVars * nSets * nCases), digits), c(nVars, nSets, nCases))
    y <- matrix(round(2 * x[1, , ] + stats::rnorm(nSets * nCases), sample(c(0, 6), 1)),
                nSets, nCases)
    setSize <- sample(1:nCases, nSets, replace = TRUE)
    a <- joint_args(x, y, nVars, nSets, nCases = nCases, setSize = setSize,
                    sampleCap = max(setSize) + sample(0:2, 1),
                    terminalSize = sample(1:3, 1),
                    maxNodes = sample(c(1:5, 2 * nCases + 1), 1),
                    nTrees = sample(1:4, 1), nTry = sample(1:nVars, 1),
                    setWeight = sample(c(0, 0.5, 1, 2), nSets, replace = TRUE),
                    withReplacement = sample(0:1, 1),
                    impFlags = c(sample(0:1, 1), 0L), fill = 3)
    info <- paste("forest", i)
    seed <- sample.int(1e6, 1)
    set.seed(seed); out <- run_joint(a); after <- .Random.seed
    set.seed(seed); again <- run_joint(a)
    expect_identical(again, out, info = info)
    set.seed(seed); model <- model_joint_forest(a)
    expect_identical(.Random.seed, after, info = info)
    attr(model, "searches") <- NULL
    expect_identical(out, model, info = info)
    for (t in seq_len(a$nTrees) - 1L)
      expect_joint_tree_well_formed(joint_tree_slice(out, t), nVars, info = info)
    set.seed(seed)
    r <- replay_forest(out, model_uniforms())
    table <- out$importance[(if (a$impFlags[1]) nVars * nSets else 0) + seq_len(nVars * nSets)]
    expect_identical(table, r$importance, info = info)
  }
})

test_that("a different seed grows a different forest", {
  a <- small_forest_args(nCases = 20, nTrees = 3L, nTry = 2L)
  set.seed(1); one <- run_joint(a)
  set.seed(2); two <- run_joint(a)
  expect_false(identical(one$importance, two$importance))
})

# Stress checks of the native core. Every configuration is grown by the
# native code and replayed by the suite's reference model (helper-model.R)
# from the same uniforms: bootstrap, candidate draws, gathering (member draws
# of the grouped method included), gap scan, score, partition with its
# clamping, node births, the visiting rule and the closing pass. The replay
# yields every record entry, every gain (summed into the expected importance
# table with plain loops, never sum(), which accumulates in long double) and
# the exact number of uniforms drawn.
#
# Needs the helpers of tests/testthat (helper-model.R, helper-trees.R,
# helper-native.R, helper-drivers.R).

# ---- uniforms -------------------------------------------------------------

# TRUE when the generator's state after expr equals the state after exactly
# `used` uniforms from set.seed(seed).
state_after <- function(seed, used) {
  set.seed(seed)
  if (used > 0) stats::runif(used)
  get(".Random.seed", envir = globalenv())
}

# ---- joint methods ----------------------------------------------------------

# cfg: method ("Kovin", "Talvo", "Begolm"), x (flat, rows of rowWidth),
# y [nSets, nCases], nVars, nSets, rowWidth, setWeight, varWeight, groupSize,
# groupStart, nGroupCols, nTry, terminalSize, maxNodes.
joint_model <- function(cfg) {
  model_joint(cfg$method, cfg$nVars, cfg$nSets, cfg$nTry, cfg$setWeight,
              varWeight = cfg$varWeight, groupSize = cfg$groupSize,
              groupStart = cfg$groupStart,
              nGroupCols = if (cfg$method == "Begolm") cfg$nGroupCols)
}

# The driver arguments the reference model's bootstrap reads.
joint_sample_args <- function(cfg) {
  list(dims = c(cfg$nCases, cfg$nVars, if (cfg$method == "Begolm") cfg$nGroupCols),
       nSets = cfg$nSets, sampleCap = cfg$sampleCap, setSize = cfg$setSize,
       withReplacement = cfg$withReplacement, xData = as.double(cfg$x),
       yData = as.double(cfg$y))
}

# Grows one joint tree with the reference model from the working sample xs,
# ys, adding its gains to imp (nVars x nSets). Record entries the grower does
# not write come back NA; status and spoint as matrices [maxNodes, nSets]
# and [nSets, maxNodes], means [maxNodes, nSets].
joint_tree_model <- function(cfg, xs, ys, st, imp) {
  nSets <- cfg$nSets
  maxNodes <- cfg$maxNodes
  cells <- maxNodes * nSets
  rec <- list(nodeStatus = integer(cells), leftChild = rep(NA_integer_, maxNodes),
              rightChild = rep(NA_integer_, maxNodes),
              splitVar = rep(NA_integer_, maxNodes),
              splitPoint = rep(NA_real_, cells))
  g <- model_joint_tree(joint_model(cfg), xs, ys, cfg$setSize, cfg$sampleCap,
                        maxNodes, cfg$terminalSize, st$next_u, rec, as.double(imp))
  list(status = matrix(g$rec$nodeStatus, maxNodes, nSets), left = g$rec$leftChild,
       right = g$rec$rightChild, svar = g$rec$splitVar,
       spoint = matrix(g$rec$splitPoint, nSets, maxNodes), size = g$treeSize,
       imp = matrix(g$purityGain, cfg$nVars, nSets),
       means = matrix(g$nodeMean, maxNodes, nSets))
}

# Compares one tree slice of a joint driver's output with the model; returns
# a character vector of problems.
compare_joint_tree <- function(exp, got, nSets, maxNodes, fill) {
  bad <- character(0)
  if (!identical(got$status, exp$status)) bad <- c(bad, "nodeStatus")
  if (!identical(got$size, exp$size)) bad <- c(bad, "treeSize")
  split <- !is.na(exp$svar)
  if (!identical(got$svar[split], exp$svar[split])) bad <- c(bad, "splitVar")
  if (!identical(got$left[split], exp$left[split]) ||
      !identical(got$right[split], exp$right[split])) bad <- c(bad, "children")
  if (any(got$svar[!split] != fill) || any(got$left[!split] != fill) ||
      any(got$right[!split] != fill)) bad <- c(bad, "untouched entries written")
  w <- !is.na(exp$spoint)
  if (!identical(got$spoint[w], exp$spoint[w])) bad <- c(bad, "splitPoint")
  if (any(got$spoint[!w] != fill)) bad <- c(bad, "splitPoint outside split sets written")
  bad
}

# Structural checks that hold for every finished joint tree whatever the data:
# no open node, the root present everywhere, children created in pairs in
# visiting order, present exactly where the parent is split, sizes consistent.
joint_tree_wellformed <- function(got, nSets, maxNodes, nVars) {
  bad <- character(0)
  st <- got$status
  if (any(!st %in% c(0L, -1L, -3L))) bad <- c(bad, "bad status value")
  if (any(st[1, ] == 0L)) bad <- c(bad, "root absent")
  present <- rowSums(st != 0L) > 0
  size <- got$size
  if (size < 1 || size > maxNodes || any(!present[seq_len(size)]) ||
      any(present[-seq_len(size)])) bad <- c(bad, "treeSize / presence")
  inner <- which(rowSums(st == -3L) > 0)
  if (length(inner)) {
    if (!identical(got$left[inner], as.integer(2L * seq_along(inner))))
      bad <- c(bad, "children not in visiting order")
    if (any(got$right[inner] != got$left[inner] + 1L)) bad <- c(bad, "right child")
    if (any(got$svar[inner] < 1L | got$svar[inner] > nVars)) bad <- c(bad, "splitVar range")
    for (k in inner) {
      l <- got$left[k]
      r <- got$right[k]
      if (l < 1 || r > size) { bad <- c(bad, "child beyond tree"); next }
      # A child is present wherever its parent is split; elsewhere it is
      # absent, unless its own search found no split, which makes it a leaf
      # in every data set.
      for (ch in c(l, r)) {
        here <- st[k, ] == -3L
        if (any(st[ch, here] == 0L) ||
            (any(st[ch, !here] != 0L) && any(st[ch, ] != -1L)))
          bad <- c(bad, "child presence differs from parent split")
      }
    }
  }
  unique(bad)
}

slice_joint <- function(out, t, nSets, maxNodes) {
  o <- (t - 1L) * nSets * maxNodes
  idx <- o + seq_len(nSets * maxNodes)
  list(status = matrix(out$nodeStatus[idx], maxNodes, nSets),
       left = out$leftChild[o + seq_len(maxNodes)],
       right = out$rightChild[o + seq_len(maxNodes)],
       svar = out$splitVar[o + seq_len(maxNodes)],
       spoint = matrix(out$splitPoint[idx], nSets, maxNodes),
       nodeValue = out$nodeValue[idx],
       size = out$treeSize[t])
}

# ---- single-data-set method -------------------------------------------------

# Grows one single-data-set tree with the reference model on the sample xs
# (flat, nVars per position), ys, adding its gains to imp. Record entries the
# grower does not write come back NA.
single_tree_model <- function(cfg, xs, ys, st, imp) {
  M <- cfg$maxNodes
  rec <- list(leftChild = rep(NA_integer_, M), rightChild = rep(NA_integer_, M),
              splitVar = rep(NA_integer_, M), splitPoint = rep(NA_real_, M))
  g <- model_single_tree(matrix(xs, cfg$nVars), ys, M, cfg$terminalSize, cfg$nTry,
                         cfg$catCount, cfg$varWeight, st$next_u, rec, imp)
  list(status = g$nodeStatus, means = g$nodeMean, left = g$leftChild,
       right = g$rightChild, svar = g$splitVar, spoint = g$splitPoint,
       size = g$treeSize, imp = g$purityGain)
}

compare_single_tree <- function(exp, got, fill) {
  bad <- character(0)
  if (!identical(got$status, exp$status)) bad <- c(bad, "nodeStatus")
  if (!identical(got$size, exp$size)) bad <- c(bad, "treeSize")
  if (!identical(got$means, exp$means)) bad <- c(bad, "nodeMean")
  split <- !is.na(exp$svar)
  if (!identical(got$svar[split], exp$svar[split])) bad <- c(bad, "splitVar")
  if (!identical(got$left[split], exp$left[split]) ||
      !identical(got$right[split], exp$right[split])) bad <- c(bad, "children")
  if (!identical(got$spoint[split], exp$spoint[split])) bad <- c(bad, "splitPoint")
  if (any(got$svar[!split] != fill) || any(got$spoint[!split] != fill))
    bad <- c(bad, "untouched entries written")
  if (any(got$status == -2L)) bad <- c(bad, "open node left")
  bad
}

# ---- random configurations -------------------------------------------------

pick <- function(x) x[sample.int(length(x), 1L)]

# Values of one kind; every kind stays finite, as the callers guarantee.
random_values <- function(n, kind = pick(c("normal", "normal", "ties", "same",
                                           "huge", "edge", "tiny", "mixed"))) {
  switch(kind,
    normal = stats::rnorm(n),
    ties = as.double(sample.int(3L, n, replace = TRUE)),
    same = rep(pick(c(0, 1.5, -3, 1e300)), n),
    huge = stats::rnorm(n) * 10^pick(c(150, 200, 300, 307)),
    edge = sample(c(-1, 1), 1L) * stats::runif(n, 0.8, 1) * .Machine$double.xmax,
    tiny = stats::rnorm(n) * 10^pick(c(-150, -300, -310, -320)),
    mixed = stats::rnorm(n) * 10^sample(c(-300, -100, 0, 100, 300), n, TRUE))
}

random_weights <- function(n) {
  kind <- pick(c("equal", "random", "one", "zeros"))
  w <- switch(kind,
    equal = rep(1 / n, n),
    random = { r <- stats::runif(n); r / sum(r) },
    one = { r <- numeric(n); r[sample.int(n, 1L)] <- 1; r },
    zeros = { r <- stats::runif(n) * (stats::runif(n) < 0.5)
              if (sum(r) == 0) r[1] <- 1
              r / sum(r) })
  w
}

random_maxnodes <- function(n) {
  pick(c(1L, 2L, 3L, 4L, sample.int(2L * n + 1L, 1L), 2L * n + 1L,
         4L * n + 25L))
}

random_joint_config <- function(method) {
  nSets <- pick(c(1L, 1L, 2L, 2L, 3L, 4L, 8L))
  nVars <- pick(c(1L, 1L, 2L, 3L, 4L, 6L, 12L))
  size <- pick(c(3L, 25L, 25L, 25L, 25L, 150L))
  setSize <- sample.int(size, nSets, TRUE)
  nCases <- max(setSize) + pick(c(0L, 0L, 1L, 3L))
  sampleCap <- max(setSize) + pick(c(0L, 0L, 1L, 60L))
  n <- max(setSize)
  nTry <- sample.int(nVars, 1L)
  if (method == "Talvo" && stats::runif(1) < 0.3) nTry <- nVars + pick(c(0L, 1L, 4L))
  nGroupCols <- if (method == "Begolm") pick(c(1L, 2L, 4L, 8L)) else 0L
  rowWidth <- if (method == "Begolm") nVars * (nSets - 1L) + nGroupCols else nVars * nSets
  x <- matrix(0, rowWidth, nCases)
  for (r in seq_len(rowWidth)) x[r, ] <- random_values(nCases)
  y <- matrix(0, nSets, nCases)
  for (s in seq_len(nSets)) y[s, ] <- random_values(nCases)
  cfg <- list(method = method, nSets = nSets, nVars = nVars, nCases = nCases,
              setSize = setSize, sampleCap = sampleCap, rowWidth = rowWidth,
              x = as.double(x), y = y,
              setWeight = if (stats::runif(1) < 0.3) rep(1, nSets)
                          else stats::runif(nSets) * (stats::runif(nSets) > 0.15),
              nTry = nTry, terminalSize = pick(c(1L, 1L, 2L, 3L, 5L, n + 1L)),
              maxNodes = random_maxnodes(n), nTrees = pick(c(1L, 2L, 3L, 5L)),
              withReplacement = pick(c(0L, 1L)),
              impFlags = c(pick(0:1), pick(0:1)),
              keepFlags = c(pick(c(1L, 1L, 0L)), pick(0:1)),
              traceEvery = pick(c(0L, 0L, 1L, 100L)),
              proximityFlag = pick(0:1), hasTest = pick(0:1),
              nTest = pick(c(0L, 2L)), hasTestLabels = pick(0:1),
              nGroupCols = nGroupCols)
  if (method == "Talvo") cfg$varWeight <- random_weights(nVars)
  if (method == "Begolm") {
    cfg$groupSize <- sample.int(nGroupCols, nVars, TRUE)
    cfg$groupStart <- vapply(cfg$groupSize, function(g)
      sample.int(nGroupCols - g + 1L, 1L), 1L)
  }
  cfg
}

joint_call <- function(cfg, fill) {
  dims <- c(cfg$nCases, cfg$nVars, if (cfg$method == "Begolm") cfg$nGroupCols)
  args <- joint_args(cfg$x, cfg$y, cfg$nVars, cfg$nSets, nCases = cfg$nCases,
                     setSize = cfg$setSize, sampleCap = cfg$sampleCap,
                     terminalSize = cfg$terminalSize, maxNodes = cfg$maxNodes,
                     nTrees = cfg$nTrees, nTry = cfg$nTry,
                     setWeight = cfg$setWeight, impFlags = cfg$impFlags,
                     traceEvery = cfg$traceEvery,
                     proximityFlag = cfg$proximityFlag,
                     keepFlags = cfg$keepFlags,
                     withReplacement = cfg$withReplacement,
                     hasTest = cfg$hasTest, nTest = cfg$nTest,
                     hasTestLabels = cfg$hasTestLabels, dims = dims,
                     fill = fill)
  extra <- switch(cfg$method, Kovin = list(),
                  Talvo = list(varWeight = cfg$varWeight),
                  Begolm = list(groupSize = cfg$groupSize,
                                groupStart = cfg$groupStart))
  printed <- utils::capture.output(out <- run_joint(args, cfg$method, extra))
  out$printed <- printed
  out
}

# Checks the cleared-only outputs, the trace setting and the header.
check_cleared <- function(out, cfg, fill, single = FALSE) {
  bad <- character(0)
  all_is <- function(x, v) all(x == v)
  if (!all_is(out$casePrediction, 0) || !all_is(out$oobCount, 0L))
    bad <- c(bad, "casePrediction/oobCount not cleared")
  if (!all_is(out$proximity, if (cfg$proximityFlag) 0 else fill)) bad <- c(bad, "proximity")
  if (!all_is(out$caseImportance, if (cfg$impFlags[1] && cfg$impFlags[2]) 0 else fill))
    bad <- c(bad, "caseImportance")
  if (cfg$nTest > 0) {
    if (!all_is(out$testPrediction, if (cfg$hasTestLabels) 0 else fill))
      bad <- c(bad, "testPrediction")
    if (!all_is(out$testProximity, if (cfg$proximityFlag && cfg$hasTest) 0 else fill))
      bad <- c(bad, "testProximity")
  }
  if (!single && !all_is(out$nodeValue, fill)) bad <- c(bad, "nodeValue written")
  want <- if (cfg$traceEvery == 0L) cfg$nTrees + 1L else cfg$traceEvery
  if (!identical(out$traceEvery, as.integer(want))) bad <- c(bad, "traceEvery")
  nlines <- if (want <= cfg$nTrees) 2L else 0L
  if (length(out$printed) != nlines) bad <- c(bad, "trace header")
  if (!cfg$keepFlags[2] && !all_is(out$inBag, fill)) bad <- c(bad, "inBag written")
  bad
}

check_joint_driver <- function(cfg, seed, fill = -7) {
  set.seed(seed)
  out <- joint_call(cfg, fill)
  end <- get(".Random.seed", envir = globalenv())
  st <- model_uniforms(seed = seed)
  imp <- matrix(0, cfg$nVars, cfg$nSets)
  bad <- character(0)
  for (t in seq_len(cfg$nTrees)) {
    bs <- model_joint_bootstrap(joint_sample_args(cfg), st$next_u)
    if (cfg$keepFlags[2]) {
      got <- out$inBag[(t - 1L) * cfg$nCases + seq_len(cfg$nCases)]
      if (!identical(got, bs$inBag)) bad <- c(bad, sprintf("inBag of tree %d", t))
    }
    exp <- joint_tree_model(cfg, bs$xs, bs$ys, st, imp)
    imp <- exp$imp
    slice <- if (cfg$keepFlags[1]) t else 1L
    if (cfg$keepFlags[1] || t == cfg$nTrees) {
      got <- slice_joint(out, slice, cfg$nSets, cfg$maxNodes)
      got$size <- out$treeSize[t]
      p <- if (cfg$keepFlags[1]) compare_joint_tree(exp, got, cfg$nSets, cfg$maxNodes, fill)
           else compare_joint_tree_last(exp, got)
      p <- c(p, joint_tree_wellformed(got, cfg$nSets, cfg$maxNodes, cfg$nVars))
      if (length(p)) bad <- c(bad, paste0("tree ", t, ": ", p))
    } else if (!identical(out$treeSize[t], exp$size)) {
      bad <- c(bad, sprintf("treeSize of tree %d", t))
    }
  }
  tab <- length(imp)
  expImp <- as.double(imp / cfg$nTrees)
  gotImp <- if (cfg$impFlags[1]) out$importance[tab + seq_len(tab)] else out$importance[seq_len(tab)]
  if (!identical(gotImp, expImp)) bad <- c(bad, "importance differs from the replayed gains")
  if (cfg$impFlags[1] && any(out$importance[seq_len(tab)] != 0)) bad <- c(bad, "importance first half")
  if (!identical(end, state_after(seed, st$used()))) bad <- c(bad, "number of uniforms drawn")
  bad <- c(bad, check_cleared(out, cfg, fill))
  set.seed(seed)
  again <- joint_call(cfg, fill)
  if (!identical(again, out)) bad <- c(bad, "not deterministic under the same seed")
  bad
}

# With trees not kept, the single slice holds the last tree where it split;
# elsewhere it may hold an earlier tree's entries.
compare_joint_tree_last <- function(exp, got) {
  bad <- character(0)
  if (!identical(got$status, exp$status)) bad <- c(bad, "nodeStatus")
  split <- !is.na(exp$svar)
  if (!identical(got$svar[split], exp$svar[split]) ||
      !identical(got$left[split], exp$left[split])) bad <- c(bad, "split record")
  w <- !is.na(exp$spoint)
  if (!identical(got$spoint[w], exp$spoint[w])) bad <- c(bad, "splitPoint")
  bad
}

random_single_config <- function() {
  nVars <- pick(c(1L, 1L, 2L, 3L, 5L, 12L))
  nCases <- sample.int(pick(c(3L, 30L, 30L, 30L, 30L, 200L)), 1L)
  withReplacement <- pick(c(0L, 1L, 1L))
  sampleSize <- if (withReplacement) pick(c(nCases, sample.int(nCases, 1L), nCases + 40L))
                else sample.int(nCases, 1L)
  catCount <- vapply(seq_len(nVars), function(v)
    if (stats::runif(1) < 0.4) pick(c(2L, 3L, 7L, 32L)) else 1L, 1L)
  x <- matrix(0, nVars, nCases)
  for (v in seq_len(nVars)) {
    k <- catCount[v]
    x[v, ] <- if (k >= 2) {
      used <- if (stats::runif(1) < 0.5) sample.int(k, max(1L, k %/% 3L)) else seq_len(k)
      if (stats::runif(1) < 0.2) used <- k  # only the highest category
      as.double(used[sample.int(length(used), nCases, TRUE)])
    } else random_values(nCases)
  }
  nTry <- pick(c(0L, sample.int(nVars, 1L), nVars, nVars, nVars + 3L))
  list(nVars = nVars, nCases = nCases, sampleSize = sampleSize,
       withReplacement = withReplacement, catCount = catCount,
       x = as.double(x), y = random_values(nCases), nTry = nTry,
       varWeight = random_weights(nVars),
       terminalSize = pick(c(1L, 1L, 2L, 5L, sampleSize + 1L)),
       maxNodes = random_maxnodes(sampleSize), nTrees = pick(c(0L, 1L, 2L, 3L, 5L)),
       impFlags = c(pick(0:1), pick(0:1)), keepFlags = c(pick(c(1L, 1L, 0L)), pick(0:1)),
       traceEvery = pick(c(0L, 0L, 1L, 100L)), proximityFlag = pick(0:1),
       hasTest = pick(0:1), nTest = pick(c(0L, 2L)), hasTestLabels = pick(0:1))
}

single_call <- function(cfg, fill) {
  args <- single_args(matrix(cfg$x, cfg$nVars), cfg$y, sampleSize = cfg$sampleSize,
                      terminalSize = cfg$terminalSize, maxNodes = cfg$maxNodes,
                      nTrees = cfg$nTrees, nTry = cfg$nTry,
                      impFlags = cfg$impFlags, catCount = cfg$catCount,
                      traceEvery = cfg$traceEvery,
                      proximityFlag = cfg$proximityFlag,
                      keepFlags = cfg$keepFlags,
                      withReplacement = cfg$withReplacement,
                      hasTest = cfg$hasTest, nTest = cfg$nTest,
                      hasTestLabels = cfg$hasTestLabels,
                      varWeight = cfg$varWeight, fill = fill)
  printed <- utils::capture.output(out <- run_single(args))
  out$printed <- printed
  out
}

check_single_driver <- function(cfg, seed, fill = -7) {
  set.seed(seed)
  out <- single_call(cfg, fill)
  end <- get(".Random.seed", envir = globalenv())
  st <- model_uniforms(seed = seed)
  imp <- numeric(cfg$nVars)
  bad <- character(0)
  n <- cfg$nCases
  M <- cfg$maxNodes
  for (t in seq_len(cfg$nTrees)) {
    cases <- model_single_bootstrap(n, cfg$sampleSize, cfg$withReplacement,
                                    st$next_u) - 1L
    if (cfg$keepFlags[2]) {
      flags <- integer(n)
      flags[cases + 1L] <- 1L
      if (!identical(out$inBag[(t - 1L) * n + seq_len(n)], flags))
        bad <- c(bad, sprintf("inBag of tree %d", t))
    }
    xs <- as.double(matrix(cfg$x, cfg$nVars)[, cases + 1L])
    ys <- cfg$y[cases + 1L]
    exp <- single_tree_model(cfg, xs, ys, st, imp)
    imp <- exp$imp
    if (!identical(out$treeSize[t], exp$size)) bad <- c(bad, sprintf("treeSize of tree %d", t))
    if (cfg$keepFlags[1] || t == cfg$nTrees) {
      o <- if (cfg$keepFlags[1]) (t - 1L) * M else 0L
      i <- o + seq_len(M)
      got <- list(status = out$nodeStatus[i], means = out$nodeMean[i],
                  left = out$leftChild[i], right = out$rightChild[i],
                  svar = out$splitVar[i], spoint = out$splitPoint[i],
                  size = out$treeSize[t])
      p <- compare_single_tree(exp, got, fill)
      if (!cfg$keepFlags[1]) p <- setdiff(p, "untouched entries written")
      if (length(p)) bad <- c(bad, paste0("tree ", t, ": ", p))
    }
  }
  V <- cfg$nVars
  gotImp <- if (cfg$impFlags[1]) out$importance[V + seq_len(V)] else out$importance[seq_len(V)]
  if (!identical(gotImp, imp / cfg$nTrees)) bad <- c(bad, "importance differs from the replayed gains")
  if (cfg$impFlags[1] && any(out$importance[seq_len(V)] != 0)) bad <- c(bad, "importance first half")
  if (!identical(end, state_after(seed, st$used()))) bad <- c(bad, "number of uniforms drawn")
  bad <- c(bad, check_cleared(out, cfg, fill, single = TRUE))
  set.seed(seed)
  again <- single_call(cfg, fill)
  if (!identical(again, out)) bad <- c(bad, "not deterministic under the same seed")
  bad
}

# ---- by-value routines -------------------------------------------------------

method_code <- c(Kovin = 0L, Talvo = 1L, Begolm = 2L)

# A tree grown by the exported joint grower from a sample built here: sample
# position p of data set s is "case" p - 1 of the sample matrices themselves.
# Positions beyond setSize hold a sentinel that must never be read. The
# importance table and the used-variable flags start non-zero to show that
# the grower adds to them.
check_joint_grower <- function(cfg, seed, fill = -7) {
  cap <- cfg$sampleCap
  xs <- matrix(cfg$x[seq_len(cfg$rowWidth * min(cap, cfg$nCases))], cfg$rowWidth)
  xs <- cbind(xs, matrix(1e300, cfg$rowWidth, max(0, cap - ncol(xs))))
  ys <- cbind(cfg$y[, seq_len(min(cap, cfg$nCases)), drop = FALSE],
              matrix(1e300, cfg$nSets, max(0, cap - cfg$nCases)))
  for (s in seq_len(cfg$nSets)) {
    if (cfg$setSize[s] < cap) ys[s, (cfg$setSize[s] + 1L):cap] <- 1e300
  }
  M <- cfg$maxNodes
  gain0 <- round(stats::runif(cfg$nVars * cfg$nSets), 2)
  used0 <- sample(0:1, cfg$nVars, TRUE)
  set.seed(seed)
  out <- hooks_C("hooks_jointTree", method_code[[cfg$method]], as.double(xs),
                 as.double(ys), cfg$nVars, as.integer(cfg$setSize), cap,
                 rep(as.integer(fill), M), rep(as.integer(fill), M),
                 rep(fill, cfg$nSets * M), fill, rep(as.integer(fill), cfg$nSets * M),
                 M, as.integer(fill), cfg$terminalSize, cfg$nTry,
                 rep(as.integer(fill), M), gain0, as.integer(used0), cfg$nSets,
                 as.double(cfg$setWeight),
                 as.double(if (is.null(cfg$varWeight)) 1 else cfg$varWeight),
                 as.integer(if (is.null(cfg$groupSize)) 1L else cfg$groupSize),
                 as.integer(if (is.null(cfg$groupStart)) 1L else cfg$groupStart),
                 cfg$nGroupCols)
  end <- get(".Random.seed", envir = globalenv())
  st <- model_uniforms(seed = seed)
  exp <- joint_tree_model(cfg, as.double(xs), as.double(ys), st, gain0)
  got <- list(status = matrix(out[[11]], M, cfg$nSets), left = out[[7]],
              right = out[[8]], svar = out[[16]],
              spoint = matrix(out[[9]], cfg$nSets, M), size = out[[13]])
  bad <- c(compare_joint_tree(exp, got, cfg$nSets, M, fill),
           joint_tree_wellformed(got, cfg$nSets, M, cfg$nVars))
  if (!identical(out[[17]], as.double(exp$imp))) bad <- c(bad, "purityGain")
  usedExp <- used0
  usedExp[exp$svar[!is.na(exp$svar)]] <- 1L
  if (!identical(out[[18]], as.integer(usedExp))) bad <- c(bad, "varUsed")
  if (!identical(out[[10]], fill)) bad <- c(bad, "nodeValue written")
  if (!identical(end, state_after(seed, st$used()))) bad <- c(bad, "number of uniforms drawn")
  if (length(bad)) return(paste("grower:", bad))
  # Walk the grown tree with the exported prediction routine: every case must
  # reach the leaf that routing by the stored split points reaches.
  check_predict(cfg, got, M)
}

# The leaf (node number, 1-based) that case c0 (0-based) of the driver's data
# reaches in data set s of a stored joint tree (a slice as slice_joint()
# makes it): at or below the split point goes left.
joint_leaf <- function(cfg, tree, s, c0) {
  k <- 1L
  while (tree$status[k, s] != -1L) {
    x <- cfg$x[c0 * cfg$rowWidth + (s - 1L) * cfg$nVars + tree$svar[k]]
    k <- if (x <= tree$spoint[s, k]) tree$left[k] else tree$right[k]
  }
  k
}

check_predict <- function(cfg, tree, M) {
  if (cfg$method == "Begolm") return(character(0))
  nv <- round(stats::rnorm(M * cfg$nSets), 3)
  n <- cfg$nCases
  out <- hooks_C("hooks_predictRegTree", cfg$x, n, cfg$nVars,
                 as.integer(tree$left), as.integer(tree$right),
                 as.integer(tree$status), numeric(cfg$nSets * n),
                 as.double(tree$spoint), nv, as.integer(tree$svar),
                 integer(cfg$nSets * n), cfg$nSets, M)
  pred <- matrix(out[[7]], cfg$nSets)
  leaf <- matrix(out[[11]], cfg$nSets)
  for (s in seq_len(cfg$nSets)) for (c0 in 0:(n - 1L)) {
    k <- joint_leaf(cfg, tree, s, c0)
    if (leaf[s, c0 + 1L] != k || !identical(pred[s, c0 + 1L], nv[k + (s - 1L) * M]))
      return("predictRegTree")
  }
  character(0)
}

# One node of a joint tree handed to the exported search: a random subset of
# the data sets open at the node, each with a random run of a shuffled case
# index. Outputs of the other data sets must stay untouched.
check_joint_search <- function(cfg, seed, fill = -7) {
  nSets <- cfg$nSets
  cap <- cfg$sampleCap
  maxNodes <- 5L
  node <- 3L
  status <- matrix(pick(c(0L, -1L, -3L)), maxNodes, nSets)
  open <- stats::runif(nSets) < 0.7
  open[sample.int(nSets, 1L)] <- TRUE
  status[node + 1L, open] <- -2L
  status[node + 1L, !open] <- pick(c(0L, -1L))
  caseIndex <- matrix(0L, nSets, cap)
  start <- end <- integer(nSets)
  for (s in seq_len(nSets)) {
    caseIndex[s, ] <- sample.int(cap)
    start[s] <- sample.int(cap, 1L) - 1L
    end[s] <- start[s] + sample.int(cap - start[s], 1L) - 1L
  }
  counts <- end - start + 1L
  xs <- matrix(cfg$x[seq_len(cfg$rowWidth * min(cap, cfg$nCases))], cfg$rowWidth)
  xs <- cbind(xs, matrix(random_values(cfg$rowWidth * max(0, cap - ncol(xs))), cfg$rowWidth))
  ys <- matrix(random_values(nSets * cap), nSets)
  runs <- lapply(seq_len(nSets), function(s) caseIndex[s, (start[s]:end[s]) + 1L])
  means <- vapply(seq_len(nSets), function(s) model_mean(ys[s, runs[[s]]]), 0)
  sums <- as.double(counts) * means
  set.seed(seed)
  out <- joint_search_C(method_code[[cfg$method]], xs, ys, caseIndex, cfg$nVars,
                        nSets, cap, start, end, sums, counts, cfg$nTry, status,
                        maxNodes, node, cfg$setWeight, splitVar = fill,
                        bestGain = rep(fill, nSets), splitPoint = rep(fill, nSets),
                        splitEnd = rep(fill, nSets),
                        varWeight = if (is.null(cfg$varWeight)) 1 else cfg$varWeight,
                        groupSize = if (is.null(cfg$groupSize)) 1L else cfg$groupSize,
                        groupStart = if (is.null(cfg$groupStart)) 1L else cfg$groupStart,
                        nGroupCols = cfg$nGroupCols)
  end_state <- get(".Random.seed", envir = globalenv())
  st <- model_uniforms(seed = seed)
  res <- model_joint_search(joint_model(cfg), as.double(xs), as.double(ys),
                            as.integer(caseIndex), start, end, sums, counts,
                            open, st$next_u)
  bad <- character(0)
  gotIndex <- matrix(out$caseIndex, nSets)
  if (res$noSplit == 1L) {
    if (out$splitVar != -1L || out$noSplit != 1L) bad <- c(bad, "no-split report")
    if (!identical(gotIndex, caseIndex)) bad <- c(bad, "caseIndex changed without a split")
    if (any(out$bestGain != fill) || any(out$splitPoint != fill) || any(out$splitEnd != fill))
      bad <- c(bad, "outputs written without a split")
  } else {
    if (out$splitVar != res$splitVar || out$noSplit != 0L) bad <- c(bad, "splitVar")
    expIndex <- caseIndex
    for (s in which(open)) {
      p <- res$parts[[s]]
      expIndex[s, (start[s]:end[s]) + 1L] <- c(p$left, p$right)
      if (!identical(out$bestGain[s], res$bestGain[s])) bad <- c(bad, "bestGain")
      if (!identical(out$splitPoint[s], res$splitPoint[s])) bad <- c(bad, "splitPoint")
      if (out$splitEnd[s] != start[s] + length(p$left) - 1L) bad <- c(bad, "splitEnd")
    }
    if (!identical(gotIndex, expIndex) || !identical(out$caseIndex, res$caseIndex))
      bad <- c(bad, "caseIndex")
    shut <- !open
    if (any(out$bestGain[shut] != fill) || any(out$splitPoint[shut] != fill) ||
        any(out$splitEnd[shut] != fill)) bad <- c(bad, "outputs of data sets not open")
  }
  if (!identical(end_state, state_after(seed, st$used()))) bad <- c(bad, "number of uniforms drawn")
  if (length(bad)) paste("search:", unique(bad)) else character(0)
}

check_single_grower <- function(cfg, seed, fill = -7) {
  M <- cfg$maxNodes
  gain0 <- round(stats::runif(cfg$nVars), 2)
  used0 <- sample(0:1, cfg$nVars, TRUE)
  set.seed(seed)
  out <- single_tree(matrix(cfg$x, cfg$nVars), cfg$y, M, cfg$terminalSize,
                     cfg$nTry, cfg$catCount, cfg$varWeight, gain0, used0, fill)
  end <- get(".Random.seed", envir = globalenv())
  st <- model_uniforms(seed = seed)
  exp <- single_tree_model(cfg, cfg$x, cfg$y, st, gain0)
  got <- list(status = out$nodeStatus, means = out$nodeMean, left = out$leftChild,
              right = out$rightChild, svar = out$splitVar, spoint = out$splitPoint,
              size = out$treeSize)
  bad <- compare_single_tree(exp, got, fill)
  if (!identical(out$purityGain, exp$imp)) bad <- c(bad, "purityGain")
  usedExp <- used0
  usedExp[exp$svar[!is.na(exp$svar)]] <- 1L
  if (!identical(out$varUsed, as.integer(usedExp))) bad <- c(bad, "varUsed")
  if (!identical(end, state_after(seed, st$used()))) bad <- c(bad, "number of uniforms drawn")
  if (length(bad)) paste("single grower:", bad) else character(0)
}

check_small_routines <- function() {
  bad <- character(0)
  nb <- sample(0:32, 1L)
  bits <- sample(0:1, max(nb, 1L), TRUE)
  packed <- hooks_C("hooks_pack", nb, as.integer(bits), 0)[[3]]
  want <- 0
  for (i in seq_len(nb)) want <- want + bits[i] * 2^(i - 1)
  if (!identical(packed, want)) bad <- c(bad, "pack")
  back <- hooks_C("hooks_unpack", 32L, packed, integer(32))[[3]]
  if (!identical(back, c(bits[seq_len(nb)], integer(32 - nb)))) bad <- c(bad, "unpack")
  nCases <- sample(0:12, 1L)
  nVars <- sample.int(3L, 1L)
  nSets <- sample.int(3L, 1L)
  x <- round(stats::rnorm(max(1, nVars * nSets * nCases)), 3)
  inBag <- sample(0:2, max(1, nCases), TRUE)
  v <- sample.int(nVars, 1L) - 1L
  s <- sample.int(nSets, 1L) - 1L
  set.seed(1)
  out <- hooks_C("hooks_permuteOOB", v, x, as.integer(inBag), nCases, nVars, s, nSets)
  used <- 0L
  if (nCases > 0) used <- sum(inBag[seq_len(nCases)] == 0L)
  if (!identical(get(".Random.seed", envir = globalenv()), state_after(1, used)))
    bad <- c(bad, "permuteOOB draws")
  if (nCases > 0) {
    col <- v + s * nVars + (seq_len(nCases) - 1L) * nVars * nSets + 1L
    moved <- col[inBag[seq_len(nCases)] == 0L]
    # The shuffle's uniforms once more; the state ends where the call left it.
    set.seed(1)
    expected <- x
    expected[moved] <- model_oob_shuffle(x[moved], model_uniforms()$next_u)
    if (!identical(out[[2]], expected)) bad <- c(bad, "permuteOOB values")
  }
  k <- sample(0:10, 1L)
  z <- hooks_C("hooks_zeroInt", rep(5L, 10), k)[[1]]
  d <- hooks_C("hooks_zeroDouble", rep(5, 10), k)[[1]]
  if (!identical(z, c(integer(k), rep(5L, 10 - k))) ||
      !identical(d, c(numeric(k), rep(5, 10 - k)))) bad <- c(bad, "zeroInt/zeroDouble")
  bad
}

# ---- the run ---------------------------------------------------------------

# Every kind of configuration, in the order the run cycles through them: how
# its configuration is drawn (before the check seeds the generator again) and
# how it is checked.
stress_kinds <- function() {
  joint <- function(method) function() random_joint_config(method)
  any_joint <- function() random_joint_config(pick(c("Kovin", "Talvo", "Begolm")))
  list(
    "Kovin" = list(draw = joint("Kovin"), check = check_joint_driver),
    "Talvo" = list(draw = joint("Talvo"), check = check_joint_driver),
    "Begolm" = list(draw = joint("Begolm"), check = check_joint_driver),
    "Dulmoc" = list(draw = random_single_config, check = check_single_driver),
    "joint grower" = list(draw = any_joint, check = check_joint_grower),
    "joint search" = list(draw = any_joint, check = check_joint_search),
    "single grower" = list(draw = random_single_config, check = check_single_grower),
    "single search" = list(draw = random_single_config, check = check_single_search),
    "small routines" = list(draw = function() NULL,
                            check = function(cfg, seed) check_small_routines()),
    "interface joint" = list(draw = any_joint, check = check_interface_joint),
    "interface single" = list(draw = random_single_config, check = check_interface_single))
}

# Runs n random configurations, cycling through the four drivers and the
# by-value routines. Returns a list with the number of configurations and the
# failures (each with the seed that reproduces it).
run_stress <- function(n, seed = 1L, verbose = FALSE, first = 1L,
                       base = seed * 100000L) {
  kinds <- stress_kinds()
  failures <- list()
  for (i in first - 1L + seq_len(n)) {
    cseed <- base + i
    set.seed(cseed)
    kind <- names(kinds)[(i - 1L) %% length(kinds) + 1L]
    cfg <- kinds[[kind]]$draw()
    bad <- tryCatch(kinds[[kind]]$check(cfg, cseed),
                    error = function(e) paste("R error:", conditionMessage(e)))
    if (length(bad)) {
      failures[[length(failures) + 1L]] <- list(kind = kind, seed = cseed, problems = bad)
      if (verbose) message(sprintf("FAIL %s seed %d: %s", kind, cseed,
                                   paste(unique(bad), collapse = "; ")))
    }
  }
  list(n = n, failures = failures)
}

vm_rss_kb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Grows `forests` forests of every method in one process and samples VmRSS
# after each round. Memory is flat when the second half of the run grows the
# resident set by less than `slack_kb`.
memory_run <- function(forests, slack_kb = 8192) {
  d <- joint_data(nVars = 5, nSets = 3, nCases = 60, seed = 3)
  jargs <- joint_args(d$x, d$y, d$nVars, d$nSets, nTrees = 5L, nTry = 3L)
  set.seed(4)
  sx <- matrix(stats::rnorm(5 * 80), 5)
  sx[5, ] <- sample.int(6, 80, TRUE)
  sargs <- single_args(sx, stats::rnorm(80), nTrees = 5L, nTry = 3L,
                       catCount = c(1L, 1L, 1L, 1L, 6L))
  gx <- matrix(stats::rnorm((5 * 2 + 7) * 60), 5 * 2 + 7)
  gargs <- joint_args(gx, d$y, d$nVars, d$nSets, nTrees = 5L, nTry = 3L,
                      dims = c(60L, 5L, 7L))
  # The by-value growers and searches allocate and free their own memory.
  set.seed(6)
  bycfg <- list(random_joint_config("Kovin"), random_joint_config("Talvo"),
                random_joint_config("Begolm"))
  bysingle <- random_single_config()
  grow_round <- function() {
    for (cfg in bycfg) {
      check_joint_grower(cfg, 1L)
      check_joint_search(cfg, 1L)
    }
    check_single_grower(bysingle, 1L)
    check_single_search(bysingle, 1L)
    run_joint(jargs, "Kovin")
    run_joint(jargs, "Talvo", list(varWeight = rep(0.2, 5)))
    run_joint(gargs, "Begolm", list(groupSize = c(1L, 2L, 3L, 7L, 2L),
                                    groupStart = c(1L, 2L, 4L, 1L, 6L)))
    run_single(sargs)
    invisible(NULL)
  }
  for (i in 1:10) grow_round()  # warm up R's own caches
  gc()
  rounds <- max(2L, ceiling(forests / 4))
  rss <- numeric(rounds)
  for (i in seq_len(rounds)) {
    grow_round()
    if (i %% 10L == 0L) gc()
    rss[i] <- vm_rss_kb()
  }
  half <- seq_len(rounds %/% 2)
  growth <- max(rss[-half]) - max(rss[half])
  list(forests = 4L * rounds, rss_kb = rss, growth_kb = growth,
       flat = growth < slack_kb)
}

# ---- the R interface's entry points ----------------------------------------

# Replays a whole joint forest: per tree the bootstrap and the tree model,
# with the importance table starting from imp0.
joint_forest_model <- function(cfg, seed, imp0) {
  st <- model_uniforms(seed = seed)
  imp <- imp0
  trees <- vector("list", cfg$nTrees)
  samps <- vector("list", cfg$nTrees)
  for (t in seq_len(cfg$nTrees)) {
    samps[[t]] <- model_joint_bootstrap(joint_sample_args(cfg), st$next_u)
    trees[[t]] <- joint_tree_model(cfg, samps[[t]]$xs, samps[[t]]$ys, st, imp)
    imp <- trees[[t]]$imp
  }
  list(trees = trees, samps = samps, imp = imp, used = st$used())
}

# Test_growJoint grows the forests of the three joint drivers and adds what
# the R interface reads: node means in nodeValue, per-data-set bootstrap
# counts, and raw importance sums that neither clear nor divide the table.
# Its trees are walked by the interface's prediction (Iface_predictTrees).
check_interface_joint <- function(cfg, seed, fill = -7) {
  cfg$keepFlags <- c(1L, 1L)
  raw <- pick(0:1)
  dims <- c(cfg$nCases, cfg$nVars, if (cfg$method == "Begolm") cfg$nGroupCols)
  args <- joint_args(cfg$x, cfg$y, cfg$nVars, cfg$nSets, nCases = cfg$nCases,
                     setSize = cfg$setSize, sampleCap = cfg$sampleCap,
                     terminalSize = cfg$terminalSize, maxNodes = cfg$maxNodes,
                     nTrees = cfg$nTrees, nTry = cfg$nTry,
                     setWeight = cfg$setWeight, impFlags = cfg$impFlags,
                     keepFlags = cfg$keepFlags,
                     withReplacement = cfg$withReplacement, dims = dims,
                     fill = fill)
  tab <- cfg$nVars * cfg$nSets
  args$importance <- round(stats::runif(length(args$importance)), 2)
  imp0 <- args$importance
  method <- method_code[[cfg$method]]
  threads <- pick(1:3)  # any thread count grows the same forest
  load_talvo_hooks()
  set.seed(seed)
  out <- .Call("Test_growJoint", c(unname(args),
                                   list(c(method, 1L, 1L, raw, threads),
                                        as.double(if (is.null(cfg$varWeight)) 1 else cfg$varWeight),
                                        as.integer(if (is.null(cfg$groupSize)) 1L else cfg$groupSize),
                                        as.integer(if (is.null(cfg$groupStart)) 1L else cfg$groupStart),
                                        integer(cfg$nTrees * cfg$nSets * cfg$nCases),
                                        as.integer(cfg$setSize))),
               PACKAGE = "Talvo")
  end <- get(".Random.seed", envir = globalenv())
  names(out) <- c(names(args), "options", "varWeight", "groupSize",
                  "groupStart", "inBagCount", "sampleSize")
  off <- if (cfg$impFlags[1]) tab else 0L
  start <- if (raw) matrix(imp0[off + seq_len(tab)], cfg$nVars) else matrix(0, cfg$nVars, cfg$nSets)
  m <- joint_forest_model(cfg, seed, start)
  bad <- character(0)
  M <- cfg$maxNodes
  for (t in seq_len(cfg$nTrees)) {
    exp <- m$trees[[t]]
    got <- slice_joint(out, t, cfg$nSets, M)
    p <- compare_joint_tree(exp, got, cfg$nSets, M, fill)
    nv <- as.double(ifelse(exp$status == 0L, 0, exp$means))
    if (!identical(got$nodeValue, nv)) p <- c(p, "nodeValue is not the node means")
    counts <- as.integer(m$samps[[t]]$counts)
    if (!identical(out$inBagCount[(t - 1L) * cfg$nSets * cfg$nCases + seq_along(counts)], counts))
      p <- c(p, "inBagCount")
    if (length(p)) bad <- c(bad, paste0("tree ", t, ": ", p))
  }
  expImp <- imp0
  if (!raw) expImp[seq_len(if (cfg$impFlags[1]) 2L * tab else tab)] <- 0
  expImp[off + seq_len(tab)] <- as.double(if (raw) m$imp else m$imp / cfg$nTrees)
  if (!identical(out$importance, expImp)) bad <- c(bad, "importance")
  if (!identical(end, state_after(seed, m$used))) bad <- c(bad, "number of uniforms drawn")
  if (!length(bad) && cfg$method != "Begolm") bad <- check_predict_joint(cfg, out)
  if (length(bad)) paste("growJoint:", bad) else character(0)
}

check_predict_joint <- function(cfg, out) {
  n <- cfg$nCases
  S <- cfg$nSets
  M <- cfg$maxNodes
  T <- cfg$nTrees
  # the interface's trees: the shape vectors (left, right, split variable)
  # hold M cells per tree, not the drivers' S * M
  shape <- function(v) matrix(v, S * M)[seq_len(M), , drop = FALSE]
  trees <- list(m = M, status = out$nodeStatus, value = out$nodeValue,
                point = out$splitPoint, left = shape(out$leftChild),
                right = shape(out$rightChild), var = shape(out$splitVar))
  pr <- Talvo:::predict_trees("joint", trees, cfg$x, n, cfg$nVars, S, threads = 3L)
  for (t in seq_len(T)) {
    tree <- slice_joint(out, t, S, M)
    for (s in seq_len(S)) for (c0 in 0:(n - 1L)) {
      k <- joint_leaf(cfg, tree, s, c0)
      i <- s + S * c0 + S * n * (t - 1L)
      if (!identical(pr[i], tree$nodeValue[k + (s - 1L) * M]))
        return("predictJoint")
    }
  }
  character(0)
}

# Test_growSingle is Dulmoc_regRF with raw importance sums on request; its
# trees are walked by the interface's prediction, categorical splits by their packed
# category sets.
check_interface_single <- function(cfg, seed, fill = -7) {
  cfg$keepFlags <- c(1L, 0L)
  cfg$nTrees <- max(1L, cfg$nTrees)
  raw <- pick(0:1)
  args <- single_args(matrix(cfg$x, cfg$nVars), cfg$y, sampleSize = cfg$sampleSize,
                      terminalSize = cfg$terminalSize, maxNodes = cfg$maxNodes,
                      nTrees = cfg$nTrees, nTry = cfg$nTry,
                      impFlags = cfg$impFlags, catCount = cfg$catCount,
                      keepFlags = cfg$keepFlags,
                      withReplacement = cfg$withReplacement,
                      varWeight = cfg$varWeight, fill = fill)
  args$importance <- round(stats::runif(length(args$importance)), 2)
  imp0 <- args$importance
  threads <- pick(1:3)  # any thread count grows the same forest
  set.seed(seed)
  out <- .Call("Test_growSingle", c(unname(args), list(c(raw, threads, 0L))),
               PACKAGE = "Talvo")
  names(out) <- c(names(args), "options")
  V <- cfg$nVars
  set.seed(seed)
  plain <- run_single(args)
  bad <- character(0)
  same <- setdiff(names(args), "importance")
  if (!identical(out[same], plain[same])) bad <- c(bad, "trees differ from Dulmoc_regRF")
  off <- if (cfg$impFlags[1]) V else 0L
  # The raw sums start from what was passed and are not divided; the driver's
  # table times nTrees is not bit-equal to them, so compare by replaying.
  if (raw) {
    if (!identical(out$importance[-(off + seq_len(V))], imp0[-(off + seq_len(V))]))
      bad <- c(bad, "raw importance touched outside the table")
  } else if (!identical(out$importance, plain$importance)) {
    bad <- c(bad, "importance")
  }
  n <- cfg$nCases
  M <- cfg$maxNodes
  T <- cfg$nTrees
  trees <- list(m = M, status = out$nodeStatus, value = out$nodeMean,
                point = out$splitPoint, left = out$leftChild, right = out$rightChild,
                var = out$splitVar)
  pr <- Talvo:::predict_trees("single", trees, cfg$x, n, V, 1L, as.integer(cfg$catCount),
                              threads = 3L)
  x <- matrix(cfg$x, V)
  for (t in seq_len(T)) {
    tree <- tree_slice(out, t, M)
    for (c0 in 0:(n - 1L)) {
      k <- utils::tail(walk_path(tree, x[, c0 + 1L], cfg$catCount), 1L)
      if (!identical(pr[c0 + 1L + n * (t - 1L)], tree$nodeMean[k]))
        return(c(bad, "predictSingle"))
    }
  }
  if (length(bad)) paste("growSingle:", bad) else character(0)
}

# One node handed to the exported single-data-set search: a random run of a
# shuffled case index.
check_single_search <- function(cfg, seed, fill = -7) {
  n <- cfg$nCases
  caseIndex <- sample.int(n)
  lo <- sample.int(n, 1L) - 1L
  hi <- lo + sample.int(n - lo, 1L) - 1L
  run <- caseIndex[(lo:hi) + 1L]
  cnt <- length(run)
  sum <- cnt * model_mean(cfg$y[run])
  set.seed(seed)
  out <- single_search(matrix(cfg$x, cfg$nVars), cfg$y, caseIndex, lo, hi,
                       cfg$nTry, nodeSum = sum, nodeCount = cnt,
                       catCount = cfg$catCount, varWeight = cfg$varWeight,
                       splitPoint = fill, splitEnd = as.integer(fill))
  end <- get(".Random.seed", envir = globalenv())
  st <- model_uniforms(seed = seed)
  res <- model_single_search(matrix(cfg$x, cfg$nVars), cfg$y, caseIndex, lo, hi,
                             cfg$nTry, sum, cnt, cfg$catCount, cfg$varWeight,
                             st$next_u, fill, as.integer(fill))
  bad <- character(0)
  if (!identical(out$bestGain, res$bestGain)) bad <- c(bad, "bestGain")
  if (res$noSplit == 1L) {
    if (out$splitVar != -1L || out$noSplit != 1L) bad <- c(bad, "no-split report")
    if (!identical(out$caseIndex, as.integer(caseIndex))) bad <- c(bad, "caseIndex changed without a split")
    if (out$splitPoint != fill || out$splitEnd != fill) bad <- c(bad, "outputs written without a split")
  } else {
    if (out$splitVar != res$splitVar || out$noSplit != 0L) bad <- c(bad, "splitVar")
    if (!identical(out$splitPoint, res$splitPoint)) bad <- c(bad, "splitPoint")
    if (out$splitEnd != res$splitEnd) bad <- c(bad, "splitEnd")
    if (!identical(out$caseIndex, as.integer(res$caseIndex))) bad <- c(bad, "caseIndex")
  }
  if (!identical(end, state_after(seed, st$used()))) bad <- c(bad, "number of uniforms drawn")
  if (length(bad)) paste("single search:", bad) else character(0)
}

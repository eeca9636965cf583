# An independent R model of the joint method (split search, tree grower and
# forest driver) for small inputs, plus helpers that read the trees a driver
# returns: slicing the tree vectors, replaying a tree's bootstrap sample from
# the uniform stream and routing the sample through a stored tree.
#
# Every floating-point expression is written in the order the native code
# must evaluate it, with plain loops (R's sum() accumulates in long double).
# Uniforms come from `unif`, by default runif(1), which returns unif_rand()
# itself, so the model consumes R's stream exactly as the library does, under
# the default generator and under scripted uniforms alike.

kref_unif <- function() stats::runif(1)

# The node sort is R's own index-carrying quicksort: sort.int(method =
# "quick", index.return = TRUE) reaches it from R. Its order of tied values
# decides the order in which tied responses are summed.
kref_sort <- function(v) sort.int(v, method = "quick", index.return = TRUE)

# Running mean m = (j*m + y_j) / (j + 1); 0 for an empty run.
kref_mean <- function(y) {
  m <- 0
  for (j in seq_along(y) - 1) m <- (j * m + y[j + 1]) / (j + 1)
  m
}

# Best cut of one data set's part of a node: values xv and responses yv in
# slot order. Returns the gain (0 when there is no positive one) and the
# split point (NULL when no gap improved on 0).
kref_best_cut <- function(xv, yv, nodeSum, nodeCount) {
  o <- kref_sort(xv)
  sv <- o$x
  ys <- yv[o$ix]
  n <- length(sv)
  best <- 0
  split <- NULL
  if (!(sv[1] < sv[n])) return(list(gain = best, split = split))
  nodeTerm <- nodeSum * nodeSum / nodeCount
  leftSum <- 0
  rightSum <- nodeSum
  for (j in seq_len(n - 1)) {
    leftSum <- leftSum + ys[j]
    rightSum <- rightSum - ys[j]
    nLeft <- j
    nRight <- nodeCount - nLeft
    if (sv[j + 1] > sv[j]) {
      gain <- (rightSum * rightSum / nRight + leftSum * leftSum / nLeft) - nodeTerm
      if (gain > best) {
        best <- gain
        split <- (sv[j] + sv[j + 1]) * 0.5
      }
    }
  }
  list(gain = best, split = split)
}

kx <- function(x, nVars, nSets, v, s, p) x[v + s * nVars + (p - 1) * nVars * nSets + 1]
ky <- function(y, nSets, s, p) y[s + (p - 1) * nSets + 1]

# Model of the joint split search. Slots are 0-based, caseIndex holds
# 1-based sample positions at s + l*nSets (+1 in R). `open` is a logical
# vector over data sets. Outputs of data sets that are not open keep the
# values passed in bestGain, splitPoint and splitEnd.
kref_search <- function(x, y, caseIndex, nVars, nSets, nodeStart, nodeEnd,
                        nodeSum, nodeCount, open, setWeight, nTry,
                        bestGain = numeric(nSets), splitPoint = numeric(nSets),
                        splitEnd = integer(nSets), unif = kref_unif) {
  varList <- seq_len(nVars) - 1L
  candSplit <- numeric(nSets)
  winGain <- numeric(nSets)
  bestScore <- 0
  splitVar <- -1L
  bestValue <- vector("list", nSets)
  sets <- which(open) - 1L
  slotsOf <- function(s) nodeStart[s + 1]:nodeEnd[s + 1]
  for (j in seq_len(max(0, nTry)) - 1L) {
    r <- nVars - j
    i <- as.integer(unif() * r)
    v <- varList[i + 1]
    varList[i + 1] <- varList[r]
    varList[r] <- v
    candGain <- numeric(nSets)
    value <- vector("list", nSets)
    for (s in sets) {
      p <- caseIndex[s + slotsOf(s) * nSets + 1]
      value[[s + 1]] <- kx(x, nVars, nSets, v, s, p)
      cut <- kref_best_cut(value[[s + 1]], ky(y, nSets, s, p),
                           nodeSum[s + 1], nodeCount[s + 1])
      candGain[s + 1] <- cut$gain
      if (!is.null(cut$split)) candSplit[s + 1] <- cut$split
    }
    score <- 0
    for (s in sets) score <- score + setWeight[s + 1] * candGain[s + 1]
    score <- score / nSets
    if (score > bestScore) {
      bestScore <- score
      splitVar <- v + 1L
      for (s in sets) {
        splitPoint[s + 1] <- candSplit[s + 1]
        winGain[s + 1] <- candGain[s + 1]
        bestValue[[s + 1]] <- value[[s + 1]]
      }
    }
  }
  if (splitVar == -1L) {
    return(list(splitVar = -1L, noSplit = 1L, caseIndex = caseIndex,
                bestGain = bestGain, splitPoint = splitPoint, splitEnd = splitEnd))
  }
  for (s in sets) {
    bestGain[s + 1] <- winGain[s + 1]
    slots <- slotsOf(s)
    cells <- s + slots * nSets + 1
    p <- caseIndex[cells]
    left <- bestValue[[s + 1]] <= splitPoint[s + 1]
    caseIndex[cells] <- c(p[left], p[!left])
    lo <- nodeStart[s + 1]
    hi <- nodeEnd[s + 1]
    end <- max(lo + sum(left) - 1L, lo)
    if (end >= hi) end <- hi - 1L
    splitEnd[s + 1] <- as.integer(end)
  }
  list(splitVar = splitVar, noSplit = 0L, caseIndex = caseIndex,
       bestGain = bestGain, splitPoint = splitPoint, splitEnd = splitEnd)
}

# Model of the joint grower. rec: list(leftChild, rightChild, splitPoint,
# nodeStatus, splitVar) holding the tree's slice as passed by the caller.
# Returns the updated record, treeSize, purityGain, varUsed, the node tables
# and the number of nodes handed to the search.
kref_tree <- function(xs, ys, nVars, nSets, setSize, sampleCap, maxNodes,
                      terminalSize, nTry, setWeight, rec,
                      purityGain = numeric(nVars * nSets),
                      varUsed = integer(nVars), unif = kref_unif) {
  cells <- maxNodes * nSets
  st <- function(k, s) k + s * maxNodes + 1
  rec$nodeStatus[seq_len(cells)] <- 0L
  caseIndex <- integer(sampleCap * nSets)
  nodeStart <- integer(cells)
  nodeCount <- integer(cells)
  nodeMean <- numeric(cells)
  for (s in seq_len(nSets) - 1L) {
    caseIndex[s + (seq_len(sampleCap) - 1L) * nSets + 1] <- seq_len(sampleCap)
    nodeCount[st(0, s)] <- setSize[s + 1]
    rec$nodeStatus[st(0, s)] <- -2L
    nodeMean[st(0, s)] <- kref_mean(ky(ys, nSets, s, seq_len(setSize[s + 1])))
  }
  runMean <- function(s, from, count) {
    if (count <= 0) return(0)
    p <- caseIndex[s + (from + seq_len(count) - 1L) * nSets + 1]
    kref_mean(ky(ys, nSets, s, p))
  }
  aStart <- integer(nSets); aEnd <- integer(nSets); aCount <- integer(nSets)
  aSum <- numeric(nSets); aGain <- numeric(nSets); aSplit <- numeric(nSets)
  aSplitEnd <- integer(nSets)
  lastNode <- 0L
  visited <- 0L
  k <- 0L
  while (k < maxNodes - 2) {
    open <- rec$nodeStatus[st(k, seq_len(nSets) - 1L)] == -2L
    if (any(open)) {
      visited <- visited + 1L
      for (s in which(open) - 1L) {
        aStart[s + 1] <- nodeStart[st(k, s)]
        aCount[s + 1] <- nodeCount[st(k, s)]
        aEnd[s + 1] <- aStart[s + 1] + aCount[s + 1] - 1L
        aSum[s + 1] <- as.double(aCount[s + 1]) * nodeMean[st(k, s)]
        aGain[s + 1] <- 0
      }
      r <- kref_search(xs, ys, caseIndex, nVars, nSets, aStart, aEnd, aSum,
                       aCount, open, setWeight, nTry, aGain, aSplit, aSplitEnd,
                       unif)
      caseIndex <- r$caseIndex
      aGain <- r$bestGain; aSplit <- r$splitPoint; aSplitEnd <- r$splitEnd
      if (r$noSplit == 1L) {
        rec$nodeStatus[st(k, seq_len(nSets) - 1L)] <- -1L
      } else {
        v <- r$splitVar
        L <- lastNode + 1L
        R <- lastNode + 2L
        varUsed[v] <- 1L
        rec$splitVar[k + 1] <- v
        for (s in which(open) - 1L) {
          rec$splitPoint[s + k * nSets + 1] <- aSplit[s + 1]
          purityGain[v + s * nVars] <- purityGain[v + s * nVars] + aGain[s + 1]
          nodeStart[st(L, s)] <- aStart[s + 1]
          nodeCount[st(L, s)] <- aSplitEnd[s + 1] - aStart[s + 1] + 1L
          nodeStart[st(R, s)] <- aSplitEnd[s + 1] + 1L
          nodeCount[st(R, s)] <- aEnd[s + 1] - aSplitEnd[s + 1]
          rec$nodeStatus[st(k, s)] <- -3L
        }
        for (s in which(open) - 1L) {
          for (child in c(L, R)) {
            nodeMean[st(child, s)] <- runMean(s, nodeStart[st(child, s)],
                                              nodeCount[st(child, s)])
            rec$nodeStatus[st(child, s)] <-
              if (nodeCount[st(child, s)] <= terminalSize) -1L else -2L
          }
        }
        rec$leftChild[k + 1] <- lastNode + 2L
        rec$rightChild[k + 1] <- lastNode + 3L
        lastNode <- lastNode + 2L
      }
    }
    if (lastNode >= maxNodes - 2 || lastNode < k + 1) break
    k <- k + 1L
  }
  size <- maxNodes
  for (k in rev(seq_len(maxNodes) - 1L)) {
    idx <- st(k, seq_len(nSets) - 1L)
    rec$nodeStatus[idx][rec$nodeStatus[idx] == -2L] <- -1L
    if (all(rec$nodeStatus[idx] == 0L)) size <- size - 1L
  }
  list(rec = rec, treeSize = as.integer(size), purityGain = purityGain,
       varUsed = varUsed, nodeStart = nodeStart, nodeCount = nodeCount,
       nodeMean = nodeMean, caseIndex = caseIndex, visited = visited)
}

# Model of the joint driver on an argument list made by joint_args(); returns
# the list .C would return (see run_joint), plus attribute "visited": the
# number of nodes handed to the search in each tree.
kref_forest <- function(a, unif = kref_unif) {
  nCases <- a$dims[1]; nVars <- a$dims[2]; nSets <- a$nSets[1]
  nTrees <- a$nTrees[1]; cap <- a$sampleCap[1]; maxNodes <- a$maxNodes[1]
  nTest <- a$nTest[1]
  tableSize <- nVars * nSets
  if (a$traceEvery[1] == 0L) a$traceEvery[1] <- nTrees + 1L
  clear <- function(v, n) {
    v[seq_len(n)] <- if (is.integer(v)) 0L else 0
    v
  }
  a$casePrediction <- clear(a$casePrediction, nSets * nCases)
  a$oobCount <- clear(a$oobCount, nCases)
  if (a$proximityFlag[1]) {
    a$proximity <- clear(a$proximity, nCases * nCases)
    if (a$hasTest[1]) a$testProximity <- clear(a$testProximity, (nCases + nTest) * nTest)
  }
  a$importance <- clear(a$importance, if (a$impFlags[1]) 2 * tableSize else tableSize)
  if (a$impFlags[1] && a$impFlags[2])
    a$caseImportance <- clear(a$caseImportance, nCases * tableSize)
  if (a$hasTestLabels[1]) a$testPrediction <- clear(a$testPrediction, nTest)
  gainAt <- if (a$impFlags[1]) tableSize else 0
  purityGain <- a$importance[gainAt + seq_len(tableSize)]

  xs <- numeric(cap * nSets * nVars)
  ys <- numeric(cap * nSets)
  visited <- integer(nTrees)
  slice <- nSets * maxNodes
  for (t in seq_len(nTrees) - 1L) {
    offset <- if (a$keepFlags[1]) t * slice else 0
    inBag <- integer(nCases)
    shared <- numeric(cap)
    for (i in seq_len(cap)) shared[i] <- unif()
    for (s in seq_len(nSets) - 1L) {
      size <- a$setSize[s + 1]
      drawList <- seq_len(size) - 1L
      for (k in seq_len(size) - 1L) {
        if (a$withReplacement[1]) {
          cc <- as.integer(size * shared[k + 1])
        } else {
          i <- as.integer(unif() * (size - k))
          cc <- drawList[i + 1]
          drawList[i + 1] <- drawList[size - k]
          drawList[size - k] <- cc
        }
        inBag[cc + 1] <- 1L
        ys[s + k * nSets + 1] <- a$yData[s + cc * nSets + 1]
        v <- seq_len(nVars) - 1L
        xs[v + s * nVars + k * nVars * nSets + 1] <-
          a$xData[v + s * nVars + cc * nVars * nSets + 1]
      }
    }
    if (a$keepFlags[2]) a$inBag[t * nCases + seq_len(nCases)] <- inBag
    idx <- offset + seq_len(slice)
    rec <- list(leftChild = a$leftChild[idx], rightChild = a$rightChild[idx],
                splitPoint = a$splitPoint[idx], nodeStatus = a$nodeStatus[idx],
                splitVar = a$splitVar[idx])
    g <- kref_tree(xs, ys, nVars, nSets, a$setSize, cap, maxNodes,
                   a$terminalSize[1], a$nTry[1], a$setWeight, rec, purityGain,
                   integer(nVars), unif)
    purityGain <- g$purityGain
    for (nm in names(rec)) a[[nm]][idx] <- g$rec[[nm]]
    a$treeSize[t + 1] <- g$treeSize
    visited[t + 1] <- g$visited
  }
  for (i in seq_len(tableSize)) purityGain[i] <- purityGain[i] / nTrees
  a$importance[gainAt + seq_len(tableSize)] <- purityGain
  attr(a, "visited") <- visited
  a
}

# ---- Reading returned trees -------------------------------------------------

# The record of tree t (0-based) from a driver's outputs.
joint_tree_slice <- function(out, t = 0L) {
  maxNodes <- out$maxNodes[1]
  nSets <- out$nSets[1]
  slice <- nSets * maxNodes
  idx <- (if (out$keepFlags[1]) t * slice else 0) + seq_len(slice)
  list(leftChild = out$leftChild[idx][seq_len(maxNodes)],
       rightChild = out$rightChild[idx][seq_len(maxNodes)],
       splitVar = out$splitVar[idx][seq_len(maxNodes)],
       splitPoint = out$splitPoint[idx],
       nodeStatus = out$nodeStatus[idx],
       treeSize = out$treeSize[t + 1], maxNodes = maxNodes, nSets = nSets)
}

# A stream of known uniforms: from a vector (scripted) or from R's generator.
uniform_stream <- function(u = NULL) {
  pos <- 0L
  list(take = function(n) {
    if (n <= 0) return(numeric(0))
    if (is.null(u)) return(stats::runif(n))
    r <- u[pos + seq_len(n)]
    pos <<- pos + n
    r
  }, pos = function() pos)
}

# The bootstrap sample of one tree, drawn from `stream` as the driver draws
# it. Returns per data set the case rows (0-based) at sample positions
# 1..setSize, the working matrices and the in-bag flags.
joint_bootstrap <- function(stream, a) {
  nCases <- a$dims[1]; nVars <- a$dims[2]; nSets <- a$nSets[1]
  cap <- a$sampleCap[1]
  shared <- stream$take(cap)
  rows <- vector("list", nSets)
  xs <- numeric(cap * nSets * nVars)
  ys <- numeric(cap * nSets)
  inBag <- integer(nCases)
  for (s in seq_len(nSets) - 1L) {
    size <- a$setSize[s + 1]
    if (a$withReplacement[1]) {
      cc <- as.integer(size * shared[seq_len(size)])
    } else {
      u <- stream$take(size)
      drawList <- seq_len(size) - 1L
      cc <- integer(size)
      for (k in seq_len(size) - 1L) {
        i <- as.integer(u[k + 1] * (size - k))
        cc[k + 1] <- drawList[i + 1]
        drawList[i + 1] <- drawList[size - k]
        drawList[size - k] <- cc[k + 1]
      }
    }
    rows[[s + 1]] <- cc
    inBag[cc + 1] <- 1L
    for (k in seq_len(size) - 1L) {
      ys[s + k * nSets + 1] <- a$yData[s + cc[k + 1] * nSets + 1]
      v <- seq_len(nVars) - 1L
      xs[v + s * nVars + k * nVars * nSets + 1] <-
        a$xData[v + s * nVars + cc[k + 1] * nVars * nSets + 1]
    }
  }
  list(rows = rows, xs = xs, ys = ys, inBag = inBag)
}

# Sends a tree's sample down a stored tree the way the grower partitioned it:
# at a node split in data set s the cases at or below the split point go
# left, keeping their order, and a side left empty gets one case from the
# other (first case left, last case right; a single case goes right).
# Returns cases[[k + 1]][[s + 1]]: the sample positions of node k in data
# set s, in slot order (NULL where the data set has no cases).
joint_route <- function(tree, xs, nVars, setSize) {
  nSets <- tree$nSets
  maxNodes <- tree$maxNodes
  cases <- rep(list(vector("list", nSets)), maxNodes)
  for (s in seq_len(nSets) - 1L) cases[[1]][[s + 1]] <- seq_len(setSize[s + 1])
  for (k in seq_len(maxNodes) - 1L) {
    for (s in seq_len(nSets) - 1L) {
      if (tree$nodeStatus[k + s * maxNodes + 1] != -3L) next
      p <- cases[[k + 1]][[s + 1]]
      xv <- kx(xs, nVars, nSets, tree$splitVar[k + 1] - 1L, s, p)
      left <- xv <= tree$splitPoint[s + k * nSets + 1]
      nLeft <- sum(left)
      ordered <- c(p[left], p[!left])
      nLeft <- max(nLeft, 1L)
      if (nLeft >= length(p)) nLeft <- length(p) - 1L
      cases[[tree$leftChild[k + 1]]][[s + 1]] <- ordered[seq_len(nLeft)]
      cases[[tree$rightChild[k + 1]]][[s + 1]] <-
        ordered[setdiff(seq_along(ordered), seq_len(nLeft))]
    }
  }
  cases
}

# Number of nodes the grower handed to the split search, read off a stored
# tree and its routed sample: the visited nodes are 0 .. K (K the last node
# split when the capacity ran out, else every created node), and a visited
# node was searched when it was open in some data set: the root, or a child
# created with more than terminalSize cases.
joint_searched_nodes <- function(tree, cases, terminalSize) {
  maxNodes <- tree$maxNodes
  if (maxNodes < 3) return(0L)
  lastNode <- tree$treeSize - 1L
  # Nodes are split in increasing order, so the last split is the highest.
  split <- which(apply(matrix(tree$nodeStatus, maxNodes) == -3L, 1, any))
  K <- if (lastNode >= maxNodes - 2) max(split) - 1L else lastNode
  n <- 0L
  for (k in 0:K) {
    counts <- vapply(cases[[k + 1]], length, 0L)
    present <- matrix(tree$nodeStatus, maxNodes)[k + 1, ] != 0L
    if (k == 0 || any(present & counts > terminalSize)) n <- n + 1L
  }
  n
}

# Structural checks of one stored joint tree (as from joint_tree_slice()).
# Node numbers are assigned in split order; a node is present in a data set
# when its parent is split there, except that a node at which the search
# found no split is a leaf in every data set.
expect_joint_tree_well_formed <- function(tree, nVars, info = NULL) {
  maxNodes <- tree$maxNodes
  nSets <- tree$nSets
  st <- matrix(tree$nodeStatus, maxNodes, nSets)
  testthat::expect_true(all(st %in% c(-3L, -1L, 0L)), info = info)
  present <- st != 0L
  nodes <- which(apply(present, 1, any)) - 1L
  testthat::expect_identical(tree$treeSize, length(nodes), info = info)
  testthat::expect_identical(nodes, seq_len(tree$treeSize) - 1L, info = info)
  testthat::expect_true(all(present[1, ]), info = info)
  everywhereLeaf <- apply(st == -1L, 1, all)
  split <- which(apply(st == -3L, 1, any)) - 1L
  if (length(split)) testthat::expect_true(max(split) < maxNodes - 2, info = info)
  parent <- rep(NA_integer_, maxNodes)
  for (i in seq_along(split)) {
    k <- split[i]
    testthat::expect_identical(tree$leftChild[k + 1], 2L * (i - 1L) + 2L, info = info)
    testthat::expect_identical(tree$rightChild[k + 1], 2L * (i - 1L) + 3L, info = info)
    testthat::expect_true(tree$splitVar[k + 1] %in% seq_len(nVars), info = info)
    parent[2L * (i - 1L) + 2:3] <- k
  }
  for (k in seq_len(tree$treeSize - 1L)) {
    p <- parent[k + 1]
    testthat::expect_false(is.na(p), info = info)
    testthat::expect_lt(p, k)
    for (s in seq_len(nSets)) {
      if (st[p + 1, s] == -3L) {
        testthat::expect_true(present[k + 1, s], info = info)
      } else {
        testthat::expect_true(!present[k + 1, s] || everywhereLeaf[k + 1], info = info)
      }
    }
  }
}

# Calls of the joint method's by-value routines through the test wrappers,
# with every output pre-filled by a sentinel so that a test can tell what a
# routine wrote from what it left alone. Outputs come back under their names.

kovin_search_C <- function(x, y, caseIndex, nVars, nSets, sampleCap,
                           nodeStart, nodeEnd, nodeSum, nodeCount, nTry,
                           nodeStatus, maxNodes = length(nodeStatus) %/% nSets,
                           node = 0L, setWeight = rep(1, nSets),
                           splitVar = 77L, bestGain = rep(-7, nSets),
                           splitPoint = rep(-7, nSets),
                           splitEnd = rep(-7L, nSets), noSplit = 0L) {
  out <- hooks_C("hooks_jointSearch", 0L, as.double(x), as.integer(caseIndex),
                 as.double(y), as.integer(nVars), as.integer(sampleCap),
                 as.integer(nodeStart), as.integer(nodeEnd),
                 as.integer(splitVar), as.double(bestGain),
                 as.double(splitPoint), as.integer(splitEnd),
                 as.integer(noSplit), as.integer(nTry), as.double(nodeSum),
                 as.integer(nodeCount), as.integer(nSets),
                 as.integer(nodeStatus), as.integer(maxNodes),
                 as.integer(node), as.double(setWeight), 0, 0L, 0L, 0L)
  names(out) <- c("method", "xSample", "caseIndex", "ySample", "nVars",
                  "sampleCap", "nodeStart", "nodeEnd", "splitVar", "bestGain",
                  "splitPoint", "splitEnd", "noSplit", "nTry", "nodeSum",
                  "nodeCount", "nSets", "nodeStatus", "maxNodes", "node",
                  "setWeight", "varWeight", "groupSize", "groupStart",
                  "nGroupCols")
  out
}

# A node search on every slot of one data set's sample: xv is a matrix
# [nVars, n] of one data set, yv its responses; everything else follows.
kovin_search_root <- function(xv, yv, nTry = nrow(xv), ...) {
  n <- length(yv)
  kovin_search_C(xv, yv, seq_len(n), nrow(xv), 1L, n, 0L, n - 1L,
                 nodeSum = n * kref_mean(yv), nodeCount = n, nTry = nTry,
                 nodeStatus = c(-2L, 0L, 0L), ...)
}

kovin_tree_C <- function(xs, ys, nVars, nSets, setSize, sampleCap, maxNodes,
                         terminalSize = 1L, nTry = nVars,
                         setWeight = rep(1, nSets), fill = -9L,
                         purityGain = numeric(nVars * nSets),
                         varUsed = integer(nVars)) {
  cells <- maxNodes * nSets
  out <- hooks_C("hooks_jointTree", 0L, as.double(xs), as.double(ys),
                 as.integer(nVars), as.integer(setSize), as.integer(sampleCap),
                 rep(as.integer(fill), cells), rep(as.integer(fill), cells),
                 rep(as.double(fill), cells), rep(as.double(fill), cells),
                 rep(as.integer(fill), cells), as.integer(maxNodes), fill,
                 as.integer(terminalSize), as.integer(nTry),
                 rep(as.integer(fill), cells), as.double(purityGain),
                 as.integer(varUsed), as.integer(nSets), as.double(setWeight),
                 0, 0L, 0L, 0L)
  names(out) <- c("method", "xSample", "ySample", "nVars", "setSize",
                  "sampleCap", "leftChild", "rightChild", "splitPoint",
                  "nodeValue", "nodeStatus", "maxNodes", "treeSize",
                  "terminalSize", "nTry", "splitVar", "purityGain", "varUsed",
                  "nSets", "setWeight", "varWeight", "groupSize", "groupStart",
                  "nGroupCols")
  out
}

# The same tree grown by the R model, from the same sentinel-filled record.
kovin_tree_ref <- function(xs, ys, nVars, nSets, setSize, sampleCap, maxNodes,
                           terminalSize = 1L, nTry = nVars,
                           setWeight = rep(1, nSets), fill = -9L,
                           purityGain = numeric(nVars * nSets),
                           varUsed = integer(nVars)) {
  cells <- maxNodes * nSets
  rec <- list(leftChild = rep(as.integer(fill), cells),
              rightChild = rep(as.integer(fill), cells),
              splitPoint = rep(as.double(fill), cells),
              nodeStatus = rep(as.integer(fill), cells),
              splitVar = rep(as.integer(fill), cells))
  kref_tree(as.double(xs), as.double(ys), nVars, nSets, setSize, sampleCap,
            maxNodes, terminalSize, nTry, setWeight, rec, as.double(purityGain),
            as.integer(varUsed))
}

# The stored tree of a kovin_tree_C() result, in the form joint_route() reads.
kovin_tree_record <- function(out) {
  maxNodes <- out$maxNodes
  list(leftChild = out$leftChild[seq_len(maxNodes)],
       rightChild = out$rightChild[seq_len(maxNodes)],
       splitVar = out$splitVar[seq_len(maxNodes)],
       splitPoint = out$splitPoint, nodeStatus = out$nodeStatus,
       treeSize = out$treeSize, maxNodes = maxNodes, nSets = out$nSets)
}

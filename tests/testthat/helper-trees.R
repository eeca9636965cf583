# Reading the trees the drivers and growers return: slicing the record
# vectors, structural checks, routing a sample down a stored tree and the
# number of uniforms its searches took.

# ---- joint trees -------------------------------------------------------------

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
      xv <- model_x(xs, nVars, nSets, tree$splitVar[k + 1] - 1L, s, p)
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

# ---- single-data-set trees ---------------------------------------------------

# The slice of tree t (1-based) of a driver's output.
tree_slice <- function(out, t, maxNodes) {
  idx <- (t - 1) * maxNodes + seq_len(maxNodes)
  list(nodeStatus = out$nodeStatus[idx], leftChild = out$leftChild[idx],
       rightChild = out$rightChild[idx], splitVar = out$splitVar[idx],
       splitPoint = out$splitPoint[idx], nodeMean = out$nodeMean[idx])
}

# Whether category `code` is in the packed set.
in_packed_set <- function(packed, code) (packed %/% 2^(code - 1)) %% 2 == 1

# Node numbers (1-based) visited by one case's values xc, root first.
walk_path <- function(tree, xc, catCount) {
  node <- 1L
  path <- node
  while (tree$nodeStatus[node] == -3L) {
    v <- tree$splitVar[node]
    sp <- tree$splitPoint[node]
    goLeft <- if (catCount[v] >= 2) in_packed_set(sp, trunc(xc[v])) else xc[v] <= sp
    node <- if (goLeft) tree$leftChild[node] else tree$rightChild[node]
    path <- c(path, node)
  }
  path
}

# For every node, the sample positions (1-based, increasing) that reach it.
node_members <- function(tree, xs, catCount) {
  members <- vector("list", length(tree$nodeStatus))
  for (j in seq_len(ncol(xs)))
    for (node in walk_path(tree, xs[, j], catCount))
      members[[node]] <- c(members[[node]], j)
  members
}

# Structural checks of one stored tree; returns a character vector of
# problems (empty when the tree is well formed).
tree_problems <- function(tree, treeSize, nVars, catCount) {
  p <- character()
  st <- tree$nodeStatus
  if (!all(st %in% c(-3L, -1L, 0L))) p <- c(p, "status outside -3, -1, 0")
  if (treeSize < 1 || any(st[seq_len(treeSize)] == 0L) ||
      any(st[-seq_len(treeSize)] != 0L))
    p <- c(p, "used slots are not 1..treeSize")
  if (treeSize %% 2 != 1) p <- c(p, "even node count")
  if (any(tree$nodeMean[st == 0L] != 0)) p <- c(p, "mean in an unused slot")
  inner <- which(st == -3L)
  if (length(inner) != (treeSize - 1) / 2) p <- c(p, "inner count")
  for (i in seq_along(inner)) {
    node <- inner[i]
    if (tree$leftChild[node] != 2L * i || tree$rightChild[node] != 2L * i + 1L)
      p <- c(p, sprintf("node %d: children not in creation order", node))
    v <- tree$splitVar[node]
    if (v < 1 || v > nVars) {
      p <- c(p, sprintf("node %d: split variable %d", node, v))
      next
    }
    sp <- tree$splitPoint[node]
    if (catCount[v] >= 2 &&
        !(sp == trunc(sp) && sp >= 1 && sp <= 2^catCount[v] - 2))
      p <- c(p, sprintf("node %d: category set %.17g", node, sp))
  }
  p
}

# Re-derives every tree's bootstrap sample from the seed with R's uniforms,
# using the stored trees to know how many uniforms each tree's searches used:
# with a node capacity that cannot run out, the root, every inner node and
# every leaf holding more than terminalSize positions was searched, nTry
# uniforms each. Attribute "searchStart": the uniforms used before each
# tree's first search.
derive_samples <- function(out, seed, x, nTry, terminalSize, maxNodes,
                           withReplacement, catCount, sampleSize) {
  set.seed(seed)
  stream <- model_uniforms()
  samples <- vector("list", length(out$treeSize))
  searchStart <- numeric(length(out$treeSize))
  for (t in seq_along(out$treeSize)) {
    cases <- model_single_bootstrap(ncol(x), sampleSize, withReplacement,
                                    stream$next_u)
    searchStart[t] <- stream$used()
    samples[[t]] <- cases
    tree <- tree_slice(out, t, maxNodes)
    members <- node_members(tree, x[, cases, drop = FALSE], catCount)
    searched <- 0L
    for (node in seq_len(out$treeSize[t]))
      if (tree$nodeStatus[node] == -3L || length(members[[node]]) > terminalSize ||
          (node == 1L && maxNodes > 2))
        searched <- searched + 1L
    stream$take(searched * nTry)
  }
  attr(samples, "searchStart") <- searchStart
  samples
}


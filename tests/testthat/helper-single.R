# Helpers for the weighted single-data-set forest: wrappers around the
# by-value search and grower, a plain-R model of the search, the grower and
# the driver, and tools to walk stored trees.
#
# The model follows the arithmetic of the native code step by step: sums are
# formed in plain loops (R's sum() accumulates in long double), ties in the
# sort are broken by R's own quicksort, which is the sort the native code
# calls, and every uniform comes from next_u() in the order the native code
# draws it. Its results are compared with the native ones bit for bit.

# ---- native wrappers --------------------------------------------------------

# x: matrix [nVars, sampleSize]; caseIndex: 1-based sample positions;
# lo, hi: 0-based inclusive slots of the node. Outputs not written keep the
# given fill values.
single_search <- function(x, y, caseIndex = seq_along(y), lo = 0L,
                          hi = length(y) - 1L, nTry = nrow(x),
                          nodeSum = NULL, nodeCount = hi - lo + 1L,
                          catCount = rep(1L, nrow(x)),
                          varWeight = rep(1 / nrow(x), nrow(x)),
                          splitPoint = -777, splitEnd = -777L, noSplit = 0L) {
  if (is.null(nodeSum)) {
    nodeSum <- 0
    for (s in lo:hi) nodeSum <- nodeSum + y[caseIndex[s + 1]]
  }
  out <- hooks_C("hooks_singleSearch", as.double(x), as.integer(caseIndex),
                 as.double(y), as.integer(nrow(x)), as.integer(length(y)),
                 as.integer(lo), as.integer(hi), -777L, -777,
                 as.double(splitPoint), as.integer(splitEnd),
                 as.integer(noSplit), as.integer(nTry), as.double(nodeSum),
                 as.integer(nodeCount), as.integer(catCount),
                 as.double(varWeight))
  names(out) <- c("x", "caseIndex", "y", "nVars", "sampleSize", "nodeStart",
                  "nodeEnd", "splitVar", "bestGain", "splitPoint", "splitEnd",
                  "noSplit", "nTry", "nodeSum", "nodeCount", "catCount",
                  "varWeight")
  out
}

# Grows one tree on the sample (x [nVars, sampleSize], y). The record arrays
# start out filled with `fill` so that untouched slots can be recognised.
single_tree <- function(x, y, maxNodes = 2L * length(y) + 1L,
                        terminalSize = 1L, nTry = nrow(x),
                        catCount = rep(1L, nrow(x)),
                        varWeight = rep(1 / nrow(x), nrow(x)),
                        purityGain = rep(0, nrow(x)),
                        varUsed = rep(0L, nrow(x)), fill = -9) {
  out <- hooks_C("hooks_singleTree", as.double(x), as.double(y),
                 as.integer(nrow(x)), as.integer(length(y)),
                 rep(as.integer(fill), maxNodes), rep(as.integer(fill), maxNodes),
                 rep(as.double(fill), maxNodes), rep(as.double(fill), maxNodes),
                 rep(as.integer(fill), maxNodes), as.integer(maxNodes),
                 as.integer(fill), as.integer(terminalSize), as.integer(nTry),
                 rep(as.integer(fill), maxNodes), as.integer(catCount),
                 as.double(purityGain), as.integer(varUsed),
                 as.double(varWeight))
  names(out) <- c("x", "y", "nVars", "sampleSize", "leftChild", "rightChild",
                  "splitPoint", "nodeMean", "nodeStatus", "maxNodes",
                  "treeSize", "terminalSize", "nTry", "splitVar", "catCount",
                  "purityGain", "varUsed", "varWeight")
  out
}

# Uniform sources for the model.
script_source <- function(u) {
  i <- 0L
  function() {
    i <<- i + 1L
    if (i <= length(u)) u[i] else 0.5
  }
}
runif_source <- function() function() stats::runif(1)

# ---- plain-R model ----------------------------------------------------------

ref_running_mean <- function(v) {
  m <- 0
  for (i in seq_along(v)) m <- (m * (i - 1) + v[i]) / i
  m
}

ref_plain_sum <- function(v) {
  s <- 0
  for (e in v) s <- s + e
  s
}

# Candidate list of one node; var holds 0-based variables.
ref_reset <- function(varWeight) {
  list(var = seq_along(varWeight) - 1L, weight = as.double(varWeight),
       count = length(varWeight), last = NA_integer_)
}

# One draw in the full-scan form: the scan goes on after a match, against the
# same cumulative table, with the entries in their new order.
ref_draw <- function(L, u) {
  force(u)  # every draw uses its uniform, also when the list is empty
  m <- L$count
  matched <- FALSE
  if (m > 0) {
    cum <- numeric(m + 1)
    for (j in seq_len(m)) cum[j + 1] <- cum[j] + L$weight[j]
    for (k in seq_len(m)) {
      if (isTRUE(cum[k] <= u && u <= cum[k + 1])) {
        L$last <- L$var[k]
        p <- L$weight[k]
        if (m >= 2) {
          rest <- setdiff(seq_len(m), k)
          L$var[seq_len(m)] <- c(L$var[rest], L$var[k])
          L$weight[seq_len(m)] <- c(L$weight[rest], p)
          q <- 1 - p
          for (j in seq_len(m - 1)) L$weight[j] <- L$weight[j] / q
        }
        matched <- TRUE
      }
    }
  }
  # A first draw that misses names the entry that leaves the list.
  if (!matched && is.na(L$last) && m > 0) L$last <- L$var[m]
  L$count <- m - 1L
  L
}

# Values (pseudo-values for a categorical variable) of one variable for the
# cases pos, in the given order, with the per-category means.
ref_node_values <- function(x, y, v, pos, catCount) {
  vals <- x[v, pos]
  k <- catCount[v]
  catMean <- NULL
  if (k >= 2) {
    codes <- trunc(vals)
    s <- numeric(k)
    n <- integer(k)
    for (i in seq_along(pos)) {
      s[codes[i]] <- s[codes[i]] + y[pos[i]]
      n[codes[i]] <- n[codes[i]] + 1L
    }
    catMean <- numeric(k)
    for (c in seq_len(k)) catMean[c] <- if (n[c] > 0) s[c] / n[c] else 0
    vals <- catMean[codes]
  }
  list(value = vals, catMean = catMean)
}

# Best gap of one variable's values over the cases pos (in node order):
# list(score, threshold), score 0 and threshold NA when nothing beats 0.
ref_scan <- function(vals, ys, nodeSum, nodeCount) {
  n <- length(vals)
  srt <- sort.int(vals, method = "quick", index.return = TRUE)
  sv <- srt$x
  ord <- srt$ix
  best <- 0
  thr <- NA_real_
  if (!(sv[1] < sv[n])) return(list(score = 0, threshold = NA_real_, constant = TRUE))
  nodeTerm <- nodeSum * nodeSum / nodeCount
  leftSum <- 0
  rightSum <- nodeSum
  for (j in seq_len(n - 1)) {
    yy <- ys[ord[j]]
    leftSum <- leftSum + yy
    rightSum <- rightSum - yy
    if (sv[j + 1] > sv[j]) {
      nL <- j
      nR <- nodeCount - nL
      score <- leftSum * leftSum / nL + rightSum * rightSum / nR - nodeTerm
      if (score > best) {
        best <- score
        thr <- (sv[j] + sv[j + 1]) * 0.5
      }
    }
  }
  list(score = best, threshold = thr, constant = FALSE)
}

ref_pack_left <- function(threshold, catMean) {
  packed <- 0
  for (c in seq_along(catMean))
    if (threshold > catMean[c]) packed <- packed + 2^(c - 1)
  packed
}

# The search for the node in slots lo..hi (0-based) of caseIndex. Without a
# split, splitPoint and splitEnd come back as given, like the native outputs.
ref_search <- function(x, y, caseIndex, lo, hi, nTry, nodeSum, nodeCount,
                       catCount, varWeight, next_u, splitPoint = -777,
                       splitEnd = -777L) {
  slots <- (lo:hi) + 1L
  pos <- caseIndex[slots]
  ys <- y[pos]
  L <- ref_reset(varWeight)
  bestScore <- 0
  splitVar <- -1L
  threshold <- NA_real_
  bestValue <- NULL
  bestCatMean <- NULL
  for (it in seq_len(max(nTry, 0))) {
    L <- ref_draw(L, next_u())
    v <- L$last + 1L
    nv <- ref_node_values(x, y, v, pos, catCount)
    sc <- ref_scan(nv$value, ys, nodeSum, nodeCount)
    if (sc$constant) next
    if (sc$score > bestScore) {
      bestScore <- sc$score
      threshold <- sc$threshold
      splitVar <- v
      bestValue <- nv$value
      bestCatMean <- nv$catMean
    }
  }
  res <- list(caseIndex = caseIndex, splitVar = splitVar, bestGain = bestScore,
              splitPoint = splitPoint, splitEnd = splitEnd,
              noSplit = as.integer(splitVar == -1L))
  if (splitVar == -1L) return(res)
  left <- pos[bestValue <= threshold]
  right <- pos[bestValue > threshold]
  splitEnd <- lo + length(left) - 1L
  if (splitEnd >= hi) splitEnd <- hi - 1L
  res$caseIndex[slots] <- c(left, right)
  res$splitEnd <- splitEnd
  res$splitPoint <- if (catCount[splitVar] >= 2)
    ref_pack_left(threshold, bestCatMean) else threshold
  res
}

# The grower. rec: the record arrays as the caller passes them (leftChild,
# rightChild, splitVar, splitPoint keep their content where nothing is split).
ref_tree <- function(x, y, maxNodes, terminalSize, nTry, catCount, varWeight,
                     next_u, rec = NULL, purityGain = rep(0, nrow(x)),
                     varUsed = rep(0L, nrow(x))) {
  n <- length(y)
  if (is.null(rec))
    rec <- list(leftChild = rep(0L, maxNodes), rightChild = rep(0L, maxNodes),
                splitVar = rep(0L, maxNodes), splitPoint = rep(0, maxNodes))
  status <- rep(0L, maxNodes)
  nodeMean <- rep(0, maxNodes)
  start <- rep(0L, maxNodes)
  count <- rep(0L, maxNodes)
  caseIndex <- seq_len(n)
  count[1] <- n
  status[1] <- -2L
  nodeMean[1] <- ref_running_mean(y)
  lastUsed <- 0L
  k <- 0L
  while (!(k >= maxNodes - 2 || k > lastUsed || lastUsed >= maxNodes - 2)) {
    i <- k + 1L
    if (status[i] == -2L) {
      st <- start[i]
      en <- st + count[i] - 1L
      r <- ref_search(x, y, caseIndex, st, en, nTry, count[i] * nodeMean[i],
                      count[i], catCount, varWeight, next_u)
      if (r$noSplit == 1L) {
        status[i] <- -1L
      } else {
        caseIndex <- r$caseIndex
        v <- r$splitVar
        rec$splitVar[i] <- v
        varUsed[v] <- 1L
        rec$splitPoint[i] <- r$splitPoint
        purityGain[v] <- purityGain[v] + r$bestGain
        status[i] <- -3L
        L <- lastUsed + 2L
        R <- lastUsed + 3L
        count[L] <- r$splitEnd - st + 1L
        start[L] <- st
        count[R] <- en - r$splitEnd
        start[R] <- r$splitEnd + 1L
        for (ch in c(L, R)) {
          nodeMean[ch] <- ref_running_mean(y[caseIndex[start[ch] + seq_len(count[ch])]])
          status[ch] <- if (count[ch] <= terminalSize) -1L else -2L
        }
        rec$leftChild[i] <- L
        rec$rightChild[i] <- R
        lastUsed <- R - 1L
      }
    }
    k <- k + 1L
  }
  treeSize <- sum(status != 0L)
  status[status == -2L] <- -1L
  c(rec, list(nodeStatus = status, nodeMean = nodeMean, treeSize = treeSize,
              purityGain = purityGain, varUsed = varUsed))
}

# The driver on x [nVars, nCases]. Returns the outputs under the names of
# single_args() (the tree vectors starting from `init`, a list of their
# initial contents) plus samples: the 1-based cases of every tree's sample.
ref_forest <- function(x, y, sampleSize, terminalSize, maxNodes, nTrees, nTry,
                       catCount, varWeight, keepFlags = c(1L, 1L),
                       withReplacement = 1L, impFlags = c(0L, 0L),
                       next_u = runif_source(), init = NULL) {
  nVars <- nrow(x)
  nCases <- ncol(x)
  treeLen <- if (keepFlags[1]) nTrees * maxNodes else maxNodes
  if (is.null(init))
    init <- list(leftChild = rep(0L, treeLen), rightChild = rep(0L, treeLen),
                 splitVar = rep(0L, treeLen), splitPoint = rep(0, treeLen),
                 nodeStatus = rep(0L, treeLen), nodeMean = rep(0, treeLen))
  out <- init
  out$treeSize <- integer(nTrees)
  out$inBag <- integer(nTrees * nCases)
  out$samples <- vector("list", nTrees)
  gain <- rep(0, nVars)
  for (t in seq_len(nTrees)) {
    off <- if (keepFlags[1]) (t - 1) * maxNodes else 0
    idx <- off + seq_len(maxNodes)
    cases <- integer(sampleSize)
    pool <- seq_len(nCases) - 1L
    for (j in seq_len(sampleSize)) {
      u <- next_u()
      if (withReplacement) {
        c0 <- as.integer(u * nCases)
      } else {
        kk <- as.integer(u * (nCases - (j - 1))) + 1L
        last <- nCases - (j - 1)
        c0 <- pool[kk]
        pool[kk] <- pool[last]
        pool[last] <- c0
      }
      cases[j] <- c0 + 1L
    }
    out$samples[[t]] <- cases
    flags <- integer(nCases)
    flags[cases] <- 1L
    out$inBag[(t - 1) * nCases + seq_len(nCases)] <- flags
    rec <- list(leftChild = out$leftChild[idx], rightChild = out$rightChild[idx],
                splitVar = out$splitVar[idx], splitPoint = out$splitPoint[idx])
    tr <- ref_tree(x[, cases, drop = FALSE], y[cases], maxNodes, terminalSize,
                   nTry, catCount, varWeight, next_u, rec, gain)
    gain <- tr$purityGain
    for (f in c("leftChild", "rightChild", "splitVar", "splitPoint",
                "nodeStatus", "nodeMean"))
      out[[f]][idx] <- tr[[f]]
    out$treeSize[t] <- tr$treeSize
  }
  for (v in seq_len(nVars)) gain[v] <- gain[v] / nTrees
  out$importance <- if (impFlags[1]) c(rep(0, nVars), gain) else gain
  out
}

# ---- stored trees -----------------------------------------------------------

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
  nCases <- ncol(x)
  set.seed(seed)
  samples <- vector("list", length(out$treeSize))
  used <- 0
  searchStart <- numeric(length(out$treeSize))
  for (t in seq_along(out$treeSize)) {
    u <- stats::runif(sampleSize)
    used <- used + sampleSize
    searchStart[t] <- used
    if (withReplacement) {
      cases <- as.integer(u * nCases) + 1L
    } else {
      pool <- seq_len(nCases)
      cases <- integer(sampleSize)
      for (j in seq_len(sampleSize)) {
        kk <- as.integer(u[j] * (nCases - (j - 1))) + 1L
        last <- nCases - (j - 1)
        cases[j] <- pool[kk]
        pool[kk] <- pool[last]
        pool[last] <- cases[j]
      }
    }
    samples[[t]] <- cases
    tree <- tree_slice(out, t, maxNodes)
    members <- node_members(tree, x[, cases, drop = FALSE], catCount)
    searched <- 0L
    for (node in seq_len(out$treeSize[t]))
      if (tree$nodeStatus[node] == -3L || length(members[[node]]) > terminalSize ||
          (node == 1L && maxNodes > 2))
        searched <- searched + 1L
    if (searched * nTry > 0) stats::runif(searched * nTry)
    used <- used + searched * nTry
  }
  attr(samples, "searchStart") <- searchStart
  samples
}

# Random mixed data: numeric variables with ties, categorical variables whose
# codes use only some of their categories. x is [nVars, nCases].
mixed_data <- function(nCases = 40, seed = 1,
                       catCount = c(1L, 5L, 1L, 8L, 32L, 1L),
                       used = list(NULL, 1:3, NULL, c(2L, 5L, 7L, 8L), c(1L, 9L, 20L, 32L), NULL)) {
  set.seed(seed)
  nVars <- length(catCount)
  x <- matrix(0, nVars, nCases)
  for (v in seq_len(nVars)) {
    x[v, ] <- if (catCount[v] == 1L) round(stats::rnorm(nCases), 1)
              else sample(used[[v]], nCases, replace = TRUE)
  }
  eff <- c(0, 3, -1, 2)
  y <- round(1.5 * x[1, ] + eff[pmin(x[2, ], 4)] + (x[4, ] > 4) * 2 +
               stats::rnorm(nCases, sd = 0.5), 2)
  w <- c(0.3, 0.2, 0.1, 0.15, 0.15, 0.1)[seq_len(nVars)]
  list(x = x, y = y, catCount = catCount, varWeight = w / ref_plain_sum(w))
}

# A small, independent R model of the joint methods' random choices and split
# search, grower and driver, written from the documented rules and driven by
# the same uniforms as the native code. Tests compare the native results with
# it; it is deliberately plain (loops, 1-based R indices) rather than fast.
#
# Variables, data sets, slots and list positions are 0-based in the comments
# and in everything the functions return, as in the native code.

# Uniform stream: answers like the scripted generator (0.5 past the end).
wref_stream <- function(u) {
  i <- 0L
  list(
    draw = function() {
      i <<- i + 1L
      if (i <= length(u)) u[i] else 0.5
    },
    used = function() i)
}

# Uniforms R's default generator gives after set.seed(seed).
wref_seeded_stream <- function(seed, n = 20000L) {
  set.seed(seed)
  wref_stream(stats::runif(n))
}

# Candidate draw by selection weight, one call per draw. first_match = TRUE is
# the form of the weighted joint search, FALSE the full-scan form of the
# single-data-set search. The draw state lives in the closure; $state() shows
# the list (variables and weights of the positions still in the list).
wref_weighted_draw <- function(weights, first_match = TRUE) {
  n <- length(weights)
  var <- seq_len(n) - 1L
  w <- as.double(weights)
  count <- n
  last <- NA_integer_
  take <- function(k, m) {  # k, m 1-based: position k of a list of m
    last <<- var[k]
    p <- w[k]
    if (m < 2) return(invisible())
    if (k < m) {
      order <- c(seq_len(k - 1), if (k < m) (k + 1):m, k)
      var[1:m] <<- var[order]
      w[1:m] <<- w[order]
    }
    rest <- 1 - p
    w[1:(m - 1)] <<- w[1:(m - 1)] / rest
  }
  list(
    draw = function(u) {
      force(u)  # one uniform per draw, also when the list is empty
      m <- count
      matched <- FALSE
      if (m > 0) {
        cum <- numeric(m + 1)
        for (j in seq_len(m)) cum[j + 1] <- cum[j] + w[j]
        for (k in seq_len(m)) {
          if (isTRUE(cum[k] <= u) && isTRUE(u <= cum[k + 1])) {
            take(k, m)
            matched <- TRUE
            if (first_match) break
          }
        }
      }
      # A first draw that misses yields the entry at the list's last
      # position, the one that leaves the list.
      if (!matched && is.na(last) && m > 0) last <<- var[m]
      count <<- m - 1
      last
    },
    state = function() {
      k <- seq_len(max(count, 0))
      list(var = var[k], weight = w[k], count = count)
    })
}

# Uniform draw without replacement of the joint forest.
wref_uniform_draw <- function(nVars) {
  var <- seq_len(nVars) - 1L
  avail <- nVars
  list(draw = function(u) {
    r <- avail
    i <- trunc(u * r) + 1
    v <- var[i]
    var[i] <<- var[r]
    var[r] <<- v
    avail <<- avail - 1L
    v
  })
}

# Variables yielded by successive draws for the uniforms u.
wref_draws <- function(draw, u) vapply(u, function(x) as.integer(draw$draw(x)), 1L)

# Row layouts. value(x, p, s, v, unif) reads variable v of data set s in the
# working row of sample position p (1-based).
wref_plain_rows <- function(nVars, nSets) {
  list(width = nVars * nSets, offset = function(s) s * nVars,
       span = function(s) nVars,
       value = function(x, p, s, v, unif) x[(p - 1) * nVars * nSets + s * nVars + v + 1])
}

wref_grouped_rows <- function(nVars, nSets, nGroupCols, groupSize, groupStart) {
  width <- nVars * (nSets - 1) + nGroupCols
  list(width = width, offset = function(s) s * nVars,
       span = function(s) if (s == nSets - 1) nGroupCols else nVars,
       value = function(x, p, s, v, unif) {
         base <- (p - 1) * width
         if (s < nSets - 1) return(x[base + s * nVars + v + 1])
         member <- groupStart[v + 1] - 1 + trunc(unif() * groupSize[v + 1])
         x[base + nVars * (nSets - 1) + member + 1]
       })
}

wref_running_mean <- function(y) {
  m <- 0
  for (j in seq_along(y)) m <- ((j - 1) * m + y[j]) / j
  m
}

# One node of the joint search. node: list(caseIndex, nodeStart, nodeEnd,
# nodeSum, nodeCount, open (logical per data set)). Returns the outputs and
# the rearranged caseIndex; only open data sets' outputs are meaningful.
wref_search <- function(x, y, node, nVars, nSets, nTry, setWeight, draw, rows,
                        unif) {
  ci <- node$caseIndex
  cell <- function(s, l) s + l * nSets + 1
  splitVar <- -1L
  candSplit <- winGain <- candGain <- bestGain <- splitPoint <- numeric(nSets)
  splitEnd <- integer(nSets)
  slotValue <- slotY <- bestValue <- numeric(length(ci))
  bestScore <- 0
  examined <- integer(0)
  sets <- which(node$open) - 1L
  for (j in seq_len(max(nTry, 0))) {
    v <- draw$draw(unif())
    examined <- c(examined, v)
    candGain[] <- 0
    for (s in sets) {
      for (l in node$nodeStart[s + 1]:node$nodeEnd[s + 1]) {
        p <- ci[cell(s, l)]
        slotValue[cell(s, l)] <- rows$value(x, p, s, v, unif)
        slotY[cell(s, l)] <- y[s + (p - 1) * nSets + 1]
      }
    }
    for (s in sets) {
      cells <- cell(s, node$nodeStart[s + 1]:node$nodeEnd[s + 1])
      vals <- slotValue[cells]
      o <- order(vals)
      sv <- vals[o]
      n <- length(sv)
      if (!(sv[1] < sv[n])) next
      total <- node$nodeSum[s + 1]
      count <- node$nodeCount[s + 1]
      term <- total * total / count
      ls <- 0
      rs <- total
      for (g in seq_len(n - 1)) {
        yv <- slotY[cells[o[g]]]
        ls <- ls + yv
        rs <- rs - yv
        if (sv[g + 1] > sv[g]) {
          gain <- (rs * rs / (count - g) + ls * ls / g) - term
          if (gain > candGain[s + 1]) {
            candGain[s + 1] <- gain
            candSplit[s + 1] <- (sv[g] + sv[g + 1]) * 0.5
          }
        }
      }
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
        cells <- cell(s, node$nodeStart[s + 1]:node$nodeEnd[s + 1])
        bestValue[cells] <- slotValue[cells]
      }
    }
  }
  noSplit <- splitVar == -1L
  if (!noSplit) {
    for (s in sets) {
      lo <- node$nodeStart[s + 1]
      hi <- node$nodeEnd[s + 1]
      cells <- cell(s, lo:hi)
      left <- bestValue[cells] <= splitPoint[s + 1]
      ci[cells] <- c(ci[cells][left], ci[cells][!left])
      end <- max(lo + sum(left) - 1L, lo)
      if (end >= hi) end <- hi - 1L
      splitEnd[s + 1] <- end
      bestGain[s + 1] <- winGain[s + 1]
    }
  }
  list(splitVar = splitVar, noSplit = noSplit, bestGain = bestGain,
       splitPoint = splitPoint, splitEnd = splitEnd, caseIndex = ci,
       examined = examined)
}

# One joint tree. make_draw() gives a fresh draw for every node.
wref_grow <- function(x, y, nVars, nSets, setSize, sampleCap, maxNodes,
                      terminalSize, nTry, setWeight, make_draw, rows, unif) {
  st <- function(k, s) k + s * maxNodes + 1
  status <- integer(maxNodes * nSets)
  leftChild <- rightChild <- splitVar <- integer(maxNodes)
  splitPoint <- numeric(maxNodes * nSets)
  purityGain <- numeric(nVars * nSets)
  start <- count <- integer(maxNodes * nSets)
  mean <- numeric(maxNodes * nSets)
  ci <- rep(seq_len(sampleCap), each = nSets)
  run_mean <- function(s, from, n) {
    if (n == 0) return(0)
    p <- ci[s + (from + seq_len(n) - 1) * nSets + 1]
    wref_running_mean(y[s + (p - 1) * nSets + 1])
  }
  for (s in 0:(nSets - 1)) {
    count[st(0, s)] <- setSize[s + 1]
    status[st(0, s)] <- -2L
    mean[st(0, s)] <- run_mean(s, 0, setSize[s + 1])
  }
  searches <- 0L
  lastNode <- 0L
  k <- 0L
  while (k < maxNodes - 2) {
    open <- status[st(k, 0:(nSets - 1))] == -2L
    if (any(open)) {
      node <- list(caseIndex = ci, open = open,
                   nodeStart = start[st(k, 0:(nSets - 1))],
                   nodeCount = count[st(k, 0:(nSets - 1))])
      node$nodeEnd <- node$nodeStart + node$nodeCount - 1L
      node$nodeSum <- node$nodeCount * mean[st(k, 0:(nSets - 1))]
      searches <- searches + 1L
      r <- wref_search(x, y, node, nVars, nSets, nTry, setWeight, make_draw(),
                       rows, unif)
      if (r$noSplit) {
        status[st(k, 0:(nSets - 1))] <- -1L
      } else {
        ci <- r$caseIndex
        v <- r$splitVar
        L <- lastNode + 1L
        R <- lastNode + 2L
        splitVar[k + 1] <- v
        for (s in which(open) - 1L) {
          splitPoint[s + k * nSets + 1] <- r$splitPoint[s + 1]
          purityGain[v + s * nVars] <- purityGain[v + s * nVars] + r$bestGain[s + 1]
          start[st(L, s)] <- node$nodeStart[s + 1]
          count[st(L, s)] <- r$splitEnd[s + 1] - node$nodeStart[s + 1] + 1L
          start[st(R, s)] <- r$splitEnd[s + 1] + 1L
          count[st(R, s)] <- node$nodeEnd[s + 1] - r$splitEnd[s + 1]
          status[st(k, s)] <- -3L
        }
        for (s in which(open) - 1L) {
          for (child in c(L, R)) {
            mean[st(child, s)] <- run_mean(s, start[st(child, s)], count[st(child, s)])
            status[st(child, s)] <- if (count[st(child, s)] <= terminalSize) -1L else -2L
          }
        }
        leftChild[k + 1] <- lastNode + 2L
        rightChild[k + 1] <- lastNode + 3L
        lastNode <- lastNode + 2L
      }
    }
    if (lastNode >= maxNodes - 2 || lastNode < k + 1) break
    k <- k + 1L
  }
  status[status == -2L] <- -1L
  present <- vapply(0:(maxNodes - 1), function(k) any(status[st(k, 0:(nSets - 1))] != 0L), TRUE)
  list(nodeStatus = status, leftChild = leftChild, rightChild = rightChild,
       splitVar = splitVar, splitPoint = splitPoint, treeSize = sum(present),
       purityGain = purityGain, searches = searches)
}

# A whole joint forest with keepFlags c(1, 1). method: "Kovin", "Talvo" or
# "Begolm"; xData in the method's row layout (rows$width values per case).
wref_forest <- function(xData, yData, nVars, nSets, nCases, setSize, sampleCap,
                        maxNodes, terminalSize, nTrees, nTry, setWeight,
                        withReplacement, method, unif, varWeight = NULL,
                        groupSize = NULL, groupStart = NULL, nGroupCols = NULL) {
  rows <- if (method == "Begolm")
    wref_grouped_rows(nVars, nSets, nGroupCols, groupSize, groupStart)
  else wref_plain_rows(nVars, nSets)
  make_draw <- if (method == "Talvo") function() wref_weighted_draw(varWeight)
  else function() wref_uniform_draw(nVars)
  width <- rows$width
  slice <- nSets * maxNodes
  out <- list(treeSize = integer(nTrees),
              nodeStatus = integer(nTrees * slice), leftChild = integer(nTrees * slice),
              rightChild = integer(nTrees * slice), splitVar = integer(nTrees * slice),
              splitPoint = numeric(nTrees * slice), inBag = integer(nTrees * nCases),
              importance = numeric(nVars * nSets), searches = integer(nTrees))
  for (t in 0:(nTrees - 1)) {
    xs <- numeric(sampleCap * width)
    ys <- numeric(sampleCap * nSets)
    shared <- vapply(seq_len(sampleCap), function(i) unif(), 0)
    flag <- integer(nCases)
    for (s in 0:(nSets - 1)) {
      size <- setSize[s + 1]
      pool <- 0:(size - 1)
      for (k in 0:(size - 1)) {
        if (withReplacement) {
          c <- trunc(size * shared[k + 1])
        } else {
          i <- trunc(unif() * (size - k)) + 1
          c <- pool[i]
          pool[i] <- pool[size - k]
          pool[size - k] <- c
        }
        flag[c + 1] <- 1L
        ys[s + k * nSets + 1] <- yData[s + c * nSets + 1]
        j <- rows$offset(s) + seq_len(rows$span(s))
        xs[k * width + j] <- xData[c * width + j]
      }
    }
    out$inBag[t * nCases + seq_len(nCases)] <- flag
    tree <- wref_grow(xs, ys, nVars, nSets, setSize, sampleCap, maxNodes,
                      terminalSize, nTry, setWeight, make_draw, rows, unif)
    idx <- t * slice + seq_len(slice)
    out$nodeStatus[idx] <- tree$nodeStatus
    out$splitPoint[idx] <- tree$splitPoint
    out$leftChild[t * slice + seq_len(maxNodes)] <- tree$leftChild
    out$rightChild[t * slice + seq_len(maxNodes)] <- tree$rightChild
    out$splitVar[t * slice + seq_len(maxNodes)] <- tree$splitVar
    out$treeSize[t + 1] <- tree$treeSize
    out$importance <- out$importance + tree$purityGain
    out$searches[t + 1] <- tree$searches
  }
  out$importance <- out$importance / nTrees
  out
}

# Joint data with distinct predictor values, integer responses (exact sums)
# and a signal on `signal` (0-based) in every data set.
weighted_data <- function(nVars = 4, nSets = 2, nCases = 16, seed = 1,
                          signal = 0L) {
  set.seed(seed)
  x <- array(sample(nVars * nSets * nCases) / 8, c(nVars, nSets, nCases))
  y <- matrix(round(3 * x[signal + 1, , ] / max(x) * 4) +
                sample(0:2, nSets * nCases, TRUE), nSets, nCases)
  list(x = x, y = y, nVars = nVars, nSets = nSets, nCases = nCases)
}

# ---- native calls at node level ---------------------------------------------

# The root of a tree as a search fixture: every data set's sample positions
# 1 .. setSize[s] in slot order. status: per data set, -2 open, -1 leaf,
# 0 absent. x is the working matrix in the method's row layout.
wref_root <- function(x, y, nVars, nSets, setSize, sampleCap = max(setSize),
                      status = rep(-2L, nSets), setWeight = rep(1, nSets),
                      maxNodes = 3L) {
  ci <- rep(seq_len(sampleCap), each = nSets)
  sums <- vapply(seq_len(nSets), function(s)
    setSize[s] * wref_running_mean(y[s + (seq_len(setSize[s]) - 1) * nSets]), 0)
  nodeStatus <- integer(maxNodes * nSets)
  nodeStatus[(seq_len(nSets) - 1) * maxNodes + 1] <- as.integer(status)
  list(x = as.double(x), y = as.double(y), nVars = nVars, nSets = nSets,
       sampleCap = sampleCap, caseIndex = as.integer(ci),
       nodeStart = integer(nSets), nodeEnd = as.integer(setSize - 1L),
       nodeSum = sums, nodeCount = as.integer(setSize),
       open = status == -2L, nodeStatus = nodeStatus, maxNodes = maxNodes,
       setWeight = as.double(setWeight))
}

# Native joint search on a fixture (method 0 Kovin, 1 Talvo, 2 Begolm).
native_search <- function(method, f, nTry, varWeight = rep(1 / f$nVars, f$nVars),
                          groupSize = rep(1L, f$nVars), groupStart = seq_len(f$nVars),
                          nGroupCols = f$nVars) {
  r <- hooks_C("hooks_jointSearch", as.integer(method), f$x, f$caseIndex, f$y,
               as.integer(f$nVars), as.integer(f$sampleCap), f$nodeStart,
               f$nodeEnd, -7L, rep(-7, f$nSets), rep(-7, f$nSets),
               rep(-7L, f$nSets), 0L, as.integer(nTry), f$nodeSum, f$nodeCount,
               as.integer(f$nSets), f$nodeStatus, as.integer(f$maxNodes), 0L,
               f$setWeight, as.double(varWeight), as.integer(groupSize),
               as.integer(groupStart), as.integer(nGroupCols))
  list(splitVar = r[[9]], bestGain = r[[10]], splitPoint = r[[11]],
       splitEnd = r[[12]], noSplit = r[[13]] == 1L, caseIndex = r[[3]])
}

# Reference search on the same fixture with the scripted uniforms u.
reference_search <- function(method, f, nTry, u, varWeight = rep(1 / f$nVars, f$nVars),
                             groupSize = NULL, groupStart = NULL, nGroupCols = NULL,
                             first_match = TRUE) {
  unif <- wref_stream(u)
  draw <- if (method == 1) wref_weighted_draw(varWeight, first_match)
  else wref_uniform_draw(f$nVars)
  rows <- if (method == 2)
    wref_grouped_rows(f$nVars, f$nSets, nGroupCols, groupSize, groupStart)
  else wref_plain_rows(f$nVars, f$nSets)
  r <- wref_search(f$x, f$y, f, f$nVars, f$nSets, nTry, f$setWeight, draw, rows,
                   unif$draw)
  r$draws <- unif$used()
  r
}

# Native single-data-set search over the whole sample (numeric variables).
# x: matrix [nVars, n], variable fastest.
native_single_search <- function(x, y, nTry, varWeight) {
  nVars <- nrow(x)
  n <- length(y)
  r <- hooks_C("hooks_singleSearch", as.double(x), seq_len(n), as.double(y),
               as.integer(nVars), as.integer(n), 0L, as.integer(n - 1L), -7L,
               -7, -7, -7L, 0L, as.integer(nTry), as.double(sum(y)), as.integer(n),
               rep(1L, nVars), as.double(varWeight))
  list(splitVar = r[[8]], bestGain = r[[9]], splitPoint = r[[10]],
       splitEnd = r[[11]], noSplit = r[[12]] == 1L, caseIndex = r[[2]])
}

# Outputs of a search that must agree between native code and the model.
search_outputs <- function(r, open) {
  if (r$noSplit) return(list(splitVar = r$splitVar, noSplit = TRUE))
  list(splitVar = r$splitVar, noSplit = FALSE,
       splitPoint = r$splitPoint[open], bestGain = r$bestGain[open],
       splitEnd = r$splitEnd[open], caseIndex = r$caseIndex)
}

# Native joint grower (method 0 Kovin, 1 Talvo, 2 Begolm) on a working sample.
native_tree <- function(method, xs, ys, nVars, nSets, setSize, sampleCap,
                        maxNodes, terminalSize, nTry, setWeight = rep(1, nSets),
                        varWeight = rep(1 / nVars, nVars),
                        groupSize = rep(1L, nVars), groupStart = seq_len(nVars),
                        nGroupCols = nVars) {
  cells <- maxNodes * nSets
  r <- hooks_C("hooks_jointTree", as.integer(method), as.double(xs),
               as.double(ys), as.integer(nVars), as.integer(setSize),
               as.integer(sampleCap), integer(maxNodes), integer(maxNodes),
               numeric(cells), numeric(1), integer(cells), as.integer(maxNodes),
               0L, as.integer(terminalSize), as.integer(nTry),
               integer(maxNodes), numeric(nVars * nSets), integer(nVars),
               as.integer(nSets), as.double(setWeight), as.double(varWeight),
               as.integer(groupSize), as.integer(groupStart),
               as.integer(nGroupCols))
  list(nodeStatus = r[[11]], leftChild = r[[7]], rightChild = r[[8]],
       splitVar = r[[16]], splitPoint = r[[9]], treeSize = r[[13]],
       purityGain = r[[17]])
}

# The parts of a forest that native code and model must agree on.
forest_outputs <- function(out) {
  out[c("treeSize", "nodeStatus", "leftChild", "rightChild", "splitVar",
        "splitPoint", "inBag", "importance")]
}

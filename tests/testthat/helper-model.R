# The reference model: the four methods written once more, in plain R, from
# their documented rules, for small inputs. The tests and the stress run
# compare the native results with it bit for bit, so it follows the native
# arithmetic step by step:
#
# - every floating-point expression is written in the order the native code
#   evaluates it, and sums are formed in plain loops (R's sum() accumulates
#   in long double);
# - a node's values are sorted by R's own index-carrying quicksort, the sort
#   the native code calls, so tied values are summed in the same order;
# - every uniform comes from `unif`, a function of no arguments, in the order
#   the native code draws it (model_uniforms() makes one from R's generator
#   or from a script).
#
# Values keep the native records' conventions: split variables and child
# node numbers are 1-based, drawn variables and data-set arguments s 0-based,
# sample positions 1-based; each bootstrap says how it numbers its cases.

# ---- uniforms ----------------------------------------------------------------

# A stream of uniforms with next_u() (one uniform), take(n) (n of them) and
# used() (how many were handed out):
# - model_uniforms(u): the scripted uniforms u, then 0.5, as the test hooks'
#   scripted generator answers;
# - model_uniforms(seed = s): what R's default generator gives after
#   set.seed(s) (it sets the seed when made and when it grows);
# - model_uniforms(): live draws from R's generator, runif(1) being exactly
#   one unif_rand().
model_uniforms <- function(u = NULL, seed = NULL, n = 4096L) {
  pos <- 0L
  pool <- NULL
  fill <- function(need) {
    set.seed(seed)
    pool <<- stats::runif(max(need, 2L * length(pool), n))
  }
  if (!is.null(seed)) fill(n)
  next_u <- function() {
    pos <<- pos + 1L
    if (!is.null(u)) return(if (pos <= length(u)) u[pos] else 0.5)
    if (is.null(seed)) return(stats::runif(1))
    if (pos > length(pool)) fill(pos)
    pool[pos]
  }
  list(next_u = next_u,
       take = function(n) {
         if (is.null(u) && is.null(seed)) {
           pos <<- pos + max(n, 0)
           return(if (n > 0) stats::runif(n) else numeric(0))
         }
         vapply(seq_len(max(n, 0)), function(i) next_u(), 0)
       },
       used = function() pos)
}

# ---- arithmetic shared by every search ---------------------------------------

# Running mean m = (j*m + y_j) / (j + 1); 0 for an empty run.
model_mean <- function(y) {
  m <- 0
  for (j in seq_along(y) - 1) m <- (j * m + y[j + 1]) / (j + 1)
  m
}

# A sum in one double addition per term.
model_sum <- function(v) {
  s <- 0
  for (e in v) s <- s + e
  s
}

# The best gap of one node's values vals (slot order) with responses ys:
# ok is FALSE when the values offer no cut (all equal); gain is 0 and split
# NA when no gap beats 0. A midpoint that overflows is taken as two halves.
model_scan <- function(vals, ys, nodeSum, nodeCount) {
  n <- length(vals)
  none <- list(ok = FALSE, gain = 0, split = NA_real_)
  if (n < 1) return(none)
  srt <- sort.int(vals, method = "quick", index.return = TRUE)
  sv <- srt$x
  ord <- srt$ix
  if (!(sv[1] < sv[n])) return(none)
  nodeTerm <- nodeSum * nodeSum / nodeCount
  leftSum <- 0
  rightSum <- nodeSum
  best <- 0
  split <- NA_real_
  for (j in seq_len(n - 1)) {
    yj <- ys[ord[j]]
    leftSum <- leftSum + yj
    rightSum <- rightSum - yj
    if (sv[j + 1] > sv[j]) {
      nLeft <- j
      nRight <- nodeCount - nLeft
      gain <- (rightSum * rightSum / nRight + leftSum * leftSum / nLeft) - nodeTerm
      if (isTRUE(gain > best)) {
        best <- gain
        split <- (sv[j] + sv[j + 1]) * 0.5
        if (is.infinite(split)) split <- sv[j] * 0.5 + sv[j + 1] * 0.5
      }
    }
  }
  list(ok = TRUE, gain = best, split = split)
}

# The best gap of a node whose values vals may be missing (NA): the missing
# cases all go to one side of a cut. The observed values are sorted in slot
# order; at each cut the missing cases are tried right, then left, and only
# a strictly greater gain wins, so the lowest cut wins ties and, at one cut,
# the right side. left says where the winning cut sends the missing cases
# (where none is missing, with the larger child, right on equal counts).
# Two tallies run side by side: every case starting on the right, and the
# missing ones moved left first, in slot order (the regression sums, or
# with nClasses > 0 the class counts of the Gini decrease).
model_scan_missing <- function(vals, ys, nodeSum, nodeCount, nClasses = 0L) {
  miss <- is.na(vals)
  nMiss <- sum(miss)
  n <- sum(!miss)
  none <- list(ok = FALSE, gain = 0, split = NA_real_, left = FALSE)
  tally <- function() {
    if (nClasses > 0) {
      squares <- function(k) sum(as.double(k)^2)
      t <- list(l = integer(nClasses), r = tabulate(ys + 1L, nClasses))
      t$term <- squares(t$r) / length(ys)
      t$move <- function(t, y) { t$l[y + 1] <- t$l[y + 1] + 1L; t$r[y + 1] <- t$r[y + 1] - 1L; t }
      t$gain <- function(t, nL) (squares(t$r) / (nodeCount - nL) + squares(t$l) / nL) - t$term
    } else {
      t <- list(l = 0, r = nodeSum, term = nodeSum * nodeSum / nodeCount)
      t$move <- function(t, y) { t$l <- t$l + y; t$r <- t$r - y; t }
      t$gain <- function(t, nL) (t$r * t$r / (nodeCount - nL) + t$l * t$l / nL) - t$term
    }
    t
  }
  right <- tally()
  left <- tally()
  for (y in ys[miss]) left <- left$move(left, y)
  ov <- vals[!miss]
  oy <- ys[!miss]
  # the split on missingness (observed left, missing right), as the test
  # hook switches it on natively
  apart <- isTRUE(getOption("talvo.model.missingness_split")) && nMiss > 0
  # whether the score picks the side of the missing cases: as the fit's
  # missing.side says, by default for classes only
  side <- getOption("talvo.model.missing_side")
  score_side <- if (is.null(side)) nClasses > 0 else side == "score"
  if (n < 1) return(none)
  srt <- sort.int(ov, method = "quick", index.return = TRUE)
  sv <- srt$x
  ord <- srt$ix
  cuts <- n >= 2 && sv[1] < sv[n]
  if (!cuts && !apart) return(none)
  best <- 0
  split <- NA_real_
  side <- FALSE
  for (j in seq_len(if (cuts) n - 1 else 0)) {
    yj <- oy[ord[j]]
    right <- right$move(right, yj)
    left <- left$move(left, yj)
    if (!(sv[j + 1] > sv[j])) next
    mid <- (sv[j] + sv[j + 1]) * 0.5
    if (is.infinite(mid)) mid <- sv[j] * 0.5 + sv[j + 1] * 0.5
    if (!score_side && nMiss > 0) {
      # the missing cases go with the larger child of the observed cases
      # (right on equal counts)
      toLeft <- j > n - j
      g <- if (toLeft) left$gain(left, j + nMiss) else right$gain(right, j)
      if (isTRUE(g > best)) { best <- g; split <- mid; side <- toLeft }
      next
    }
    g <- right$gain(right, j)
    # no case missing: a missing value goes with the larger child
    if (isTRUE(g > best)) { best <- g; split <- mid; side <- nMiss == 0 && j > nodeCount - j }
    if (nMiss == 0) next
    g <- left$gain(left, j + nMiss)
    if (isTRUE(g > best)) { best <- g; split <- mid; side <- TRUE }
  }
  if (apart) {
    # the observed cases the gap scan has not moved yet
    for (j in if (cuts) n else seq_len(n)) right <- right$move(right, oy[ord[j]])
    g <- right$gain(right, n)
    if (isTRUE(g > best)) { best <- g; split <- Inf; side <- FALSE }
  }
  list(ok = TRUE, gain = best, split = split, left = side)
}

# The same for a class response: ys are 0-based class codes of nClasses
# classes, and a cut's gain is the decrease of the Gini impurity times the
# cases, (sum_k r_k^2) / nR + (sum_k l_k^2) / nL - (sum_k n_k^2) / N, from
# the whole-number sums of squared counts on either side. Ties may be sorted
# in any order: the counts at a cut between distinct values do not depend on
# it.
model_gini_scan <- function(vals, ys, nClasses) {
  n <- length(vals)
  none <- list(ok = FALSE, gain = 0, split = NA_real_)
  if (n < 2) return(none)
  ord <- order(vals)
  sv <- vals[ord]
  if (!(sv[1] < sv[n])) return(none)
  left <- integer(nClasses)
  right <- tabulate(ys + 1L, nClasses)
  squares <- function(k) sum(as.double(k)^2)  # whole numbers: exact
  nodeTerm <- squares(right) / n
  best <- 0
  split <- NA_real_
  for (j in seq_len(n - 1)) {
    c <- ys[ord[j]] + 1L
    left[c] <- left[c] + 1L
    right[c] <- right[c] - 1L
    if (sv[j + 1] > sv[j]) {
      gain <- (squares(right) / (n - j) + squares(left) / j) - nodeTerm
      if (gain > best) {
        best <- gain
        split <- (sv[j] + sv[j + 1]) * 0.5
        if (is.infinite(split)) split <- sv[j] * 0.5 + sv[j + 1] * 0.5
      }
    }
  }
  list(ok = TRUE, gain = best, split = split)
}

# The scan of the response's kind: regression (nClasses 0) or classes.
model_node_scan <- function(vals, ys, nodeSum, nodeCount, nClasses = 0L) {
  if (nClasses > 0) model_gini_scan(vals, ys, nClasses)
  else model_scan(vals, ys, nodeSum, nodeCount)
}

# Splits a run of sample positions by bv <= cut, keeping their order (a
# missing bv goes left where nanLeft, else right). The joint searches clamp
# so that two or more cases give both children a slot; the single-data-set
# search only keeps the right child non-empty.
model_partition <- function(run, bv, cut, joint, nanLeft = FALSE) {
  n <- length(run)
  goes <- if (nanLeft) is.na(bv) | (!is.na(bv) & bv <= cut) else !is.na(bv) & bv <= cut
  buf <- c(run[goes], run[!goes])
  end <- sum(goes) - 1L
  if (joint && end < 0L) end <- 0L
  if (end >= n - 1L) end <- n - 2L
  list(left = buf[seq_len(end + 1L)],
       right = if (end + 2L <= n) buf[(end + 2L):n] else integer(0))
}

# ---- candidate draws ---------------------------------------------------------

# Draw without replacement, uniform: the drawn place is filled with the last
# available entry. $draw(u) returns the 0-based variable.
model_uniform_draw <- function(nVars) {
  var <- seq_len(nVars) - 1L
  avail <- nVars
  list(draw = function(u) {
    r <- avail
    i <- as.integer(u * r) + 1L
    v <- var[i]
    var[i] <<- var[r]
    var[r] <<- v
    avail <<- avail - 1L
    v
  })
}

# Draw by selection weight, one uniform per draw, also when the list is
# empty. first_match = TRUE is the form of the weighted joint search, FALSE
# the full-scan form of the single-data-set search: the scan goes on after a
# match, against the same cumulative table, with the entries in their new
# order. $state() shows the variables and weights still in the list.
model_weighted_draw <- function(weights, first_match = TRUE) {
  var <- seq_along(weights) - 1L
  w <- as.double(weights)
  count <- length(weights)
  last <- NA_integer_
  take <- function(k, m) {  # position k of a list of m
    last <<- var[k]
    p <- w[k]
    if (m < 2) return(invisible())
    order <- c(setdiff(seq_len(m), k), k)
    var[seq_len(m)] <<- var[order]
    w[seq_len(m)] <<- w[order]
    rest <- 1 - p
    for (j in seq_len(m - 1)) w[j] <<- w[j] / rest
  }
  list(
    draw = function(u) {
      force(u)
      m <- count
      matched <- FALSE
      if (m > 0) {
        cum <- numeric(m + 1)
        for (j in seq_len(m)) cum[j + 1] <- cum[j] + w[j]
        for (k in seq_len(m)) {
          if (isTRUE(cum[k] <= u && u <= cum[k + 1])) {
            take(k, m)
            matched <- TRUE
            if (first_match) break
          }
        }
      }
      # A first draw that misses (sums that fall short of 1) yields the entry
      # at the list's last position, the one that leaves the list.
      if (!matched && is.na(last) && m > 0) last <<- var[m]
      count <<- m - 1L
      last
    },
    state = function() {
      k <- seq_len(max(count, 0))
      list(var = var[k], weight = w[k], count = count)
    })
}

# Variables yielded by successive draws for the uniforms u.
model_draws <- function(draw, u) vapply(u, function(x) as.integer(draw$draw(x)), 1L)

# ---- joint methods -----------------------------------------------------------

# Row layout of the joint working matrices: width values per sample
# position; data set s (0-based) reads its span(s) values from offset(s). In
# the grouped layout (nGroupCols given) the last data set holds nGroupCols
# member columns, and variable v's value there is a member drawn uniformly
# from its group (one uniform per read).
model_rows <- function(nVars, nSets, nGroupCols = NULL, groupSize = NULL,
                       groupStart = NULL) {
  grouped <- !is.null(nGroupCols)
  width <- if (grouped) nVars * (nSets - 1) + nGroupCols else nVars * nSets
  span <- function(s) if (grouped && s == nSets - 1) nGroupCols else nVars
  list(width = width, offset = function(s) s * nVars, span = span,
       value = function(x, p, s, v, unif) {
         base <- (p - 1) * width
         if (!grouped || s < nSets - 1) return(x[base + s * nVars + v + 1])
         member <- groupStart[v + 1] - 1 + trunc(unif() * groupSize[v + 1])
         x[base + nVars * (nSets - 1) + member + 1]
       },
       # the keys (v, s) at v * nSets + s + 1 with a missing value somewhere
       # in the n rows of the data x: in the last data set of the grouped
       # layout, in any member column of v's group
       missing_keys = function(x, n) {
         col <- apply(is.na(matrix(x[seq_len(n * width)], width)), 1L, any)
         keys <- logical(nVars * nSets)
         for (v in seq_len(nVars) - 1L) for (s in seq_len(nSets) - 1L) {
           at <- if (grouped && s == nSets - 1)
             nVars * (nSets - 1) + groupStart[v + 1] - 1 + seq_len(groupSize[v + 1])
           else s * nVars + v + 1
           keys[v * nSets + s + 1] <- any(col[at])
         }
         keys
       })
}

# Value of variable v (0-based) of data set s (0-based) at sample position p
# in the plain layout, and the response of s at p.
model_x <- function(x, nVars, nSets, v, s, p) x[v + s * nVars + (p - 1) * nVars * nSets + 1]
model_y <- function(y, nSets, s, p) y[s + (p - 1) * nSets + 1]

# A joint method's settings. method: "Kovin" (0), "Talvo" (1, weighted) or
# "Begolm" (2, grouped).
model_joint <- function(method, nVars, nSets, nTry, setWeight = rep(1, nSets),
                        varWeight = NULL, groupSize = NULL, groupStart = NULL,
                        nGroupCols = NULL, first_match = TRUE, nClasses = 0L) {
  if (is.numeric(method)) method <- c("Kovin", "Talvo", "Begolm")[method + 1]
  rows <- if (method == "Begolm") model_rows(nVars, nSets, nGroupCols, groupSize, groupStart)
          else model_rows(nVars, nSets)
  new_draw <- if (method == "Talvo") function() model_weighted_draw(varWeight, first_match)
              else function() model_uniform_draw(nVars)
  list(method = method, nVars = nVars, nSets = nSets, nTry = nTry,
       setWeight = as.double(setWeight), rows = rows, new_draw = new_draw,
       nClasses = nClasses)
}

# One node of the joint search. caseIndex holds 1-based sample positions,
# slot l of data set s at s + l*nSets (+1); nodeStart, nodeEnd are 0-based
# inclusive slots per data set; open is logical per data set. Outputs of data
# sets that are not open keep the values passed in bestGain, splitPoint and
# splitEnd, and without a split all of them do. Also returns the examined
# variables (0-based, in draw order) and per open data set the positions
# sent left and right. noSplit is 1L or 0L, as the native search reports it.
# missing: the keys with missing values (see model_rows), scanned by
# model_scan_missing; missingLeft comes back per data set.
model_joint_search <- function(m, x, y, caseIndex, nodeStart, nodeEnd, nodeSum,
                               nodeCount, open, unif,
                               bestGain = numeric(m$nSets),
                               splitPoint = numeric(m$nSets),
                               splitEnd = integer(m$nSets),
                               missing = logical(m$nVars * m$nSets)) {
  nSets <- m$nSets
  sets <- which(open) - 1L
  runs <- lapply(seq_len(nSets) - 1L, function(s)
    if (open[s + 1]) caseIndex[s + (nodeStart[s + 1]:nodeEnd[s + 1]) * nSets + 1]
    else integer(0))
  draw <- m$new_draw()
  candSplit <- numeric(nSets)
  winGain <- numeric(nSets)
  winSide <- logical(nSets)
  bestScore <- 0
  splitVar <- -1L
  bestValue <- vector("list", nSets)
  examined <- integer(0)
  for (j in seq_len(max(0, m$nTry))) {
    v <- draw$draw(unif())
    examined <- c(examined, v)
    candGain <- numeric(nSets)
    candSide <- logical(nSets)
    value <- vector("list", nSets)
    for (s in sets) {
      run <- runs[[s + 1]]
      vs <- numeric(length(run))
      for (i in seq_along(run)) vs[i] <- m$rows$value(x, run[i], s, v, unif)
      value[[s + 1]] <- vs
    }
    for (s in sets) {
      cut <- if (missing[v * nSets + s + 1])
        model_scan_missing(value[[s + 1]], model_y(y, nSets, s, runs[[s + 1]]),
                           nodeSum[s + 1], nodeCount[s + 1], m$nClasses)
      else model_node_scan(value[[s + 1]], model_y(y, nSets, s, runs[[s + 1]]),
                           nodeSum[s + 1], nodeCount[s + 1], m$nClasses)
      if (cut$ok && cut$gain > 0) {
        candGain[s + 1] <- cut$gain
        candSplit[s + 1] <- cut$split
        candSide[s + 1] <- isTRUE(cut$left)
      }
    }
    score <- 0
    for (s in sets) score <- score + m$setWeight[s + 1] * candGain[s + 1]
    score <- score / nSets
    if (isTRUE(score > bestScore)) {
      bestScore <- score
      splitVar <- v + 1L
      for (s in sets) {
        splitPoint[s + 1] <- candSplit[s + 1]
        winGain[s + 1] <- candGain[s + 1]
        winSide[s + 1] <- candGain[s + 1] > 0 && candSide[s + 1]
        bestValue[[s + 1]] <- value[[s + 1]]
      }
    }
  }
  if (splitVar == -1L)
    return(list(splitVar = -1L, noSplit = 1L, caseIndex = caseIndex,
                bestGain = bestGain, splitPoint = splitPoint,
                splitEnd = splitEnd, examined = examined))
  parts <- vector("list", nSets)
  for (s in sets) {
    part <- model_partition(runs[[s + 1]], bestValue[[s + 1]], splitPoint[s + 1], TRUE,
                            winSide[s + 1])
    parts[[s + 1]] <- part
    caseIndex[s + (nodeStart[s + 1]:nodeEnd[s + 1]) * nSets + 1] <- c(part$left, part$right)
    splitEnd[s + 1] <- as.integer(nodeStart[s + 1] + length(part$left) - 1L)
    bestGain[s + 1] <- winGain[s + 1]
  }
  list(splitVar = splitVar, noSplit = 0L, caseIndex = caseIndex,
       bestGain = bestGain, splitPoint = splitPoint, splitEnd = splitEnd,
       examined = examined, parts = parts, missingLeft = winSide)
}

# One joint tree grown from the working sample x (m$rows layout), y
# [nSets, sampleCap]. rec holds the tree's record as the caller passes it
# (nodeStatus and splitPoint of maxNodes * nSets cells, leftChild,
# rightChild and splitVar of at least maxNodes); entries the grower does not
# write keep their content. Returns the record, treeSize, the importance and
# used-variable tables added to, the node tables (cell k + s*maxNodes) and
# the number of nodes handed to the search.
model_joint_tree <- function(m, x, y, setSize, sampleCap, maxNodes,
                             terminalSize, unif, rec = NULL,
                             purityGain = numeric(m$nVars * m$nSets),
                             varUsed = integer(m$nVars),
                             missing = logical(m$nVars * m$nSets)) {
  nSets <- m$nSets
  nVars <- m$nVars
  cells <- maxNodes * nSets
  if (is.null(rec))
    rec <- list(nodeStatus = integer(cells), leftChild = integer(maxNodes),
                rightChild = integer(maxNodes), splitVar = integer(maxNodes),
                splitPoint = numeric(cells))
  st <- function(k, s) k + s * maxNodes + 1
  allSets <- seq_len(nSets) - 1L
  rec$nodeStatus[seq_len(cells)] <- 0L
  caseIndex <- rep(seq_len(sampleCap), each = nSets)
  nodeStart <- integer(cells)
  nodeCount <- integer(cells)
  nodeMean <- numeric(cells)
  runMean <- function(s, from, count) {
    if (count <= 0) return(0)
    model_mean(model_y(y, nSets, s, caseIndex[s + (from + seq_len(count) - 1L) * nSets + 1]))
  }
  for (s in allSets) {
    nodeCount[st(0, s)] <- setSize[s + 1]
    rec$nodeStatus[st(0, s)] <- -2L
    nodeMean[st(0, s)] <- runMean(s, 0L, setSize[s + 1])
  }
  searches <- 0L
  lastNode <- 0L
  k <- 0L
  while (k < maxNodes - 2) {
    open <- rec$nodeStatus[st(k, allSets)] == -2L
    if (any(open)) {
      searches <- searches + 1L
      start <- nodeStart[st(k, allSets)]
      count <- nodeCount[st(k, allSets)]
      end <- start + count - 1L
      r <- model_joint_search(m, x, y, caseIndex, start, end,
                              as.double(count) * nodeMean[st(k, allSets)], count,
                              open, unif, missing = missing)
      if (r$noSplit == 1L) {
        rec$nodeStatus[st(k, allSets)] <- -1L
      } else {
        caseIndex <- r$caseIndex
        v <- r$splitVar
        L <- lastNode + 1L
        R <- lastNode + 2L
        varUsed[v] <- 1L
        rec$splitVar[k + 1] <- v
        for (s in which(open) - 1L) {
          rec$splitPoint[s + k * nSets + 1] <- r$splitPoint[s + 1]
          purityGain[v + s * nVars] <- purityGain[v + s * nVars] + r$bestGain[s + 1]
          nodeStart[st(L, s)] <- start[s + 1]
          nodeCount[st(L, s)] <- r$splitEnd[s + 1] - start[s + 1] + 1L
          nodeStart[st(R, s)] <- r$splitEnd[s + 1] + 1L
          nodeCount[st(R, s)] <- end[s + 1] - r$splitEnd[s + 1]
          rec$nodeStatus[st(k, s)] <- if (r$missingLeft[s + 1]) -4L else -3L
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
  status <- rec$nodeStatus[seq_len(cells)]
  status[status == -2L] <- -1L
  rec$nodeStatus[seq_len(cells)] <- status
  present <- rowSums(matrix(status, maxNodes, nSets) != 0L) > 0
  list(rec = rec, treeSize = as.integer(sum(present)), purityGain = purityGain,
       varUsed = varUsed, nodeStart = nodeStart, nodeCount = nodeCount,
       nodeMean = nodeMean, caseIndex = caseIndex, searches = searches)
}

# The bootstrap sample of one joint tree, drawn as the drivers draw it: cap
# shared uniforms first, used by every data set when drawing with
# replacement; without replacement each data set then draws its own. a is an
# argument list of joint_args(); rows the layout of its xData. Returns per
# data set the 0-based cases at sample positions 1 .. setSize, the working
# matrices, the in-bag flags and per data set the bootstrap counts.
model_joint_bootstrap <- function(a, unif, rows = NULL) {
  nCases <- a$dims[1]; nVars <- a$dims[2]; nSets <- a$nSets[1]
  cap <- a$sampleCap[1]
  if (is.null(rows))
    rows <- model_rows(nVars, nSets, if (length(a$dims) > 2) a$dims[3])
  width <- rows$width
  shared <- numeric(cap)
  for (i in seq_len(cap)) shared[i] <- unif()
  cases <- vector("list", nSets)
  xs <- numeric(cap * width)
  ys <- numeric(cap * nSets)
  inBag <- integer(nCases)
  counts <- matrix(0L, nCases, nSets)
  for (s in seq_len(nSets) - 1L) {
    size <- a$setSize[s + 1]
    drawList <- seq_len(size) - 1L
    cc <- integer(size)
    for (k in seq_len(size) - 1L) {
      if (a$withReplacement[1]) {
        c0 <- as.integer(size * shared[k + 1])
      } else {
        i <- as.integer(unif() * (size - k))
        c0 <- drawList[i + 1]
        drawList[i + 1] <- drawList[size - k]
        drawList[size - k] <- c0
      }
      cc[k + 1] <- c0
      inBag[c0 + 1] <- 1L
      counts[c0 + 1, s + 1] <- counts[c0 + 1, s + 1] + 1L
      ys[s + k * nSets + 1] <- a$yData[s + c0 * nSets + 1]
      j <- rows$offset(s) + seq_len(rows$span(s))
      xs[k * width + j] <- a$xData[c0 * width + j]
    }
    cases[[s + 1]] <- cc
  }
  list(rows = cases, xs = xs, ys = ys, inBag = inBag, counts = counts)
}

# A whole joint forest on an argument list made by joint_args(), for the
# driver of `method` with its extra arguments (varWeight; groupSize and
# groupStart). Returns the list the driver returns (see run_joint), plus
# attribute "searches": the number of nodes handed to the search per tree.
# With missing, xData may hold missing values, grown through as the
# interface's growers grow them.
model_joint_forest <- function(a, method = "Kovin", extra = list(),
                               unif = model_uniforms()$next_u, nClasses = 0L,
                               missing = FALSE) {
  nCases <- a$dims[1]; nVars <- a$dims[2]; nSets <- a$nSets[1]
  nTrees <- a$nTrees[1]; cap <- a$sampleCap[1]; maxNodes <- a$maxNodes[1]
  nTest <- a$nTest[1]
  tableSize <- nVars * nSets
  m <- model_joint(method, nVars, nSets, a$nTry[1], a$setWeight,
                   varWeight = extra$varWeight, groupSize = extra$groupSize,
                   groupStart = extra$groupStart,
                   nGroupCols = if (length(a$dims) > 2) a$dims[3],
                   nClasses = nClasses)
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
  searches <- integer(nTrees)
  slice <- nSets * maxNodes
  keys <- if (missing) m$rows$missing_keys(a$xData, nCases) else logical(tableSize)
  recNames <- c("leftChild", "rightChild", "splitPoint", "nodeStatus", "splitVar")
  for (t in seq_len(nTrees) - 1L) {
    offset <- if (a$keepFlags[1]) t * slice else 0
    bs <- model_joint_bootstrap(a, unif, m$rows)
    if (a$keepFlags[2]) a$inBag[t * nCases + seq_len(nCases)] <- bs$inBag
    idx <- offset + seq_len(slice)
    rec <- lapply(a[recNames], function(v) v[idx])
    g <- model_joint_tree(m, bs$xs, bs$ys, a$setSize, cap, maxNodes,
                          a$terminalSize[1], unif, rec, purityGain, missing = keys)
    purityGain <- g$purityGain
    for (nm in recNames) a[[nm]][idx] <- g$rec[[nm]]
    a$treeSize[t + 1] <- g$treeSize
    searches[t + 1] <- g$searches
  }
  for (i in seq_len(tableSize)) purityGain[i] <- purityGain[i] / nTrees
  a$importance[gainAt + seq_len(tableSize)] <- purityGain
  a <- c(a, extra)
  attr(a, "searches") <- searches
  a
}

# The out-of-bag shuffle of one variable's values (in case order): for j = n
# down to 1, positions j and floor(u * j) + 1 change places, one uniform each.
model_oob_shuffle <- function(values, unif) {
  for (j in rev(seq_along(values))) {
    k <- as.integer(unif() * j) + 1L
    held <- values[j]
    values[j] <- values[k]
    values[k] <- held
  }
  values
}

# ---- single-data-set method --------------------------------------------------

# Values (pseudo-values for a categorical variable: the mean response of the
# case's category) of variable v (1-based) for the cases pos, in the given
# order, with the per-category means. x is [nVars, n].
model_category_values <- function(x, y, v, pos, catCount) {
  vals <- x[v, pos]
  k <- catCount[v]
  if (k < 2) return(list(value = vals, catMean = NULL))
  codes <- trunc(vals)
  s <- numeric(k)
  n <- integer(k)
  for (i in seq_along(pos)) {
    if (is.na(codes[i])) next  # a missing category stays missing
    s[codes[i]] <- s[codes[i]] + y[pos[i]]
    n[codes[i]] <- n[codes[i]] + 1L
  }
  catMean <- numeric(k)
  for (c in seq_len(k)) catMean[c] <- if (n[c] > 0) s[c] / n[c] else 0
  list(value = catMean[codes], catMean = catMean)
}

# The packed set of categories sent left by a pseudo-value threshold.
model_pack_left <- function(threshold, catMean) {
  packed <- 0
  for (c in seq_along(catMean))
    if (threshold > catMean[c]) packed <- packed + 2^(c - 1)
  packed
}

# The single-data-set search for the node in slots lo..hi (0-based) of
# caseIndex (1-based sample positions); x is [nVars, sampleSize]. Without a
# split, splitPoint and splitEnd come back as given.
model_single_search <- function(x, y, caseIndex, lo, hi, nTry, nodeSum,
                                nodeCount, catCount, varWeight, unif,
                                splitPoint = -777, splitEnd = -777L,
                                nClasses = 0L, missing = logical(nrow(x))) {
  slots <- (lo:hi) + 1L
  pos <- caseIndex[slots]
  ys <- y[pos]
  draw <- model_weighted_draw(varWeight, first_match = FALSE)
  bestScore <- 0
  splitVar <- -1L
  threshold <- NA_real_
  bestValue <- NULL
  bestCatMean <- NULL
  bestSide <- FALSE
  for (it in seq_len(max(nTry, 0))) {
    v <- draw$draw(unif()) + 1L
    nv <- model_category_values(x, y, v, pos, catCount)
    cut <- if (missing[v]) model_scan_missing(nv$value, ys, nodeSum, nodeCount, nClasses)
           else model_node_scan(nv$value, ys, nodeSum, nodeCount, nClasses)
    if (cut$ok && isTRUE(cut$gain > bestScore)) {
      bestScore <- cut$gain
      threshold <- cut$split
      bestSide <- isTRUE(cut$left)
      splitVar <- v
      bestValue <- nv$value
      bestCatMean <- nv$catMean
    }
  }
  res <- list(caseIndex = caseIndex, splitVar = splitVar, bestGain = bestScore,
              splitPoint = splitPoint, splitEnd = splitEnd,
              noSplit = as.integer(splitVar == -1L), missingLeft = bestSide)
  if (splitVar == -1L) return(res)
  part <- model_partition(pos, bestValue, threshold, FALSE, bestSide)
  res$caseIndex[slots] <- c(part$left, part$right)
  res$splitEnd <- lo + length(part$left) - 1L
  res$splitPoint <- if (catCount[splitVar] >= 2)
    model_pack_left(threshold, bestCatMean) else threshold
  res
}

# One single-data-set tree on the sample x [nVars, n], y. rec: the record
# arrays as the caller passes them (leftChild, rightChild, splitVar,
# splitPoint keep their content where nothing is split).
model_single_tree <- function(x, y, maxNodes, terminalSize, nTry, catCount,
                              varWeight, unif, rec = NULL,
                              purityGain = rep(0, nrow(x)),
                              varUsed = rep(0L, nrow(x)), nClasses = 0L,
                              missing = logical(nrow(x))) {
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
  nodeMean[1] <- model_mean(y)
  lastUsed <- 0L
  k <- 0L
  while (k < maxNodes - 2 && k <= lastUsed && lastUsed < maxNodes - 2) {
    i <- k + 1L
    if (status[i] == -2L) {
      st <- start[i]
      en <- st + count[i] - 1L
      r <- model_single_search(x, y, caseIndex, st, en, nTry, count[i] * nodeMean[i],
                               count[i], catCount, varWeight, unif,
                               nClasses = nClasses, missing = missing)
      if (r$noSplit == 1L) {
        status[i] <- -1L
      } else {
        caseIndex <- r$caseIndex
        v <- r$splitVar
        rec$splitVar[i] <- v
        varUsed[v] <- 1L
        rec$splitPoint[i] <- r$splitPoint
        purityGain[v] <- purityGain[v] + r$bestGain
        status[i] <- if (r$missingLeft) -4L else -3L
        L <- lastUsed + 2L
        R <- lastUsed + 3L
        count[L] <- r$splitEnd - st + 1L
        start[L] <- st
        count[R] <- en - r$splitEnd
        start[R] <- r$splitEnd + 1L
        for (ch in c(L, R)) {
          nodeMean[ch] <- model_mean(y[caseIndex[start[ch] + seq_len(count[ch])]])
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

# The bootstrap sample of one single-data-set tree: sampleSize uniforms, with
# or without replacement. Returns the 1-based cases.
model_single_bootstrap <- function(nCases, sampleSize, withReplacement, unif) {
  cases <- integer(sampleSize)
  pool <- seq_len(nCases) - 1L
  for (j in seq_len(sampleSize)) {
    u <- unif()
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
  cases
}

# The single-data-set driver on x [nVars, nCases]. Returns the outputs under
# the names of single_args() (the tree vectors starting from `init`, a list
# of their initial contents) plus samples: the 1-based cases of every tree's
# sample.
model_single_forest <- function(x, y, sampleSize, terminalSize, maxNodes, nTrees,
                                nTry, catCount, varWeight, keepFlags = c(1L, 1L),
                                withReplacement = 1L, impFlags = c(0L, 0L),
                                unif = model_uniforms()$next_u, init = NULL,
                                nClasses = 0L, missing = FALSE) {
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
  recNames <- c("leftChild", "rightChild", "splitVar", "splitPoint")
  # the variables with a missing value anywhere in the data
  keys <- if (missing) apply(is.na(x), 1L, any) else logical(nVars)
  for (t in seq_len(nTrees)) {
    idx <- (if (keepFlags[1]) (t - 1) * maxNodes else 0) + seq_len(maxNodes)
    cases <- model_single_bootstrap(nCases, sampleSize, withReplacement, unif)
    out$samples[[t]] <- cases
    flags <- integer(nCases)
    flags[cases] <- 1L
    out$inBag[(t - 1) * nCases + seq_len(nCases)] <- flags
    rec <- lapply(out[recNames], function(v) v[idx])
    tr <- model_single_tree(x[, cases, drop = FALSE], y[cases], maxNodes,
                            terminalSize, nTry, catCount, varWeight, unif, rec, gain,
                            nClasses = nClasses, missing = keys)
    gain <- tr$purityGain
    for (f in c(recNames, "nodeStatus", "nodeMean")) out[[f]][idx] <- tr[[f]]
    out$treeSize[t] <- tr$treeSize
  }
  for (v in seq_len(nVars)) gain[v] <- gain[v] / nTrees
  out$importance <- if (impFlags[1]) c(rep(0, nVars), gain) else gain
  out
}

# ---- class outcomes: leaves, shares and permutation ---------------------------

# The 1-based leaf that a row of predictors reaches in tree t of stored
# single-data-set trees tr (as a fit keeps them); a categorical split sends
# the categories whose bits are set in the packed split point left.
model_single_leaf <- function(tr, t, row, catCount) {
  k <- 1L
  while (tr$status[k, t] == -3L) {
    v <- tr$var[k, t]
    p <- tr$point[k, t]
    left <- if (catCount[v] >= 2) (p %/% 2^(row[v] - 1)) %% 2 == 1 else row[v] <= p
    k <- if (left) tr$left[k, t] else tr$right[k, t]
  }
  k
}

# A leaf's vote (0-based, the first of equal counts) and a tree's loss at a
# case of class y: misclassified (1) or not, or the Brier score of the
# leaf's shares added in class order.
model_leaf_vote <- function(count) which.max(count) - 1L
model_class_loss <- function(count, y, brier) {
  if (!brier) return(if (model_leaf_vote(count) == y) 0 else 1)
  total <- sum(count)
  s <- 0
  for (k in seq_along(count)) {
    share <- if (total > 0) count[k] / total else 1 / length(count)
    e <- share - (if (k - 1L == y) 1 else 0)
    s <- s + e * e
  }
  s
}

# The class counts of tree t's leaves from the cases x [nVars, n] of 0-based
# classes y drawn bag[c] times: a matrix [nClasses, m].
model_leaf_counts <- function(tr, t, x, y, bag, nClasses, catCount) {
  counts <- matrix(0L, nClasses, tr$m)
  for (c in which(bag > 0)) {
    k <- model_single_leaf(tr, t, x[, c], catCount)
    counts[y[c] + 1L, k] <- counts[y[c] + 1L, k] + bag[c]
  }
  counts
}

# Tree t's permutation increases of the mean out-of-bag loss, variable after
# variable, each shuffle (model_oob_shuffle) from the cases' original values.
model_class_permutation <- function(tr, t, x, y, bag, counts, catCount, brier, unif) {
  oob <- which(bag == 0)
  mean_loss <- function(xs) {
    s <- 0
    for (c in oob)
      s <- s + model_class_loss(counts[, model_single_leaf(tr, t, xs[, c], catCount)],
                                y[c], brier)
    s / length(oob)
  }
  base <- mean_loss(x)
  vapply(seq_len(nrow(x)), function(v) {
    xs <- x
    xs[v, oob] <- model_oob_shuffle(x[v, oob], unif)
    mean_loss(xs) - base
  }, 0)
}

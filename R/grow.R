# Growing: settings, chunked native calls, out-of-bag bookkeeping, parallel
# shares and assembly of the forest object. The same code grows joint and
# single-data-set forests; 'd$kind' tells them apart.

grow_settings <- function(d, ntree, mtry, nodesize, maxnodes, replace,
                          importance, keep.forest, keep.inbag, chunk.size,
                          progress, cores, cluster, seed, sampsize = NULL,
                          threads = 1L, tree_purity = TRUE) {
  ntree <- check_count(ntree, "ntree")
  if (is.null(mtry)) mtry <- max(floor(d$n_vars / 3), 1)
  mtry <- check_count(mtry, "mtry", 1L, d$n_vars, "the number of variables")
  nodesize <- check_count(nodesize, "nodesize")
  replace <- check_flag(replace, "replace")
  importance <- check_flag(importance, "importance")
  keep.forest <- check_flag(keep.forest, "keep.forest")
  keep.inbag <- check_flag(keep.inbag, "keep.inbag")
  progress <- check_flag(progress, "progress")
  size <- if (identical(d$kind, "single")) {
    if (is.null(sampsize)) sampsize <- if (replace) d$n_cases else ceiling(0.632 * d$n_cases)
    check_count(sampsize, "sampsize", 1L, if (replace) .Machine$integer.max - 1L else d$n_cases,
                if (replace) NULL else "the number of cases")
  } else sum(d$set_size)
  # Every split turns one case run into two non-empty ones in some data set,
  # so a tree has at most 2 * size - 1 nodes; two slots more keep the grower
  # from ever stopping for lack of room.
  if (is.null(maxnodes)) maxnodes <- 2 * size + 1
  maxnodes <- check_count(maxnodes, "maxnodes")
  if (is.null(chunk.size)) {
    # about 50 chunks, but no chunk whose tree vectors exceed a few million
    # elements: .C copies each of them twice
    slots <- as.double(maxnodes) * if (identical(d$kind, "single")) 1 else d$n_sets
    chunk.size <- max(1, min(ceiling(ntree / 50), floor(4e6 / slots)))
  }
  chunk.size <- check_count(chunk.size, "chunk.size")
  if (!is.null(seed)) seed <- check_count(seed, "seed", lower = -.Machine$integer.max)
  cores <- check_count(cores, "cores")
  threads <- check_count(threads, "threads")
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    talvo_stop("'cluster' must be a cluster made by the parallel package.")
  list(ntree = ntree, mtry = mtry, nodesize = nodesize, maxnodes = maxnodes,
       replace = replace, importance = importance, keep.forest = keep.forest,
       keep.inbag = keep.inbag, chunk.size = chunk.size, progress = progress,
       cores = cores, cluster = cluster, seed = seed, sampsize = size,
       threads = threads, tree_purity = tree_purity)
}

method_code <- c(joint = 0L, weighted = 1L, grouped = 2L)

# The chunk loop grows through these two; tree_purity() calls the native
# growers behind them directly.
grow_joint_chunk <- function(d, s, n, imp) native_joint_chunk(d, s, n, imp)
grow_single_chunk <- function(d, s, n, imp) native_single_chunk(d, s, n, imp)

# One native call growing 'n' trees of a joint forest. 'imp' carries the raw
# importance sums from call to call. Vectors that the flags leave unused are
# passed at length 1.
native_joint_chunk <- function(d, s, n, imp) {
  ns <- d$n_sets; nc <- d$n_cases; nv <- d$n_vars; mn <- s$maxnodes
  len <- n * ns * mn
  grouped <- d$method == "grouped"
  dims <- if (grouped) c(nc, nv, length(d$layout$columns)) else c(nc, nv)
  out <- .C("Talvo_growJoint",
            d$x, d$y, as.double(d$set_weight), as.integer(dims),
            as.integer(d$set_size), as.integer(max(d$set_size)),
            s$nodesize, s$maxnodes, as.integer(n), s$mtry, c(0L, 0L),
            0L, 0L, 0L, 0L, 0L, 0L,
            double(ns * nc), imp, 0, 0L, 0,
            integer(n), nodeStatus = integer(len), leftChild = integer(len),
            rightChild = integer(len), nodeValue = double(len),
            splitVar = integer(len), splitPoint = double(len), 0L,
            c(1L, 0L), as.integer(s$replace), 0L, 0L, 0L, 0L, 0L, 0, 0,
            0L, 0L, integer(nc), 0L, as.integer(ns),
            c(method_code[[d$method]], 1L, 1L, 1L, s$threads),
            if (d$method == "weighted") as.double(d$var_weight) else 0,
            if (grouped) d$layout$group_size else 0L,
            if (grouped) d$layout$group_start else 0L,
            inBagCount = integer(n * ns * nc),
            PACKAGE = "Talvo")
  size <- out[[23L]]
  m <- max(size)
  keep3 <- function(v) array(v, c(mn, ns, n))[seq_len(m), , , drop = FALSE]
  keep1 <- function(v) matrix(v, mn * ns, n)[seq_len(m), , drop = FALSE]
  list(n = n, tree_size = size, imp = out[[19L]],
       trees = list(m = m,
                    status = keep3(out$nodeStatus),
                    value = keep3(out$nodeValue),
                    point = array(out$splitPoint, c(ns, mn, n))[, seq_len(m), , drop = FALSE],
                    left = keep1(out$leftChild), right = keep1(out$rightChild),
                    var = keep1(out$splitVar)),
       inbag = array(out$inBagCount, c(nc, ns, n)))
}

native_single_chunk <- function(d, s, n, imp) {
  nc <- d$n_cases; nv <- d$n_vars; mn <- s$maxnodes
  len <- n * mn
  out <- .C("Talvo_growSingle",
            d$x, d$y, c(nc, nv), s$sampsize, s$nodesize, s$maxnodes,
            as.integer(n), s$mtry, c(0L, 0L), d$cat_count, 0L, 0L, 0L, 0L, 0L,
            double(nc), imp, 0, 0L, 0, integer(n),
            nodeStatus = integer(len), leftChild = integer(len),
            rightChild = integer(len), nodeValue = double(len),
            splitVar = integer(len), splitPoint = double(len), 0L,
            c(1L, 1L), as.integer(s$replace), 0L, 0L, 0L, 0L, 0L, 0, 0, 0L, 0L,
            integer(nc), inBag = integer(n * nc), as.double(d$var_weight),
            c(1L, s$threads),
            PACKAGE = "Talvo")
  size <- out[[21L]]
  m <- max(size)
  keep <- function(v) matrix(v, mn, n)[seq_len(m), , drop = FALSE]
  list(n = n, tree_size = size, imp = out[[17L]],
       trees = list(m = m, status = keep(out$nodeStatus), value = keep(out$nodeValue),
                    point = keep(out$splitPoint), left = keep(out$leftChild),
                    right = keep(out$rightChild), var = keep(out$splitVar)),
       inbag = matrix(out$inBag, nc, n))
}

# Stored trees with a common node capacity, grown by several calls.
pad_trees <- function(tr, m, kind) {
  if (tr$m == m) return(tr)
  grow_first <- function(a) {
    d <- dim(a); d[1] <- m
    out <- array(if (is.integer(a)) 0L else 0, d)
    if (length(d) == 3L) out[seq_len(tr$m), , ] <- a else out[seq_len(tr$m), ] <- a
    out
  }
  tr$status <- grow_first(tr$status)
  tr$value <- grow_first(tr$value)
  tr$left <- grow_first(tr$left)
  tr$right <- grow_first(tr$right)
  tr$var <- grow_first(tr$var)
  if (kind == "single") {
    tr$point <- grow_first(tr$point)
  } else {
    d <- dim(tr$point); d[2] <- m
    out <- array(0, d)
    out[, seq_len(tr$m), ] <- tr$point
    tr$point <- out
  }
  tr$m <- m
  tr
}

bind_trees <- function(list_of_trees, kind) {
  list_of_trees <- Filter(Negate(is.null), list_of_trees)
  if (!length(list_of_trees)) return(NULL)
  m <- max(vapply(list_of_trees, function(t) t$m, 1L))
  list_of_trees <- lapply(list_of_trees, pad_trees, m = m, kind = kind)
  bind <- function(field) {
    parts <- lapply(list_of_trees, `[[`, field)
    nd <- length(dim(parts[[1]]))
    if (nd == 2L) do.call(cbind, parts)
    else {
      d <- dim(parts[[1]])
      arr <- array(unlist(parts, use.names = FALSE),
                   c(d[1], d[2], sum(vapply(parts, function(p) dim(p)[3], 1L))))
      arr
    }
  }
  list(m = m, status = bind("status"), value = bind("value"), point = bind("point"),
       left = bind("left"), right = bind("right"), var = bind("var"))
}

bind_inbag <- function(parts, kind) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  if (kind == "single") return(do.call(cbind, parts))
  d <- dim(parts[[1]])
  array(unlist(parts, use.names = FALSE),
        c(d[1], d[2], sum(vapply(parts, function(p) dim(p)[3], 1L))))
}

# Per-tree predictions of stored trees for new data in the native layout,
# summed over the trees (in tree order) and, when 'mask' is given, over the
# trees in which a case is out of bag.
tree_predictions <- function(kind, trees, xnat, n_cases, n_vars, n_sets = 1L,
                             cat_count = NULL) {
  nt <- ncol(trees$left)
  m <- trees$m
  if (kind == "single") {
    out <- .C("Talvo_predictSingle", xnat, c(as.integer(n_cases), as.integer(n_vars), m, nt),
              cat_count, trees$left, trees$right, trees$status, trees$point,
              trees$value, trees$var, prediction = double(n_cases * nt),
              NAOK = TRUE, PACKAGE = "Talvo")
    return(matrix(out$prediction, n_cases, nt))
  }
  wide <- function(a) {
    out <- matrix(0L, m * n_sets, nt)
    out[seq_len(m), ] <- a
    out
  }
  out <- .C("Talvo_predictJoint", xnat,
            c(as.integer(n_cases), as.integer(n_vars), as.integer(n_sets), m, nt),
            wide(trees$left), wide(trees$right), trees$status, trees$point,
            trees$value, wide(trees$var), prediction = double(n_sets * n_cases * nt),
            integer(n_sets * n_cases * nt), NAOK = TRUE, PACKAGE = "Talvo")
  array(out$prediction, c(n_sets, n_cases, nt))
}

# Out-of-bag sums of one chunk: predictions summed over the trees in which a
# case is out of bag, and the number of such trees.
oob_sums <- function(d, chunk) {
  tr <- chunk$trees
  if (d$kind == "single") {
    p <- tree_predictions("single", tr, d$x, d$n_cases, d$n_vars, cat_count = d$cat_count)
    oob <- chunk$inbag == 0L
    return(add_by_tree(p * oob, oob))
  }
  p <- tree_predictions("joint", tr, d$xj, d$n_cases, d$n_vars, d$n_sets)
  oob <- aperm(chunk$inbag, c(2L, 1L, 3L)) == 0L
  for (s in seq_len(d$n_sets)) if (d$set_size[s] < d$n_cases)
    oob[s, (d$set_size[s] + 1L):d$n_cases, ] <- FALSE
  add_by_tree(p * oob, oob)
}

# Sums over the last dimension, tree after tree in plain double arithmetic,
# so that the sums do not depend on how the trees were split into chunks.
add_by_tree <- function(p, oob) {
  d <- dim(p)
  nt <- d[length(d)]
  per <- length(p) / nt
  sum <- double(per); n <- integer(per)
  for (t in seq_len(nt)) {
    at <- (t - 1) * per + seq_len(per)
    sum <- sum + p[at]
    n <- n + oob[at]
  }
  if (length(d) == 3L) { dim(sum) <- d[1:2]; dim(n) <- d[1:2] }
  list(sum = sum, n = n)
}

# Permutation importance of a run of stored trees: raw sums of the increases,
# the number of trees that had out-of-bag cases and every tree's own
# increases (NaN where a tree had no out-of-bag case in a data set).
perm_sums <- function(d, trees, inbag, inc, used) {
  nt <- ncol(trees$left)
  per_tree <- double(d$n_vars * d$n_sets * nt)
  if (d$kind == "single") {
    out <- .C("Talvo_oobImportanceSingle", d$x, d$y,
              c(d$n_cases, d$n_vars, trees$m, nt), d$cat_count,
              trees$left, trees$right, trees$status, trees$point, trees$value,
              trees$var, as.integer(inbag), inc = inc, used = used,
              per_tree = per_tree, PACKAGE = "Talvo")
  } else {
    m <- trees$m; ns <- d$n_sets
    wide <- function(a) { o <- matrix(0L, m * ns, nt); o[seq_len(m), ] <- a; o }
    out <- .C("Talvo_oobImportanceJoint", d$xj, d$y,
              c(d$n_cases, d$n_vars, ns, m, nt), as.integer(d$set_size),
              wide(trees$left), wide(trees$right), trees$status, trees$point,
              trees$value, wide(trees$var), as.integer(inbag),
              inc = inc, used = used, per_tree = per_tree, PACKAGE = "Talvo")
  }
  list(inc = out$inc, used = out$used, per_tree = out$per_tree)
}

# Each tree's own purity gains, table by table, for the trees the next call
# of 'grow' will grow from the current random state. Every tree is grown
# once more on its own with an empty table, and the random state is then put
# back, so that the forest itself is grown exactly as without this.
tree_purity <- function(d, s, n) {
  n_imp <- d$n_vars * d$n_sets
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  start <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", start, envir = globalenv()))
  grow <- if (d$kind == "single") native_single_chunk else native_joint_chunk
  vapply(seq_len(n), function(i) grow(d, s, 1L, double(n_imp))$imp, double(n_imp))
}

new_progress <- function(show, total) {
  if (!show) return(NULL)
  utils::txtProgressBar(min = 0, max = total, style = 3)
}

# Grows 'ntree' trees on the current random stream: first every tree, then,
# when asked, the permutation importance, so that the trees are those of one
# call of the native driver with the same seed.
grow_share <- function(d, s, ntree, show = FALSE) {
  n_imp <- if (d$kind == "single") d$n_vars else d$n_vars * d$n_sets
  imp <- double(n_imp)
  keep_trees <- s$keep.forest || s$importance
  keep_inbag <- s$keep.inbag || s$importance
  chunks <- list(); trees <- list(); inbags <- list(); purity <- list()
  oob_sum <- 0; oob_n <- 0
  done <- 0L
  steps <- ntree * (1 + s$importance)
  bar <- new_progress(show, steps)
  if (!is.null(bar)) on.exit(close(bar), add = TRUE)
  interrupted <- FALSE
  grow <- if (d$kind == "single") grow_single_chunk else grow_joint_chunk
  tryCatch({
    while (done < ntree) {
      n <- min(s$chunk.size, ntree - done)
      if (s$tree_purity) purity_n <- tree_purity(d, s, n)
      ch <- grow(d, s, n, imp)
      if (s$tree_purity) purity[[length(purity) + 1L]] <- purity_n
      imp <- ch$imp
      o <- oob_sums(d, ch)
      oob_sum <- oob_sum + o$sum
      oob_n <- oob_n + o$n
      chunks[[length(chunks) + 1L]] <- ch$tree_size
      if (keep_trees) trees[[length(trees) + 1L]] <- ch$trees
      if (keep_inbag) inbags[[length(inbags) + 1L]] <- ch$inbag
      done <- done + n
      if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    }
  }, interrupt = function(e) interrupted <<- TRUE)
  if (interrupted) {
    if (!done) talvo_stop("interrupted before the first trees were grown.")
    warning(sprintf("interrupted after %d of %d trees: returning the forest grown so far.",
                    done, ntree), call. = FALSE)
  }
  res <- list(ntree = done, tree_size = unlist(chunks, use.names = FALSE),
              imp_sum = imp, oob_sum = oob_sum, oob_n = oob_n,
              trees = if (keep_trees) bind_trees(trees, d$kind),
              inbag = if (keep_inbag) bind_inbag(inbags, d$kind),
              perm_inc = NULL, perm_used = NULL,
              purity_trees = if (s$tree_purity) unlist(purity, use.names = FALSE),
              perm_trees = NULL)
  if (s$importance && !interrupted) {
    inc <- double(n_imp)
    used <- integer(if (d$kind == "single") 1L else d$n_sets)
    per_tree <- list()
    first <- 1L
    tryCatch({
      while (first <= done) {
        idx <- first:min(done, first + s$chunk.size - 1L)
        part <- subset_trees(res$trees, idx, d$kind)
        ib <- if (d$kind == "single") res$inbag[, idx, drop = FALSE]
              else res$inbag[, , idx, drop = FALSE]
        p <- perm_sums(d, part, ib, inc, used)
        inc <- p$inc; used <- p$used
        per_tree[[length(per_tree) + 1L]] <- p$per_tree
        first <- max(idx) + 1L
        if (!is.null(bar)) utils::setTxtProgressBar(bar, ntree + first - 1L)
      }
      res$perm_inc <- inc
      res$perm_used <- used
      res$perm_trees <- unlist(per_tree, use.names = FALSE)
    }, interrupt = function(e) {
      warning("interrupted: the permutation importance was not computed.", call. = FALSE)
    })
  }
  if (!s$keep.forest) res$trees <- NULL
  if (!s$keep.inbag) res$inbag <- NULL
  res
}

subset_trees <- function(tr, idx, kind) {
  if (is.null(tr)) return(NULL)
  out <- tr
  for (f in c("status", "value", "point", "left", "right", "var")) {
    a <- tr[[f]]
    out[[f]] <- if (length(dim(a)) == 3L) a[, , idx, drop = FALSE] else a[, idx, drop = FALSE]
  }
  out
}

# Independent L'Ecuyer streams, one per worker, from one seed; the caller's
# random number kind and state are left as they were.
worker_streams <- function(seed, n) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  streams <- vector("list", n)
  streams[[1L]] <- get(".Random.seed", envir = globalenv())
  if (n > 1L) for (i in 2:n) streams[[i]] <- parallel::nextRNGStream(streams[[i - 1L]])
  streams
}

# Runs on a worker: grows one share of the trees on its own stream.
grow_on_worker <- function(job) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", job$stream, envir = globalenv())
  grow_share(job$d, job$s, job$ntree, show = FALSE)
}

merge_shares <- function(shares, kind) {
  shares <- Filter(function(r) r$ntree > 0L, shares)
  perm <- all(vapply(shares, function(r) !is.null(r$perm_inc), TRUE))
  list(ntree = sum(vapply(shares, `[[`, 1L, "ntree")),
       tree_size = unlist(lapply(shares, `[[`, "tree_size"), use.names = FALSE),
       imp_sum = Reduce(`+`, lapply(shares, `[[`, "imp_sum")),
       oob_sum = Reduce(`+`, lapply(shares, `[[`, "oob_sum")),
       oob_n = Reduce(`+`, lapply(shares, `[[`, "oob_n")),
       trees = bind_trees(lapply(shares, `[[`, "trees"), kind),
       inbag = bind_inbag(lapply(shares, `[[`, "inbag"), kind),
       perm_inc = if (perm) Reduce(`+`, lapply(shares, `[[`, "perm_inc")),
       perm_used = if (perm) Reduce(`+`, lapply(shares, `[[`, "perm_used")),
       purity_trees = join_tree_tables(shares, "purity_trees"),
       perm_trees = if (perm) join_tree_tables(shares, "perm_trees"))
}

# Per-tree tables of several shares, in tree order; NULL unless every share
# has one.
join_tree_tables <- function(shares, field) {
  parts <- lapply(shares, `[[`, field)
  if (any(vapply(parts, is.null, TRUE))) return(NULL)
  unlist(parts, use.names = FALSE)
}

grow_parallel <- function(d, s) {
  cl <- s$cluster
  workers <- if (is.null(cl)) s$cores else length(cl)
  workers <- min(workers, s$ntree)
  seed <- s$seed
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  streams <- worker_streams(seed, workers)
  share <- rep(s$ntree %/% workers, workers) + (seq_len(workers) <= s$ntree %% workers)
  s_worker <- s
  s_worker$cluster <- NULL
  s_worker$progress <- FALSE
  jobs <- lapply(seq_len(workers), function(i)
    list(d = d, s = s_worker, ntree = as.integer(share[i]), stream = streams[[i]]))
  if (is.null(cl) && .Platform$OS.type == "unix") {
    res <- parallel::mclapply(jobs, grow_on_worker, mc.cores = workers,
                              mc.preschedule = FALSE, mc.set.seed = FALSE)
    failed <- vapply(res, inherits, TRUE, what = "try-error")
    if (any(failed)) talvo_stop("a worker failed: ", as.character(res[[which(failed)[1]]]))
  } else {
    if (is.null(cl)) {
      cl <- parallel::makeCluster(workers)
      on.exit(parallel::stopCluster(cl), add = TRUE)
    }
    parallel::clusterCall(cl, function(paths) {
      .libPaths(c(paths, .libPaths()))
      loadNamespace("Talvo")
      NULL
    }, .libPaths())
    res <- parallel::clusterApply(cl[seq_len(workers)], jobs, grow_on_worker)
  }
  merge_shares(res, d$kind)
}

grow_forest <- function(d, s) {
  parallel_run <- !is.null(s$cluster) || s$cores > 1L
  if (parallel_run) {
    r <- grow_parallel(d, s)
  } else {
    if (!is.null(s$seed)) set.seed(s$seed)
    r <- grow_share(d, s, s$ntree, show = s$progress)
  }
  finish_forest(d, s, r)
}

# Turns the raw sums into the figures a user reads.
finish_forest <- function(d, s, r) {
  single <- d$kind == "single"
  imp <- r$imp_sum / r$ntree
  if (single) names(imp) <- d$vars
  else imp <- matrix(imp, d$n_vars, d$n_sets, dimnames = list(d$vars, d$sets))
  perm <- NULL
  if (!is.null(r$perm_inc)) {
    if (single) {
      perm <- r$perm_inc / r$perm_used
      names(perm) <- d$vars
    } else {
      perm <- matrix(r$perm_inc, d$n_vars, d$n_sets, dimnames = list(d$vars, d$sets))
      perm <- sweep(perm, 2L, r$perm_used, "/")
    }
  }
  per_tree <- function(v) if (!is.null(v))
    array(v, c(d$n_vars, d$n_sets, r$ntree), dimnames = list(d$vars, d$sets, NULL))
  importance_trees <- list(purity = per_tree(r$purity_trees),
                           permutation = per_tree(r$perm_trees))
  if (single) {
    pred <- r$oob_sum / r$oob_n
    pred[r$oob_n == 0] <- NA_real_
    ok <- r$oob_n > 0
    mse <- mean((d$y[ok] - pred[ok])^2)
    v <- mean((d$y - mean(d$y))^2)
    rsq <- 100 * (1 - mse / v)
    predicted <- pred
    oob_times <- r$oob_n
  } else {
    predicted <- list(); mse <- rsq <- double(d$n_sets); oob_times <- list()
    for (i in seq_len(d$n_sets)) {
      rows <- seq_len(d$set_size[i])
      n <- r$oob_n[i, rows]
      p <- r$oob_sum[i, rows] / n
      p[n == 0] <- NA_real_
      y <- d$y[i, rows]
      ok <- n > 0
      mse[i] <- mean((y[ok] - p[ok])^2)
      rsq[i] <- 100 * (1 - mse[i] / mean((y - mean(y))^2))
      predicted[[d$sets[i]]] <- p
      oob_times[[d$sets[i]]] <- n
    }
    names(mse) <- names(rsq) <- d$sets
  }
  structure(list(
    call = NULL, method = d$method, kind = d$kind,
    ntree = r$ntree, mtry = s$mtry, nodesize = s$nodesize,
    maxnodes = s$maxnodes, replace = s$replace, sampsize = s$sampsize,
    sets = d$sets, vars = d$vars, set_size = d$set_size,
    set_weight = d$set_weight, var_weight = d$var_weight,
    groups = if (!is.null(d$layout)) d$layout$groups,
    importance = imp, importance_oob = perm,
    importance_trees = Filter(Negate(is.null), importance_trees),
    predicted = predicted, oob_times = oob_times, mse = mse, rsq = rsq,
    tree_size = r$tree_size, forest = r$trees, inbag = r$inbag,
    sums = list(imp = r$imp_sum, oob_sum = r$oob_sum, oob_n = r$oob_n,
                perm_inc = r$perm_inc, perm_used = r$perm_used,
                purity_trees = r$purity_trees, perm_trees = r$perm_trees),
    data = d),
    class = c(if (single) "single_forest" else "joint_forest", "talvo_forest"))
}

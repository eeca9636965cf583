# Growing: settings, chunked native calls, out-of-bag bookkeeping, parallel
# shares and assembly of the forest object. The same code grows joint and
# single-data-set forests; what differs between them is described once, in
# 'forest_kind', and chosen by 'd$kind'.

grow_settings <- function(d, ntree, mtry, nodesize, maxnodes, replace,
                          importance, keep.forest, keep.inbag, chunk.size,
                          progress, cores, cluster, seed, sampsize = NULL,
                          threads = NULL, rng = "per-tree") {
  ntree <- check_count(ntree, "ntree")
  if (is.null(mtry)) mtry <- max(floor(d$n_vars / 3), 1)
  mtry <- check_count(mtry, "mtry", 1L, d$n_vars, "the number of variables")
  nodesize <- check_count(nodesize, "nodesize")
  replace <- check_flag(replace, "replace")
  importance <- check_flag(importance, "importance")
  keep.forest <- check_flag(keep.forest, "keep.forest")
  keep.inbag <- check_flag(keep.inbag, "keep.inbag")
  progress <- check_progress(progress)
  size <- kind_of(d)$sample_size(d, sampsize, replace)
  # Every split turns one case run into two non-empty ones in some data set,
  # so a tree has at most 2 * (distinct cases drawn) - 1 nodes (copies of one
  # case never part); two slots more keep the grower from ever stopping for
  # lack of room. A limit of L terminal nodes needs 2 * L - 1 slots: the
  # grower never splits a node without room for both children.
  capacity <- 2 * sum(pmin(size, d$set_size)) + 1
  if (!is.null(maxnodes)) {
    maxnodes <- check_count(maxnodes, "maxnodes")
    capacity <- min(capacity, 2 * maxnodes - 1)
  }
  if (capacity > .Machine$integer.max)
    talvo_stop("'sampsize': trees of ", format(sum(size), scientific = FALSE),
               " cases would need more than ", .Machine$integer.max,
               " node slots. Draw at most ", (.Machine$integer.max - 1L) %/% 2L,
               " cases per tree (in all data sets together), or limit the trees ",
               "with 'maxnodes'.")
  capacity <- as.integer(capacity)
  if (!is.character(rng) || length(rng) != 1L || !rng %in% c("per-tree", "sequential"))
    talvo_stop("'rng' must be \"per-tree\" or \"sequential\".")
  cores <- usable_cores(check_count(cores, "cores"))
  # by default the cores are shared out among the worker processes
  if (is.null(threads))
    threads <- getOption("talvo.threads", max(1L, default_threads() %/% cores))
  threads <- check_count(threads, "threads")
  chunk_auto <- is.null(chunk.size)
  # No chunk whose tree or in-bag vectors exceed a few million elements: .C
  # copies each of them twice. With a stream per tree and several threads,
  # whole rounds of one tree per thread, which may take ten times the
  # elements: a chunk of fewer trees than threads leaves threads idle.
  lim <- chunk_limits(d, capacity)
  cap <- max(1, floor(4e6 / max(lim$slots, lim$cases)))
  round_cap <- floor(10 * cap / threads) * threads
  rounds <- rng == "per-tree" && threads > 1L && round_cap >= threads
  if (is.null(chunk.size)) {
    # about 50 chunks; with rounds, a chunk gives each thread at least four
    # trees (about ten chunks in all), since every chunk ends with threads
    # waiting for its last trees
    chunk.size <- min(ceiling(ntree / 50), cap)
    if (rounds)
      chunk.size <- min(threads * max(4, ceiling(ntree / (10 * threads))), round_cap)
    chunk.size <- max(1, chunk.size)
  }
  chunk.size <- check_count(chunk.size, "chunk.size")
  # the largest chunk that the stream growth may move on to (next_chunk_size)
  chunk_cap <- max(chunk.size, if (rounds) round_cap else cap)
  if (!is.null(seed)) seed <- check_count(seed, "seed", lower = -.Machine$integer.max)
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    talvo_stop("'cluster' must be a cluster made by the parallel package.")
  s <- list(ntree = ntree, mtry = mtry, nodesize = nodesize, maxnodes = maxnodes,
            node_capacity = capacity, replace = replace, importance = importance, keep.forest = keep.forest,
            keep.inbag = keep.inbag, chunk.size = chunk.size, progress = progress,
            cores = cores, cluster = cluster, seed = seed, sampsize = size,
            threads = threads, rng = rng, chunk_auto = chunk_auto,
            chunk_cap = chunk_cap)
  check_fit_size(d, s)
  s
}

# Cases drawn per tree, by default and when 'sampsize' is one fraction
# strictly between 0 and 1 (of every data set); NULL when 'sampsize' gives
# counts instead. Default: every case with replacement, 63.2 % of them
# without.
default_or_fraction <- function(d, sampsize, replace) {
  n <- d$set_size
  if (is.null(sampsize)) return(as.integer(if (replace) n else ceiling(0.632 * n)))
  if (!is.numeric(sampsize) || !length(sampsize) || anyNA(sampsize) ||
      any(!is.finite(sampsize)))
    talvo_stop("'sampsize' must be a fraction between 0 and 1 or whole numbers ",
               "of cases", if (d$n_sets > 1L) " (one per data set)", ".")
  if (length(sampsize) == 1L && sampsize > 0 && sampsize < 1)
    return(as.integer(pmax(1, ceiling(sampsize * n))))
  NULL
}

sample_size_single <- function(d, sampsize, replace) {
  size <- default_or_fraction(d, sampsize, replace)
  if (!is.null(size)) return(size)
  check_count(sampsize, "sampsize", 1L,
              if (replace) .Machine$integer.max - 1L else d$n_cases,
              if (replace) NULL else "the number of cases")
}

# Joint forests: one count per data set (named or in order) or one for all,
# each at most the data set's size; named by the data sets.
sample_size_joint <- function(d, sampsize, replace) {
  size <- default_or_fraction(d, sampsize, replace)
  if (!is.null(size)) return(stats::setNames(size, d$sets))
  n <- d$set_size
  if (length(sampsize) == 1L) sampsize <- rep(sampsize, d$n_sets)
  if (!is.null(names(sampsize)) && all(nzchar(names(sampsize)))) {
    unknown <- setdiff(names(sampsize), d$sets)
    if (length(unknown))
      talvo_stop("'sampsize' names unknown data set(s) ", quote_names(unknown), ".")
    missing <- setdiff(d$sets, names(sampsize))
    if (length(missing))
      talvo_stop("'sampsize' has no size for data set(s) ", quote_names(missing), ".")
    sampsize <- sampsize[d$sets]
  } else if (length(sampsize) != d$n_sets) {
    talvo_stop("'sampsize' has ", length(sampsize), " sizes for ", d$n_sets,
               " data sets.")
  }
  for (s in seq_len(d$n_sets)) {
    v <- sampsize[[s]]
    if (v != round(v) || v < 1 || v > n[s])
      talvo_stop("'sampsize' for ", set_label(d$sets[s]), " must be a whole number ",
                 "from 1 to ", n[s], " (its number of cases), not ", format(v), ".")
  }
  stats::setNames(as.integer(sampsize), d$sets)
}

method_code <- c(joint = 0L, weighted = 1L, grouped = 2L)

# One native call growing 'n' trees of a joint forest. 'imp' carries the raw
# importance sums from call to call. Vectors that the flags leave unused are
# passed at length 1.
grow_joint_chunk <- function(d, s, n, imp) {
  ns <- d$n_sets; nc <- d$n_cases; nv <- d$n_vars; mn <- s$node_capacity
  len <- n * ns * mn
  grouped <- d$method == "grouped"
  dims <- if (grouped) c(nc, nv, length(d$layout$columns)) else c(nc, nv)
  out <- .C("Iface_growJoint",
            d$x, d$y, native_set_weight(d$set_weight), as.integer(dims),
            as.integer(d$set_size), as.integer(max(d$set_size)),
            s$nodesize, mn, as.integer(n), s$mtry, c(0L, 0L),
            0L, 0L, 0L, 0L, 0L, 0L,
            double(ns * nc), importance = imp, 0, 0L, 0,
            treeSize = integer(n), nodeStatus = integer(len), leftChild = integer(len),
            rightChild = integer(len), nodeValue = double(len),
            splitVar = integer(len), splitPoint = double(len), 0L,
            c(1L, 0L), as.integer(s$replace), 0L, 0L, 0L, 0L, 0L, 0, 0,
            0L, 0L, integer(nc), 0L, as.integer(ns),
            c(method_code[[d$method]], 1L, 1L, 1L, s$threads),
            if (d$method == "weighted") as.double(d$var_weight) else 0,
            if (grouped) d$layout$group_size else 0L,
            if (grouped) d$layout$group_start else 0L,
            inBagCount = integer(n * ns * nc), sampleSize = as.integer(s$sampsize),
            PACKAGE = "Talvo")
  list(n = n, tree_size = out$treeSize, imp = out$importance,
       trees = joint_chunk_trees(out, mn, ns, n),
       inbag = array(out$inBagCount, c(nc, ns, n)))
}

# A function cutting the columns of an rows x cols matrix, given as a plain
# vector, to their first m rows, in one copy.
first_rows <- function(rows, cols, m) {
  if (m == rows) return(function(v) matrix(v, rows, cols))
  at <- rep.int(seq_len(m), cols) + rep(seq.int(0L, by = rows, length.out = cols), each = m)
  function(v) matrix(v[at], m, cols)
}

# The tree vectors of a joint chunk's native result, cut to its largest tree.
joint_chunk_trees <- function(out, mn, ns, n) {
  m <- max(out$treeSize)
  cut <- first_rows(mn, ns * n, m)
  keep3 <- function(v) array(cut(v), c(m, ns, n))
  keep1 <- first_rows(mn * ns, n, m)
  list(m = m, status = keep3(out$nodeStatus), value = keep3(out$nodeValue),
       point = array(out$splitPoint, c(ns, mn, n))[, seq_len(m), , drop = FALSE],
       left = keep1(out$leftChild), right = keep1(out$rightChild),
       var = keep1(out$splitVar))
}

grow_single_chunk <- function(d, s, n, imp) {
  nc <- d$n_cases; nv <- d$n_vars; mn <- s$node_capacity
  len <- n * mn
  out <- .C("Iface_growSingle",
            d$x, d$y, c(nc, nv), s$sampsize, s$nodesize, mn,
            as.integer(n), s$mtry, c(0L, 0L), d$cat_count, 0L, 0L, 0L, 0L, 0L,
            double(nc), importance = imp, 0, 0L, 0, treeSize = integer(n),
            nodeStatus = integer(len), leftChild = integer(len),
            rightChild = integer(len), nodeValue = double(len),
            splitVar = integer(len), splitPoint = double(len), 0L,
            c(1L, 1L), as.integer(s$replace), 0L, 0L, 0L, 0L, 0L, 0, 0, 0L, 0L,
            integer(nc), inBag = integer(n * nc), as.double(d$var_weight),
            c(1L, s$threads, 1L),  # raw sums, threads, in-bag counts
            PACKAGE = "Talvo")
  m <- max(out$treeSize)
  keep <- first_rows(mn, n, m)
  list(n = n, tree_size = out$treeSize, imp = out$importance,
       trees = list(m = m, status = keep(out$nodeStatus), value = keep(out$nodeValue),
                    point = keep(out$splitPoint), left = keep(out$leftChild),
                    right = keep(out$rightChild), var = keep(out$splitVar)),
       inbag = matrix(out$inBag, nc, n))
}

# Per-tree predictions of stored trees for cases in the native layout of the
# kind: cases by trees for a single-data-set forest, data sets by cases by
# trees for a joint one; the trees walked on up to 'threads' threads.
predict_single_trees <- function(trees, x, n_cases, n_vars, n_sets = 1L,
                                 cat_count = NULL, threads = 1L) {
  nt <- ncol(trees$left)
  out <- .C("Iface_predictSingle", x,
            c(as.integer(n_cases), as.integer(n_vars), trees$m, nt),
            cat_count, trees$left, trees$right, trees$status, trees$point,
            trees$value, trees$var, prediction = double(n_cases * nt),
            as.integer(threads), NAOK = TRUE, PACKAGE = "Talvo")
  matrix(out$prediction, n_cases, nt)
}

predict_joint_trees <- function(trees, x, n_cases, n_vars, n_sets,
                                cat_count = NULL, threads = 1L) {
  nt <- ncol(trees$left)
  out <- .C("Iface_predictJoint", x,
            c(as.integer(n_cases), as.integer(n_vars), as.integer(n_sets), trees$m, nt),
            wide_nodes(trees$left, n_sets), wide_nodes(trees$right, n_sets),
            trees$status, trees$point, trees$value, wide_nodes(trees$var, n_sets),
            prediction = double(n_sets * n_cases * nt),
            integer(n_sets * n_cases * nt), as.integer(threads), NAOK = TRUE,
            PACKAGE = "Talvo")
  array(out$prediction, c(n_sets, n_cases, nt))
}

# A joint tree's shared node vectors (left, right, split variable) stored with
# 'm' rows, widened to the 'm * n_sets' rows of every data set's node slots
# that the native routines index.
wide_nodes <- function(a, n_sets) {
  out <- matrix(0L, nrow(a) * n_sets, ncol(a))
  out[seq_len(nrow(a)), ] <- a
  out
}

# Permutation importance of a run of stored trees: raw sums of the increases,
# the number of trees that had out-of-bag cases and every tree's own
# increases (NaN where a tree had no out-of-bag case in a data set).
perm_single <- function(d, trees, inbag, inc, used) {
  nt <- ncol(trees$left)
  .C("Iface_oobImportanceSingle", d$x, d$y,
     c(d$n_cases, d$n_vars, trees$m, nt), d$cat_count,
     trees$left, trees$right, trees$status, trees$point, trees$value,
     trees$var, as.integer(inbag), inc = inc, used = used,
     per_tree = double(d$n_vars * nt), PACKAGE = "Talvo")[c("inc", "used", "per_tree")]
}

perm_joint <- function(d, trees, inbag, inc, used) {
  ns <- d$n_sets
  nt <- ncol(trees$left)
  .C("Iface_oobImportanceJoint", d$xj, d$y,
     c(d$n_cases, d$n_vars, ns, trees$m, nt), as.integer(d$set_size),
     wide_nodes(trees$left, ns), wide_nodes(trees$right, ns), trees$status,
     trees$point, trees$value, wide_nodes(trees$var, ns), as.integer(inbag),
     inc = inc, used = used, per_tree = double(d$n_vars * ns * nt),
     PACKAGE = "Talvo")[c("inc", "used", "per_tree")]
}

# What differs between the two kinds of forest, chosen once per forest:
#   class         the class of the forest object;
#   sample_size   cases drawn per tree (and checks 'sampsize');
#   grow_chunk    one native call growing a run of trees;
#   grow_streams  the same with a random stream per tree (streams.R);
#   predict       per-tree predictions (see predict_single_trees);
#   training_x    the training cases in the layout 'predict' reads;
#   oob_mask      TRUE where a case is out of bag, in the layout of 'predict';
#   perm          the permutation importance of a run of stored trees;
#   point_dim     the dimension of the stored split points that runs over
#                 the nodes;
#   set_oob       one data set's responses and out-of-bag sums;
#   by_variable   importance figures (variables by data sets) as the object
#                 holds them;
#   gather        the per-data-set out-of-bag figures as the object holds them.
# A single-data-set forest is otherwise a joint forest of one data set. The
# description is made when asked for, so that it always holds the functions
# the namespace holds at that time.
forest_kind <- function(kind) switch(kind,
  single = list(
    class = "single_forest",
    sample_size = sample_size_single,
    grow_chunk = grow_single_chunk,
    grow_streams = grow_single_streams,
    predict = predict_single_trees,
    training_x = function(d) d$x,
    oob_mask = function(d, inbag) inbag == 0L,
    perm = perm_single,
    point_dim = 1L,
    set_oob = function(d, r, i) list(y = d$y, sum = r$oob_sum, n = r$oob_n,
                                     names = d$case_names),
    by_variable = function(d, v) stats::setNames(v, d$vars),
    gather = function(d, figs) {
      f <- figs[[1L]]
      list(predicted = f$predicted, oob_times = f$n, mse = f$mse, rsq = f$rsq)
    }),
  joint = list(
    class = "joint_forest",
    sample_size = sample_size_joint,
    grow_chunk = grow_joint_chunk,
    grow_streams = grow_joint_streams,
    predict = predict_joint_trees,
    training_x = function(d) d$xj,
    oob_mask = function(d, inbag) {
      oob <- aperm(inbag, c(2L, 1L, 3L)) == 0L
      for (s in seq_len(d$n_sets)) if (d$set_size[s] < d$n_cases)
        oob[s, (d$set_size[s] + 1L):d$n_cases, ] <- FALSE
      oob
    },
    perm = perm_joint,
    point_dim = 2L,
    set_oob = function(d, r, i) {
      rows <- seq_len(d$set_size[i])
      list(y = d$y[i, rows], sum = r$oob_sum[i, rows], n = r$oob_n[i, rows],
           names = d$case_names[[i]])
    },
    by_variable = function(d, v) matrix(v, d$n_vars, d$n_sets, dimnames = list(d$vars, d$sets)),
    gather = function(d, figs) {
      names(figs) <- d$sets
      list(predicted = lapply(figs, `[[`, "predicted"),
           oob_times = lapply(figs, `[[`, "n"),
           mse = vapply(figs, `[[`, 0, "mse"), rsq = vapply(figs, `[[`, 0, "rsq"))
    }))

kind_of <- function(d) forest_kind(d$kind)

# Stored trees with a common node capacity, grown by several calls.
pad_trees <- function(tr, m, point_dim) {
  if (tr$m == m) return(tr)
  join_trees(list(tr), m, point_dim)
}

# Stored trees of several calls in one set of tree vectors: each call's node
# dimension padded with zeros to m nodes, the trees one after another.
join_trees <- function(list_of_trees, m, point_dim, threads = 1L) {
  out <- list(m = m)
  for (f in tree_fields)
    out[[f]] <- join_parts(lapply(list_of_trees, `[[`, f), m,
                           if (f == "point") point_dim else 1L, threads)
  out
}

# Arrays of the same leading dimensions joined along their last one, the
# trees; NULL parts are left out.
bind_last <- function(parts, threads = 1L) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  if (length(parts) == 1L) return(parts[[1]])
  join_parts(parts, dim(parts[[1]])[1], 1L, threads)
}

# Arrays of one type, their dimension 'along' padded with zeros to m cells
# and joined along the last one (natively: R's subassignment and unlist() of
# a forest's tree vectors would take longer than growing its trees).
join_parts <- function(parts, m, along, threads) {
  .Call("Iface_joinTreeParts", parts, as.integer(m), as.integer(along),
        as.integer(threads), PACKAGE = "Talvo")
}

# Indices 'idx' of the last dimension (the trees) of 'a'.
take_last <- function(a, idx) {
  at <- c(lapply(dim(a)[-length(dim(a))], seq_len), list(idx))
  do.call(`[`, c(list(a), at, list(drop = FALSE)))
}

tree_fields <- c("status", "value", "point", "left", "right", "var")

bind_trees <- function(list_of_trees, point_dim, threads = 1L) {
  list_of_trees <- Filter(Negate(is.null), list_of_trees)
  if (!length(list_of_trees)) return(NULL)
  if (length(list_of_trees) == 1L) return(list_of_trees[[1L]])
  join_trees(list_of_trees, max(vapply(list_of_trees, function(t) t$m, 1L)), point_dim,
             threads)
}

subset_trees <- function(tr, idx) {
  if (is.null(tr)) return(NULL)
  for (f in tree_fields) tr[[f]] <- take_last(tr[[f]], idx)
  tr
}

# Per-tree predictions of stored trees of a forest kind ("single" or
# "joint") for new data in the native layout.
tree_predictions <- function(kind, trees, x, n_cases, n_vars, n_sets = 1L,
                             cat_count = NULL, threads = 1L) {
  forest_kind(kind)$predict(trees, x, n_cases, n_vars, n_sets, cat_count, threads)
}

# Out-of-bag sums of one chunk grown on R's stream: each tree's predictions
# where a case is out of bag (0 elsewhere) added to the running sums 'sum',
# and its out-of-bag flags to the running counts 'n'.
oob_sums <- function(d, chunk, sum = 0, n = 0L, threads = 1L) {
  k <- kind_of(d)
  p <- k$predict(chunk$trees, k$training_x(d), d$n_cases, d$n_vars, d$n_sets,
                 d$cat_count)
  oob <- k$oob_mask(d, chunk$inbag)
  add_by_tree(p * oob, sum, n, function(n)
    .Call("Iface_sumInTreeOrder", n, oob, as.integer(threads), PACKAGE = "Talvo"),
    threads)
}

# Adds the trees' out-of-bag predictions 'p' (the last dimension runs over
# the trees) to 'sum', tree after tree in plain double arithmetic, so that
# the sums do not depend on how the trees were split into chunks; and their
# counts to 'n' through add_counts(n), likewise; on up to 'threads' threads,
# each case's sum formed by one of them.
add_by_tree <- function(p, sum, n, add_counts, threads = 1L) {
  d <- dim(p)
  nt <- d[length(d)]
  per <- length(p) / nt
  sum <- as.vector(sum) + double(per); n <- as.vector(n) + integer(per)
  if (nt) {
    sum <- .Call("Iface_sumInTreeOrder", sum, p, as.integer(threads), PACKAGE = "Talvo")
    n <- add_counts(n)
  }
  if (length(d) == 3L) { dim(sum) <- d[1:2]; dim(n) <- d[1:2] }
  list(sum = sum, n = n)
}

perm_sums <- function(d, trees, inbag, inc, used) kind_of(d)$perm(d, trees, inbag, inc, used)

# The 'progress' setting: seconds between progress messages, or NULL for
# none. TRUE reports every ten seconds, so that only long fits say anything.
check_progress <- function(progress) {
  if (isTRUE(progress)) return(10)
  if (isFALSE(progress)) return(NULL)
  if (!is.numeric(progress) || length(progress) != 1L || is.na(progress) ||
      progress < 0)
    talvo_stop("'progress' must be TRUE, FALSE or the number of seconds between ",
               "progress messages.")
  as.double(progress)
}

# Reports the progress of a fit through message(), at most every 'interval'
# seconds and never when it is NULL. A call with done = 0 starts a phase;
# later calls give the share of the phase done and the time left, estimated
# from the time the phase took so far.
progress_reporter <- function(interval) {
  phase <- NULL; start <- 0; last <- 0
  function(label, done, total) {
    if (is.null(interval)) return(invisible(FALSE))
    now <- proc.time()[["elapsed"]]
    if (!done) {
      phase <<- label; start <<- now; last <<- now
      return(invisible(FALSE))
    }
    if (done >= total || now - last < interval) return(invisible(FALSE))
    last <<- now
    left <- (now - start) / done * (total - done)
    message(sprintf("%s.. Progress: %d%%. Estimated remaining time: %s.", phase,
                    as.integer(floor(100 * done / total)), format_duration(left)))
    invisible(TRUE)
  }
}

format_duration <- function(seconds) {
  seconds <- max(1, ceiling(seconds))
  unit <- function(n, what) sprintf("%d %s%s", as.integer(n), what, if (n == 1) "" else "s")
  if (seconds < 60) return(unit(seconds, "second"))
  if (seconds < 3600)
    return(paste0(unit(seconds %/% 60, "minute"), ", ", unit(seconds %% 60, "second")))
  paste0(unit(seconds %/% 3600, "hour"), ", ", unit(seconds %% 3600 %/% 60, "minute"))
}

# Grows 'ntree' trees on the current random stream: first every tree, then,
# when asked, the permutation importance, so that the trees are those of one
# call of the native driver with the same seed.
grow_share <- function(d, s, ntree, progress = NULL) {
  k <- kind_of(d)
  n_imp <- d$n_vars * d$n_sets
  imp <- double(n_imp)
  keep_trees <- s$keep.forest || s$importance
  keep_inbag <- s$keep.inbag || s$importance
  chunks <- list(); trees <- list(); inbags <- list()
  oob_sum <- 0; oob_n <- 0
  done <- 0L
  report <- progress_reporter(progress)
  report("Growing trees", 0L, ntree)
  interrupted <- FALSE
  tryCatch({
    while (done < ntree) {
      n <- min(s$chunk.size, ntree - done)
      ch <- k$grow_chunk(d, s, n, imp)
      imp <- ch$imp
      o <- oob_sums(d, ch, oob_sum, oob_n, s$threads)
      oob_sum <- o$sum
      oob_n <- o$n
      chunks[[length(chunks) + 1L]] <- ch$tree_size
      if (keep_trees) trees[[length(trees) + 1L]] <- ch$trees
      if (keep_inbag) inbags[[length(inbags) + 1L]] <- ch$inbag
      done <- done + n
      report("Growing trees", done, ntree)
    }
  }, interrupt = function(e) interrupted <<- TRUE)
  if (interrupted) {
    if (!done) talvo_stop("interrupted before the first trees were grown.")
    warning(sprintf("interrupted after %d of %d trees: returning the forest grown so far%s.",
                    done, ntree, if (s$importance)
                      ", with the permutation importance of these trees" else ""),
            call. = FALSE)
  }
  res <- list(ntree = done, tree_size = unlist(chunks, use.names = FALSE),
              imp_sum = imp, oob_sum = oob_sum, oob_n = oob_n,
              trees = if (keep_trees) bind_trees(trees, k$point_dim, s$threads),
              inbag = if (keep_inbag) bind_last(inbags, s$threads),
              perm_inc = NULL, perm_used = NULL, perm_trees = NULL)
  if (s$importance) {
    inc <- double(n_imp)
    used <- integer(d$n_sets)
    per_tree <- list()
    first <- 1L
    report("Computing permutation importance", 0L, done)
    tryCatch({
      while (first <= done) {
        idx <- first:min(done, first + s$chunk.size - 1L)
        p <- k$perm(d, subset_trees(res$trees, idx), take_last(res$inbag, idx),
                    inc, used)
        inc <- p$inc; used <- p$used
        per_tree[[length(per_tree) + 1L]] <- p$per_tree
        first <- max(idx) + 1L
        report("Computing permutation importance", first - 1L, done)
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

# The caller's random number kind and state, and a function that puts them
# back (removing .Random.seed if there was none).
saved_random_state <- function() {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  function() {
    do.call(RNGkind, as.list(old_kind))
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
}

# Independent L'Ecuyer streams, one per worker, from one seed; the caller's
# random number kind and state are left as they were.
worker_streams <- function(seed, n) with_lecuyer({
  set.seed(seed)
  streams <- vector("list", n)
  streams[[1L]] <- get(".Random.seed", envir = globalenv())
  if (n > 1L) for (i in 2:n) streams[[i]] <- parallel::nextRNGStream(streams[[i - 1L]])
  streams
})

# Runs on a worker: grows one share of the trees on its own stream.
grow_on_worker <- function(job) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", job$stream, envir = globalenv())
  grow_share(job$d, job$s, job$ntree)
}

merge_shares <- function(shares, k) {
  shares <- Filter(function(r) r$ntree > 0L, shares)
  perm <- all(vapply(shares, function(r) !is.null(r$perm_inc), TRUE))
  list(ntree = sum(vapply(shares, `[[`, 1L, "ntree")),
       tree_size = unlist(lapply(shares, `[[`, "tree_size"), use.names = FALSE),
       imp_sum = Reduce(`+`, lapply(shares, `[[`, "imp_sum")),
       oob_sum = Reduce(`+`, lapply(shares, `[[`, "oob_sum")),
       oob_n = Reduce(`+`, lapply(shares, `[[`, "oob_n")),
       trees = bind_trees(lapply(shares, `[[`, "trees"), k$point_dim),
       inbag = bind_last(lapply(shares, `[[`, "inbag")),
       perm_inc = if (perm) Reduce(`+`, lapply(shares, `[[`, "perm_inc")),
       perm_used = if (perm) Reduce(`+`, lapply(shares, `[[`, "perm_used")),
       tree_gain = if (all(vapply(shares, function(r) !is.null(r$tree_gain), TRUE)))
         do.call(cbind, lapply(shares, `[[`, "tree_gain")),
       perm_trees = if (perm) join_tree_tables(shares, "perm_trees"))
}

# Per-tree tables of several shares, in tree order; NULL unless every share
# has one.
join_tree_tables <- function(shares, field) {
  parts <- lapply(shares, `[[`, field)
  if (any(vapply(parts, is.null, TRUE))) return(NULL)
  unlist(parts, use.names = FALSE)
}

# The library this package was loaded from.
talvo_library <- function() dirname(getNamespaceInfo(asNamespace("Talvo"), "path"))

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
  s_worker["progress"] <- list(NULL)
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
    # The workers load this very installation, wherever it was loaded from
    # (library(Talvo, lib.loc = ...) need not be on the library path).
    parallel::clusterCall(cl, function(lib, paths) {
      .libPaths(c(paths, .libPaths()))
      loadNamespace("Talvo", lib.loc = lib)
      NULL
    }, talvo_library(), .libPaths())
    res <- parallel::clusterApply(cl[seq_len(workers)], jobs, grow_on_worker)
  }
  merge_shares(res, kind_of(d))
}

# With a seed the forest is grown from it and the caller's random state is
# left as it was; without one, from (and advancing) the current state.
grow_forest <- function(d, s) {
  parallel_run <- !is.null(s$cluster) || s$cores > 1L
  if (s$rng == "per-tree") {
    r <- grow_per_tree(d, s)
  } else if (parallel_run) {
    r <- grow_parallel(d, s)
  } else {
    if (!is.null(s$seed)) {
      restore <- saved_random_state()
      on.exit(restore())
      set.seed(s$seed)
    }
    r <- grow_share(d, s, s$ntree, progress = s$progress)
  }
  finish_forest(d, s, r)
}

# One warning naming the out-of-bag figures that could not be computed
# because no case was out of bag (they are left NA).
warn_no_oob <- function(d, mse, perm_used) {
  lost <- character(0)
  where <- function(bad) if (d$kind == "single") "" else
    paste0(" of ", if (sum(bad) == 1L) "data set " else "data sets ",
           quote_names(d$sets[bad]))
  if (any(is.na(mse)))
    lost <- c(lost, paste0("the out-of-bag error", where(is.na(mse))))
  if (!is.null(perm_used) && any(perm_used == 0L))
    lost <- c(lost, paste0("the permutation importance", where(perm_used == 0L)))
  if (length(lost))
    warning("no case was out of bag in any tree, so ", paste(lost, collapse = " and "),
            " could not be computed and ", if (length(lost) > 1L) "are" else "is",
            " NA; draw fewer cases per tree ('sampsize', 'replace') or grow more trees.",
            call. = FALSE)
}

# Each tree's importance tables, variables by data sets by trees (one data
# set for a single-data-set forest): the purity gains, except where the
# trees' tables were not kept apart (the sequential stream), and the
# permutation increases when computed (NA where a tree had no out-of-bag
# case in a data set). NULL when there is neither.
tree_importance <- function(d, gain, perm = NULL) {
  as_trees <- function(v) if (!is.null(v))
    array(v, c(d$n_vars, d$n_sets, length(v) / (d$n_vars * d$n_sets)),
          dimnames = list(d$vars, if (d$kind != "single") d$sets, NULL))
  out <- Filter(Negate(is.null), list(purity = as_trees(gain), permutation = as_trees(perm)))
  if (length(out)) out
}

# What a forest keeps of its training data: everything prediction, combine()
# and the figures need (sizes, names, factor levels, the grouped layout, the
# responses), and a checksum of the predictors instead of the predictors.
training_record <- function(d) {
  if (is.null(d$checksum)) d$checksum <- data_checksum(d$x)
  d[setdiff(names(d), c("x", "xj"))]
}

# Three numbers that tell data sets apart: their size, sum and a sum
# weighted by a position-dependent factor (so that reordered values differ),
# in one native pass that makes no copy of the data.
data_checksum <- function(x) {
  if (!is.double(x)) x <- as.double(x)
  .Call("Iface_dataChecksum", x, PACKAGE = "Talvo")
}

# Turns the raw sums into the figures a user reads.
finish_forest <- function(d, s, r) {
  k <- kind_of(d)
  imp <- k$by_variable(d, r$imp_sum / r$ntree)
  perm <- if (!is.null(r$perm_inc))
    k$by_variable(d, r$perm_inc / rep(r$perm_used, each = d$n_vars))
  if (!is.null(perm)) perm[is.nan(perm)] <- NA_real_
  oob <- k$gather(d, lapply(seq_len(d$n_sets), function(i)
    set_oob_figures(k$set_oob(d, r, i))))
  e <- response_exponent_of(d)
  if (e) {
    back <- unscale_figures(
      list(`the purity importance` = imp, `the permutation importance` = perm,
           `the out-of-bag MSE` = oob$mse, `the out-of-bag predictions` = oob$predicted),
      e, list(`the purity importance` = 2, `the permutation importance` = 2,
              `the out-of-bag MSE` = 2, `the out-of-bag predictions` = 1))
    imp <- back[[1L]]; perm <- back[[2L]]; oob$mse <- back[[3L]]; oob$predicted <- back[[4L]]
  }
  warn_no_oob(d, oob$mse, r$perm_used)
  structure(list(
    call = NULL, method = d$method, kind = d$kind,
    ntree = r$ntree, mtry = s$mtry, nodesize = s$nodesize,
    maxnodes = s$maxnodes, node_capacity = s$node_capacity,
    replace = s$replace, sampsize = s$sampsize,
    sets = d$sets, vars = d$vars, set_size = d$set_size, response = d$response,
    set_weight = d$set_weight, var_weight = d$var_weight,
    groups = if (!is.null(d$layout)) d$layout$groups,
    importance = imp, importance_oob = perm,
    predicted = oob$predicted, oob_times = oob$oob_times, mse = oob$mse, rsq = oob$rsq,
    tree_size = r$tree_size, forest = r$trees, inbag = r$inbag,
    importance_trees = tree_importance(d, r$tree_gain, r$perm_trees), rng = s$rng,
    threads = s$threads, cores = s$cores,
    sums = list(imp = r$imp_sum, oob_sum = r$oob_sum, oob_n = r$oob_n,
                perm_inc = r$perm_inc, perm_used = r$perm_used,
                perm_trees = r$perm_trees),
    training = training_record(d)),
    class = c(k$class, "talvo_forest"))
}

# Out-of-bag predictions, mean squared error and percentage of variance
# explained of one data set, from its responses and out-of-bag sums.
set_oob_figures <- function(o) {
  pred <- o$sum / o$n
  pred[o$n == 0] <- NA_real_
  names(pred) <- o$names
  ok <- o$n > 0
  mse <- if (any(ok)) mean((o$y[ok] - pred[ok])^2) else NA_real_
  rsq <- 100 * (1 - mse / mean((o$y - mean(o$y))^2))
  list(predicted = pred, n = o$n, mse = mse, rsq = rsq)
}

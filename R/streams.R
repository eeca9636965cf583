# Growing with a random stream per tree. Tree t draws only from its own
# L'Ecuyer-CMRG state S_t (the t-th of a chain of parallel::nextRNGStream
# steps from the seed), so it is the same tree whichever thread, process or
# chunk grows it; every sum over the trees is formed here, in tree order, so
# that the whole forest depends on the seed alone.

# The rng argument: its first choice when left at the default.
match_rng <- function(rng) {
  if (identical(rng, c("per-tree", "sequential"))) "per-tree" else rng
}

# Threads when neither the argument nor the option 'talvo.threads' says: the
# cores this process may use (its CPU affinity and control group's quota),
# at most 2 where R CMD check limits them.
default_threads <- function() {
  n <- process_cores()
  if (is.na(n)) n <- 1L
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) n <- min(n, 2L)
  as.integer(n)
}

# Runs expr with R's generator switched to kind L'Ecuyer-CMRG, leaving the
# caller's kind and state as they were.
with_lecuyer <- function(expr) {
  restore <- saved_random_state()
  on.exit(restore())
  RNGkind("L'Ecuyer-CMRG")
  force(expr)
}

# The states S_1 .. S_n as columns of a 7-row integer matrix (.Random.seed of
# kind L'Ecuyer-CMRG): S_1 is the state set.seed(seed) gives that kind, and
# S_t+1 = parallel::nextRNGStream(S_t). Without a seed, the seed is one draw
# from the caller's current stream. (The package imports nextRNGStream, so
# that its namespace is loaded with the package and not by the first fit.)
tree_streams <- function(seed, n) {
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  with_lecuyer({
    set.seed(seed)
    out <- matrix(0L, 7L, n)
    s <- get(".Random.seed", envir = globalenv())
    for (t in seq_len(n)) {
      out[, t] <- s
      if (t < n) s <- parallel::nextRNGStream(s)
    }
    out
  })
}

# One native call growing the trees whose streams are the columns of
# 'streams', as grow_*_chunk grows them on one stream. Also returns each
# tree's importance table (a column per tree), its stream after its last
# draw and its predictions of the training cases ('pred', in the layout of
# the kind's 'predict'), made by the thread that grew it; with
# s$importance, also each tree's permutation importance ('perm', as
# perm_columns gives it), shuffled from the tree's stream where its growth
# ended.
grow_joint_streams <- function(d, s, streams, capacity = s$node_capacity) {
  n <- ncol(streams)
  ns <- d$n_sets; nv <- d$n_vars
  out <- .Call("Iface_growJointStreamsInPlace",
               joint_stream_arguments(d, s, streams, capacity), PACKAGE = "Talvo")
  # the call gives every vector its dimensions
  list(n = n, tree_size = out$treeSize,
       trees = list(m = max(out$treeSize), status = out$nodeStatus,
                    value = out$nodeValue, point = out$splitPoint,
                    left = out$leftChild, right = out$rightChild, var = out$splitVar),
       inbag = out$inBagCount,
       gain = matrix(out$gain, nv * ns, n), streams = matrix(out$streams, 7L, n),
       pred = out$prediction,
       perm = perm_columns(out, nv * ns, ns, n, s))
}

# The argument list of the joint stream growth, in the positions of its .C
# form; the tree vectors, the in-bag counts and the predictions are given by
# their lengths (the native call makes them).
joint_stream_arguments <- function(d, s, streams, capacity) {
  n <- ncol(streams)
  ns <- d$n_sets; nc <- d$n_cases; nv <- d$n_vars; mn <- as.integer(capacity)
  len <- as.double(n) * ns * mn
  shape <- as.double(n) * mn  # the tree shape: one cell per node and tree
  grouped <- d$method == "grouped"
  dims <- if (grouped) c(nc, nv, length(d$layout$columns)) else c(nc, nv)
  list(
    d$x, d$y, native_set_weight(d$set_weight), as.integer(dims),
    as.integer(d$set_size), as.integer(max(d$set_size)),
    s$nodesize, mn, as.integer(n), s$mtry, c(0L, 0L),
    0L, 0L, 0L, 0L, 0L, 0L,
    0, double(nv * ns), 0, 0L, 0,
    treeSize = integer(n), nodeStatus = len, leftChild = shape,
    rightChild = shape, nodeValue = len, splitVar = shape, splitPoint = len, 0L,
    c(1L, 0L), as.integer(s$replace), 0L, 0L, 0L, 0L, 0L, 0, 0,
    0L, 0L, 0L, 0L, as.integer(ns),
    c(method_code[[d$method]], 1L, 1L, 1L, s$threads),
    if (d$method == "weighted") as.double(d$var_weight) else 0,
    if (grouped) d$layout$group_size else 0L,
    if (grouped) d$layout$group_start else 0L,
    inBagCount = as.double(nc) * ns * n, sampleSize = as.integer(s$sampsize),
    streams = streams, gain = double(nv * ns * n),
    d$xj, prediction = as.double(ns) * nc * n,
    as.integer(isTRUE(s$importance)), permInc = double(nv * ns * n),
    permUsed = integer(ns * n), permOwn = double(nv * ns * n))
}

grow_single_streams <- function(d, s, streams, capacity = s$node_capacity) {
  n <- ncol(streams)
  nv <- d$n_vars
  out <- .Call("Iface_growSingleStreamsInPlace",
               single_stream_arguments(d, s, streams, capacity), PACKAGE = "Talvo")
  # the call gives every vector its dimensions
  list(n = n, tree_size = out$treeSize,
       trees = list(m = max(out$treeSize), status = out$nodeStatus,
                    value = out$nodeValue, point = out$splitPoint,
                    left = out$leftChild, right = out$rightChild, var = out$splitVar),
       inbag = out$inBag,
       gain = matrix(out$gain, nv, n), streams = matrix(out$streams, 7L, n),
       pred = out$prediction,
       perm = perm_columns(out, nv, 1L, n, s))
}

# The argument list of the single-data-set stream growth, as
# joint_stream_arguments gives the joint one.
single_stream_arguments <- function(d, s, streams, capacity) {
  n <- ncol(streams)
  nc <- d$n_cases; nv <- d$n_vars; mn <- as.integer(capacity)
  len <- as.double(n) * mn
  list(
    d$x, d$y, c(nc, nv), s$sampsize, s$nodesize, mn,
    as.integer(n), s$mtry, c(0L, 0L), d$cat_count, 0L, 0L, 0L, 0L, 0L,
    0, double(nv), 0, 0L, 0, treeSize = integer(n),
    nodeStatus = len, leftChild = len, rightChild = len, nodeValue = len,
    splitVar = len, splitPoint = len, 0L,
    c(1L, 1L), as.integer(s$replace), 0L, 0L, 0L, 0L, 0L, 0, 0, 0L, 0L,
    0L, inBag = as.double(nc) * n, as.double(d$var_weight),
    c(1L, s$threads, 1L),  # raw sums, threads, in-bag counts
    streams = streams, gain = double(nv * n),
    prediction = as.double(nc) * n, as.integer(isTRUE(s$importance)),
    permInc = double(nv * n), permUsed = integer(n),
    permOwn = double(nv * n))
}

# The permutation importance of each tree of a chunk, when asked for: one
# column per tree of increases, of the data sets in which the tree had
# out-of-bag cases, and of its own increases with NaN where it had none (the
# per-tree table).
perm_columns <- function(out, n_imp, n_sets, n, s) {
  if (!isTRUE(s$importance)) return(NULL)
  list(inc = matrix(out$permInc, n_imp, n), used = matrix(out$permUsed, n_sets, n),
       own = matrix(out$permOwn, n_imp, n))
}

# Node slots for the trees of a chunk. The full capacity holds any tree, but
# most trees use a fraction of it, and every slot of every tree is obtained,
# filled and copied. So a chunk is grown with a guess of the largest tree, and
# the trees that come close to the guess are grown again from their streams
# with the full capacity. A tree that stops at least two slots short of its
# capacity is the same tree under any larger one (the grower consults the
# capacity only to stop), so the forest never depends on the guess.
#
# The first guess: a tree of terminal size k ends in runs of about (k + 1) / 2
# drawn cases, and has fewer than two nodes per distinct case drawn; the
# margin covers the spread between trees. Later guesses follow the largest
# tree seen.
first_node_guess <- function(d, s) {
  size <- as.double(s$sampsize)
  n <- as.double(d$set_size)
  distinct <- if (s$replace) n * (1 - (1 - 1 / n)^size) else pmin(size, n)
  runs <- sum(pmin(distinct, size * 2 / (s$nodesize + 1)))
  min(s$node_capacity, as.integer(ceiling(1.2 * 2 * runs)) + 32L)
}

next_node_guess <- function(s, guess, sizes) {
  if (!length(sizes)) return(guess)
  min(s$node_capacity, as.integer(ceiling(1.25 * max(sizes))) + 32L)
}

# Everything one chunk of trees contributes, not yet summed over its trees:
# runs on the thread of the call or on a worker. 'guess' is the node capacity
# the chunk is first grown with.
stream_chunk <- function(d, s, streams, guess = s$node_capacity) {
  k <- kind_of(d)
  ch <- k$grow_streams(d, s, streams, guess)
  again <- which(ch$tree_size + 4L > guess)
  if (guess < s$node_capacity && length(again))
    ch <- replace_trees(ch, again, k$grow_streams(d, s, streams[, again, drop = FALSE]),
                        k$point_dim)
  # the growers predict only each tree's out-of-bag cases and leave the
  # others at zero: the predictions are already the out-of-bag ones
  list(n = ch$n, tree_size = ch$tree_size, gain = ch$gain,
       oob_p = ch$pred, bag = ch$inbag, perm = ch$perm,
       trees = if (s$keep.forest) ch$trees,
       inbag = if (s$keep.inbag) ch$inbag)
}

# The chunk 'ch' with its trees 'idx' taken from 're', the same trees grown
# again; the tree vectors are cut to the largest tree of the result.
replace_trees <- function(ch, idx, re, point_dim) {
  ch$tree_size[idx] <- re$tree_size
  m <- max(ch$tree_size)
  ch$trees <- resize_trees(ch$trees, m, point_dim)
  re$trees <- resize_trees(re$trees, m, point_dim)
  for (f in tree_fields) ch$trees[[f]] <- put_last(ch$trees[[f]], idx, re$trees[[f]])
  ch$inbag <- put_last(ch$inbag, idx, re$inbag)
  ch$pred <- put_last(ch$pred, idx, re$pred)
  ch$gain[, idx] <- re$gain
  ch$streams[, idx] <- re$streams
  if (!is.null(ch$perm)) for (f in names(ch$perm)) ch$perm[[f]][, idx] <- re$perm[[f]]
  ch
}

# 'a' with the indices 'idx' of its last dimension replaced by 'value'.
put_last <- function(a, idx, value) {
  at <- c(lapply(dim(a)[-length(dim(a))], seq_len), list(idx))
  do.call(`[<-`, c(list(a), at, list(value = value)))
}

# Tree vectors cut or padded to m node slots.
resize_trees <- function(tr, m, point_dim) {
  if (tr$m < m) return(pad_trees(tr, m, point_dim))
  if (tr$m == m) return(tr)
  cut <- function(a, along) {
    at <- lapply(dim(a), seq_len)
    at[[along]] <- seq_len(m)
    do.call(`[`, c(list(a), at, list(drop = FALSE)))
  }
  for (f in c("status", "value", "left", "right", "var")) tr[[f]] <- cut(tr[[f]], 1L)
  tr$point <- cut(tr$point, point_dim)
  tr$m <- m
  tr
}

run_stream_chunk <- function(job) {
  stream_chunk(job$d, job$s, job$streams, job$guess)
}

# The chunks of trees, and whether they run on this process, on forked
# workers or on a cluster. Workers take one chunk each per round; between
# rounds R shows progress and honours an interrupt.
grow_per_tree <- function(d, s) {
  ntree <- s$ntree
  streams <- tree_streams(s$seed, ntree)
  cl <- s$cluster
  workers <- if (!is.null(cl)) length(cl) else s$cores
  workers <- max(1L, min(workers, ceiling(ntree / s$chunk.size)))
  adapt <- isTRUE(s$chunk_auto) && workers == 1L
  size <- as.integer(s$chunk.size)
  s_job <- s
  s_job$cluster <- NULL
  s_job["progress"] <- list(NULL)
  if (is.null(cl) && workers > 1L && .Platform$OS.type != "unix") {
    cl <- parallel::makeCluster(workers)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  run_round <- round_runner(d, s_job, workers, cl)
  acc <- new_tree_sums(d, s)
  report <- progress_reporter(s$progress)
  phase <- if (s$importance) "Growing trees and their permutation importance" else "Growing trees"
  report(phase, 0L, ntree)
  interrupted <- FALSE
  guess <- first_node_guess(d, s)
  done <- 0L
  tryCatch({
    while (done < ntree) {
      starts <- seq(done + 1L, by = size, length.out = workers)
      starts <- starts[starts <= ntree]
      chunks <- lapply(starts, function(a) streams[, a:min(ntree, a + size - 1L), drop = FALSE])
      began <- proc.time()[["elapsed"]]
      res <- run_round(chunks, guess)
      for (r in res) acc <- add_chunk(acc, r, d, s$threads)
      guess <- next_node_guess(s, guess, unlist(acc$tree_size, use.names = FALSE))
      done <- acc$ntree
      if (adapt) size <- next_chunk_size(s, size, proc.time()[["elapsed"]] - began)
      report(phase, acc$ntree, ntree)
    }
  }, interrupt = function(e) interrupted <<- TRUE)
  if (interrupted) {
    if (!acc$ntree) talvo_stop("interrupted before the first trees were grown.")
    warning(sprintf("interrupted after %d of %d trees: returning the forest grown so far%s.",
                    acc$ntree, ntree, if (s$importance)
                      ", with the permutation importance of these trees" else ""),
            call. = FALSE)
  }
  finish_tree_sums(acc, d, s$threads)
}

# With the default chunk size and no worker processes, the next chunk after
# one that took 'seconds' for 'size' trees: about two seconds of trees (at
# most the progress interval), never fewer trees than before, within the
# memory cap, and whole rounds of the threads. Short trees are then not grown
# one native call at a time, and the threads wait for the last trees of a
# chunk less often.
next_chunk_size <- function(s, size, seconds) {
  target <- min(2, if (is.null(s$progress)) Inf else max(s$progress, 0.1))
  grown <- if (seconds > 0) floor(size * target / seconds) else s$chunk_cap
  k <- max(size, min(grown, s$chunk_cap))
  if (s$threads > 1L) k <- max(size, k %/% s$threads * s$threads)
  as.integer(k)
}

# A function running one round of chunks (a list of stream matrices) and
# returning their results in chunk order: here, on forked workers, or on the
# cluster's nodes, which receive the data once.
round_runner <- function(d, s, workers, cl) {
  if (workers <= 1L && is.null(cl))
    return(function(chunks, guess)
      lapply(chunks, function(st) stream_chunk(d, s, st, guess)))
  if (is.null(cl)) {
    return(function(chunks, guess) {
      jobs <- lapply(chunks, function(st) list(d = d, s = s, streams = st, guess = guess))
      res <- parallel::mclapply(jobs, run_stream_chunk, mc.cores = length(jobs),
                                mc.preschedule = FALSE, mc.set.seed = FALSE)
      failed <- vapply(res, inherits, TRUE, what = "try-error")
      if (any(failed)) talvo_stop("a worker failed: ", as.character(res[[which(failed)[1]]]))
      res
    })
  }
  cl <- cl[seq_len(workers)]
  load_job <- function(lib, paths, d, s) {
    .libPaths(c(paths, .libPaths()))
    store <- get("node_job", envir = loadNamespace("Talvo", lib.loc = lib))
    store$d <- d
    store$s <- s
    NULL
  }
  environment(load_job) <- globalenv()
  parallel::clusterCall(cl, load_job, talvo_library(), .libPaths(), d, s)
  function(chunks, guess)
    parallel::clusterApply(cl[seq_along(chunks)], lapply(chunks, function(st)
      list(streams = st, guess = guess)), run_node_chunk)
}

# On a cluster node: the data and settings, sent once before the first
# round, and the run of one chunk.
node_job <- new.env(parent = emptyenv())
run_node_chunk <- function(job) stream_chunk(node_job$d, node_job$s, job$streams, job$guess)

# Running sums over the trees, each added tree after tree in plain double
# arithmetic.
new_tree_sums <- function(d, s) {
  n_imp <- d$n_vars * d$n_sets
  list(ntree = 0L, tree_size = list(), gain = list(), imp_sum = double(n_imp),
       oob_sum = 0, oob_n = 0,
       perm_inc = if (s$importance) double(n_imp),
       perm_used = if (s$importance) integer(d$n_sets),
       perm_trees = list(), trees = list(), inbag = list())
}

add_chunk <- function(acc, r, d, threads = 1L) {
  for (t in seq_len(r$n)) acc$imp_sum <- acc$imp_sum + r$gain[, t]
  o <- add_out_of_bag(d, r$oob_p, r$bag, acc$oob_sum, acc$oob_n, threads)
  acc$oob_sum <- o$sum
  acc$oob_n <- o$n
  if (!is.null(r$perm)) for (t in seq_len(r$n)) {
    acc$perm_inc <- acc$perm_inc + r$perm$inc[, t]
    acc$perm_used <- acc$perm_used + r$perm$used[, t]
  }
  k <- length(acc$gain) + 1L
  if (!is.null(r$perm)) acc$perm_trees[[k]] <- r$perm$own
  acc$tree_size[[k]] <- r$tree_size
  acc$gain[[k]] <- r$gain
  if (!is.null(r$trees)) acc$trees[[k]] <- r$trees
  if (!is.null(r$inbag)) acc$inbag[[k]] <- r$inbag
  acc$ntree <- acc$ntree + r$n
  acc
}

# The out-of-bag sums and counts with a chunk's trees added, tree after
# tree: 'p' holds each tree's out-of-bag predictions (zero elsewhere, in the
# layout of the kind's 'predict'), 'bag' its in-bag counts. An in-bag case
# adds +0 where R's mask would add +0 or -0, which leaves every sum as it is.
add_out_of_bag <- function(d, p, bag, sum, n, threads = 1L) {
  sizes <- as.integer(if (d$kind == "single") d$n_cases else d$set_size)
  add_by_tree(p, sum, n, function(n)
    .Call("Iface_countOutOfBag", n, bag, sizes, as.integer(threads), PACKAGE = "Talvo"),
    threads)
}

# The sums in the form grow_share returns them, with each tree's importance
# table kept.
finish_tree_sums <- function(acc, d, threads = 1L) {
  list(ntree = acc$ntree, tree_size = unlist(acc$tree_size, use.names = FALSE),
       imp_sum = acc$imp_sum, oob_sum = acc$oob_sum, oob_n = acc$oob_n,
       trees = bind_trees(acc$trees, kind_of(d)$point_dim, threads),
       inbag = bind_last(acc$inbag, threads),
       perm_inc = acc$perm_inc, perm_used = acc$perm_used,
       perm_trees = if (!is.null(acc$perm_inc)) unlist(acc$perm_trees, use.names = FALSE),
       tree_gain = do.call(cbind, acc$gain))
}

# Growing with a random stream per tree. Tree t draws only from its own
# L'Ecuyer-CMRG state S_t (the t-th of a chain of parallel::nextRNGStream
# steps from the seed), so it is the same tree whichever thread, process or
# chunk grows it; every sum over the trees is formed here, in tree order, so
# that the whole forest depends on the seed alone.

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
# the chunk is first grown with. On the thread of the call, 'into' (see
# grow_into()) has the call put the trees into the fit's tree store and add
# the out-of-bag predictions to the running sums itself; the chunk then
# holds the new sums in place of its trees' predictions, unless a tree had to
# be grown again.
stream_chunk <- function(d, s, streams, guess = s$node_capacity, into = NULL) {
  k <- kind_of(d)
  full <- guess >= s$node_capacity
  ch <- grow_streams(d, s, streams, guess, chunk_outputs(into, seq_len(ncol(streams)),
                                                         if (full) guess else guess - 4L))
  again <- which(ch$tree_size + 4L > guess)
  if (!full && length(again))
    ch <- replace_trees(ch, again, grow_streams(d, s, streams[, again, drop = FALSE],
                                                outputs = chunk_outputs(into$trees_only, again)),
                        k$point_dim)
  classes <- class_count(d) > 0L
  if (classes) {
    # the leaves' class counts, and the trees kept for the out-of-bag sums
    ch$trees$class_count <- class_leaf_counts(d, ch$trees, ch$inbag, s$threads)
    if (isTRUE(s$importance)) ch$perm <- class_permutation(d, ch$trees, ch$inbag,
                                                           ch$streams, s)
  }
  # the growers predict only each tree's out-of-bag cases and leave the
  # others at zero: the predictions are already the out-of-bag ones
  list(n = ch$n, tree_size = ch$tree_size, gain = ch$gain,
       oob_p = if (!classes) ch$pred, bag = ch$inbag, perm = ch$perm,
       trees = if (s$keep.forest || classes) ch$trees,
       inbag = if (s$keep.inbag) ch$inbag, oob_sum = ch$oob_sum, oob_n = ch$oob_n)
}

# What a chunk grown on the thread of the call hands to the native growth
# (grow_streams()'s 'outputs'): with a store, the fit's index of each of its
# trees 'at' (1 = the chunk's first), else whether trees come back at all;
# the running out-of-bag sums, to which the call adds trees of at most 'up_to'
# nodes. NULL 'into': everything comes back.
chunk_outputs <- function(into, at, up_to = NULL) {
  if (is.null(into)) return(NULL)
  out <- if (!is.null(into$store)) list(store = into$store, store_at = into$first + at - 1L)
         else list(trees = FALSE)
  if (!is.null(into$sum) && !is.null(up_to))
    out <- c(out, list(oob_sum = into$sum, oob_n = into$n,
                       sums_up_to = max(0L, as.integer(up_to)), inbag = into$inbag))
  out
}

# Whether the trees are grown on the thread of the call with the sums
# formed in the native calls (a forest of a numeric response on this
# process alone, whose trees' predictions need not be kept for c()); then
# the forest's trees wait in a tree store.
grows_into_sums <- function(d, s, workers, cl, acc) {
  is.null(cl) && workers == 1L && !isTRUE(s$future) && !class_count(d) &&
    is.null(acc$oob_terms)
}

# The 'into' of the next chunk, its first tree the fit's tree first + 1.
grow_into <- function(d, s, acc, store, first) {
  per <- d$n_sets * d$n_cases
  trees_only <- list(store = store, first = first)
  c(trees_only, list(sum = as.vector(acc$oob_sum) + double(per),
                     n = as.vector(acc$oob_n) + double(per), inbag = isTRUE(s$keep.inbag),
                     trees_only = trees_only))
}

# The chunks of trees, and whether they run on this process, on forked
# workers, on a cluster or on the workers of the future plan. Workers take
# one chunk each per round; between rounds R shows progress and honours an
# interrupt (on the future plan's workers, see grow_on_futures()).
grow_per_tree <- function(d, s) {
  ntree <- s$ntree
  seed <- s$seed
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  first <- if (is.null(s$first_tree)) 1L else s$first_tree
  streams <- tree_streams(seed, ntree, first)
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
  into_sums <- grows_into_sums(d, s, workers, cl, acc)
  if (into_sums && !isFALSE(s$keep.forest)) {
    acc$store <- new_tree_store(d, ntree)
    on.exit(release_tree_store(acc$store), add = TRUE)
  }
  report <- progress_reporter(s$progress)
  phase <- if (s$importance) "Growing trees and their permutation importance" else "Growing trees"
  report(phase, 0L, ntree)
  interrupted <- FALSE
  guess <- first_node_guess(d, s)
  done <- 0L
  tryCatch(if (isTRUE(s$future)) {
    grown <- grow_on_futures(d, s_job, streams, acc, function(done) report(phase, done, ntree))
    acc <- grown$acc
    interrupted <- grown$interrupted
  } else {
    while (done < ntree) {
      starts <- seq(done + 1L, by = size, length.out = workers)
      starts <- starts[starts <= ntree]
      chunks <- lapply(starts, function(a) streams[, a:min(ntree, a + size - 1L), drop = FALSE])
      began <- proc.time()[["elapsed"]]
      res <- if (into_sums)
        list(stream_chunk(d, s_job, chunks[[1L]], guess, grow_into(d, s, acc, acc$store, done)))
      else run_round(chunks, guess)
      for (r in res) acc <- add_chunk(acc, r, d, s$threads)
      guess <- next_node_guess(s, guess, unlist(acc$tree_size, use.names = FALSE))
      done <- acc$ntree
      if (adapt) size <- next_chunk_size(s, size, proc.time()[["elapsed"]] - began)
      report(phase, acc$ntree, ntree)
    }
  }, interrupt = function(e) if (isTRUE(s$pass_interrupts)) pass_interrupt(e)
                             else interrupted <<- TRUE)
  if (interrupted) warn_interrupted(acc$ntree, ntree, s$importance)
  # The chunks' trees move to a place of their own (the last round's results
  # let go of them too), where the join releases each field's parts once it
  # has joined them: the trees are never held twice.
  parts <- new.env(parent = emptyenv())
  parts$trees <- acc$trees
  acc$trees <- NULL
  res <- r <- grown <- NULL
  r <- finish_tree_sums(acc, d, s$threads, parts)
  r$streams <- stream_runs(paste("seed", seed), first, r$ntree)
  r
}

# A fit cut short by an interrupt: an error before its first trees, else a
# warning saying how many it returns.
warn_interrupted <- function(done, ntree, importance) {
  if (!done) talvo_stop("interrupted before the first trees were grown.")
  warning(sprintf("interrupted after %d of %d trees: returning the forest grown so far%s.",
                  done, ntree, if (importance)
                    ", with the permutation importance of these trees" else ""),
          call. = FALSE)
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

# Running sums over the trees, each added tree after tree in plain double
# arithmetic.
new_tree_sums <- function(d, s) {
  n_imp <- d$n_vars * d$n_sets
  list(ntree = 0L, tree_size = list(), gain = list(), imp_sum = double(n_imp),
       oob_sum = 0, oob_n = 0,
       perm_inc = if (s$importance) double(n_imp),
       perm_used = if (s$importance) integer(d$n_sets),
       perm_trees = list(), trees = list(), inbag = list(), class_oob = NULL,
       brier_inc = if (s$importance && class_count(d)) double(n_imp), brier_trees = list(),
       # a part that does not start at the first tree keeps its trees'
       # out-of-bag predictions, so that c() can go on from the sums of the
       # parts before it as one fit would (oob_terms_of())
       oob_terms = if (isTRUE(s$first_tree > 1L) && !class_count(d)) list(),
       class_oob_terms = if (isTRUE(s$first_tree > 1L) && class_count(d)) list())
}

add_chunk <- function(acc, r, d, threads = 1L) {
  for (t in seq_len(r$n)) acc$imp_sum <- acc$imp_sum + r$gain[, t]
  if (class_count(d)) {
    o <- class_oob_sums(d, r$trees, r$bag, acc$class_oob, threads,
                        keep_terms = !is.null(acc$class_oob_terms))
    if (!is.null(o$terms)) acc$class_oob_terms <- c(acc$class_oob_terms, o$terms)
    o$terms <- NULL
    acc$class_oob <- o
  } else if (!is.null(r$oob_sum)) {
    # added in the native call, as add_out_of_bag() adds them
    acc$oob_sum <- r$oob_sum
    acc$oob_n <- r$oob_n
    if (d$kind != "single") dim(acc$oob_sum) <- dim(acc$oob_n) <- c(d$n_sets, d$n_cases)
  } else {
    o <- add_out_of_bag(d, r$oob_p, r$bag, acc$oob_sum, acc$oob_n, threads)
    acc$oob_sum <- o$sum
    acc$oob_n <- o$n
  }
  if (!is.null(r$perm)) for (t in seq_len(r$n)) {
    acc$perm_inc <- acc$perm_inc + r$perm$inc[, t]
    acc$perm_used <- acc$perm_used + r$perm$used[, t]
  }
  if (!is.null(r$perm$brier_inc)) for (t in seq_len(r$n))
    acc$brier_inc <- acc$brier_inc + r$perm$brier_inc[, t]
  k <- length(acc$gain) + 1L
  if (!is.null(r$perm)) acc$perm_trees[[k]] <- r$perm$own
  if (!is.null(r$perm$brier_own)) acc$brier_trees[[k]] <- r$perm$brier_own
  acc$tree_size[[k]] <- r$tree_size
  acc$gain[[k]] <- r$gain
  if (!is.null(r$trees)) acc$trees[[k]] <- r$trees
  if (!is.null(r$inbag)) acc$inbag[[k]] <- r$inbag
  if (!is.null(acc$oob_terms)) acc$oob_terms[[k]] <- oob_terms_of(d, r)
  acc$ntree <- acc$ntree + r$n
  acc
}

# A chunk's out-of-bag predictions where cases were out of bag, with where
# they were and the shape of the whole: add_oob_terms() adds them to sums
# as add_chunk() adds the chunk's predictions.
oob_terms_of <- function(d, r) {
  at <- which(kind_of(d)$oob_mask(d, r$bag))
  list(at = at, values = r$oob_p[at], attributes = attributes(r$oob_p))
}

add_oob_terms <- function(sum, terms, threads = 1L) {
  for (t in terms) {
    p <- double(prod(t$attributes$dim))
    attributes(p) <- t$attributes
    p[t$at] <- t$values
    sum <- add_by_tree(p, sum, 0L, function(n) n, threads)$sum
  }
  sum
}

# The out-of-bag sums and counts with a chunk's trees added, tree after
# tree: 'p' holds each tree's out-of-bag predictions (zero elsewhere, in the
# layout of the kind's 'predict'), 'bag' its in-bag counts. An in-bag case
# adds +0 where R's mask would add +0 or -0, which leaves every sum as it is.
add_out_of_bag <- function(d, p, bag, sum, n, threads = 1L) {
  sizes <- as.integer(if (d$kind == "single") d$n_cases else d$set_size)
  add_by_tree(p, sum, n, function(n)
    count_out_of_bag(n, bag, sizes, threads),
    threads)
}

# The sums in the form grow_share returns them, with each tree's importance
# table kept.
# 'parts' (see take_joined_trees()) holds the trees where acc does not.
finish_tree_sums <- function(acc, d, threads = 1L, parts = NULL) {
  # the stored trees straight in the form the fit keeps (pack_trees())
  trees <- if (!is.null(acc$store))
             store_trees(acc$store, acc$ntree, threads,
                         packed = !identical(getOption("talvo.stored_trees"), "grown"))
           else if (is.null(parts)) bind_trees(acc$trees, kind_of(d)$point_dim, threads)
           else take_joined_trees(parts, kind_of(d)$point_dim, threads)
  list(ntree = acc$ntree, tree_size = unlist(acc$tree_size, use.names = FALSE),
       imp_sum = acc$imp_sum, oob_sum = acc$oob_sum, oob_n = acc$oob_n,
       class_oob = acc$class_oob, class_oob_terms = acc$class_oob_terms,
       brier_inc = acc$brier_inc,
       brier_trees = if (!is.null(acc$brier_inc)) unlist(acc$brier_trees, use.names = FALSE),
       trees = trees,
       inbag = bind_last(acc$inbag, threads),
       perm_inc = acc$perm_inc, perm_used = acc$perm_used,
       perm_trees = if (!is.null(acc$perm_inc)) unlist(acc$perm_trees, use.names = FALSE),
       tree_gain = do.call(cbind, acc$gain), oob_terms = acc$oob_terms)
}

# bind_trees() of the trees parts$trees, which are released from parts as
# they are joined, field after field.
take_joined_trees <- function(parts, point_dim, threads = 1L) {
  parts$trees <- Filter(Negate(is.null), parts$trees)
  if (length(parts$trees) < 2L) return(bind_trees(parts$trees, point_dim, threads))
  m <- max(vapply(parts$trees, function(t) t$m, 1L))
  out <- list(m = m)
  for (f in fields_of(parts$trees[[1L]])) {
    out[[f]] <- join_parts(lapply(parts$trees, `[[`, f), m, node_dim(f, point_dim), threads)
    for (i in seq_along(parts$trees)) parts$trees[[i]][f] <- list(NULL)
  }
  out
}

# Growing a forest: grow_forest() chooses the per-tree streams (grow_per_tree.R),
# worker processes (parallel.R) or one share of trees on R's own stream,
# grown here in chunks, the permutation importance computed afterwards.

# Out-of-bag sums of one chunk grown on R's stream: each tree's predictions
# where a case is out of bag (0 elsewhere) added to the running sums 'sum',
# and its out-of-bag flags to the running counts 'n'.
oob_sums <- function(d, chunk, sum = 0, n = 0L, threads = 1L) {
  k <- kind_of(d)
  p <- k$predict(chunk$trees, k$training_x(d), d$n_cases, d$n_vars, d$n_sets,
                 d$cat_count)
  oob <- k$oob_mask(d, chunk$inbag)
  add_by_tree(p * oob, sum, n, function(n)
    sum_in_tree_order(n, oob, threads),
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
    sum <- sum_in_tree_order(sum, p, threads)
    n <- add_counts(n)
  }
  if (length(d) == 3L) { dim(sum) <- d[1:2]; dim(n) <- d[1:2] }
  list(sum = sum, n = n)
}

perm_sums <- function(d, trees, inbag, inc, used) kind_of(d)$perm(d, trees, inbag, inc, used)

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
      ch <- grow_chunk(d, s, n, imp)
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
  }, interrupt = function(e) if (isTRUE(s$pass_interrupts)) pass_interrupt(e)
                             else interrupted <<- TRUE)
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
      if (isTRUE(s$pass_interrupts)) pass_interrupt(e)
      res$perm_interrupted <<- TRUE
      warning("interrupted: the permutation importance was not computed.", call. = FALSE)
    })
  }
  if (!s$keep.forest) res$trees <- NULL
  if (!s$keep.inbag) res$inbag <- NULL
  res
}

# With a seed the forest is grown from it and the caller's random state is
# left as it was; without one, from (and advancing) the current state.
grow_forest <- function(d, s) {
  parallel_run <- !is.null(s$cluster) || s$cores > 1L
  if (!is.null(s$clusters)) {
    r <- grow_clustered(d, s)
  } else if (s$rng == "per-tree") {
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
  if (is.null(r$streams)) r$streams <- sequential_stream_runs(s, r$ntree, parallel_run)
  finish_forest(d, s, r)
}

# Which random streams a forest's trees came from, so that combine() can
# tell parts of one forest from copies: one row per run of consecutive
# trees, the origin of their streams ("seed 1" for the stream per tree of
# seed 1) and the first and last tree's index in it.
stream_runs <- function(origin, first, n) {
  data.frame(origin = origin, first = as.integer(first),
             last = as.integer(first + n - 1L), stringsAsFactors = FALSE)
}

# The same for a forest grown from one stream: its seed when given (and the
# number of workers, which each had a stream of their own); without a seed,
# the state the fit left behind, which no other fit leaves.
sequential_stream_runs <- function(s, ntree, parallel_run) {
  origin <- if (!is.null(s$seed)) {
    paste("the sequential stream of seed", s$seed,
          if (parallel_run) paste("on", if (is.null(s$cluster)) s$cores else length(s$cluster),
                                  "workers"))
  } else if (!parallel_run && exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    paste("the sequential stream ending in state",
          paste(format(data_checksum(as.double(get(".Random.seed", envir = globalenv()))),
                       digits = 17), collapse = "/"))
  } else NA_character_
  stream_runs(origin, 1L, ntree)
}

# The settings of a fit: every argument that shapes the growth checked once
# and turned into the list 's' that the growers read.

grow_settings <- function(d, ntree, mtry, nodesize, maxnodes, replace,
                          importance, keep.forest, keep.inbag, chunk.size,
                          progress, cores, cluster, seed, sampsize = NULL,
                          threads = NULL, rng = "per-tree", future = FALSE,
                          first.tree = 1L, missing.side = NULL) {
  ntree <- check_count(ntree, "ntree")
  if (is.null(mtry)) mtry <- default_mtry(d)
  mtry <- check_count(mtry, "mtry", 1L, d$n_vars, "the number of variables")
  if (is.null(nodesize)) nodesize <- default_nodesize(d)
  nodesize <- check_count(nodesize, "nodesize")
  replace <- check_flag(replace, "replace")
  importance <- check_flag(importance, "importance")
  keep.forest <- check_flag(keep.forest, "keep.forest")
  keep.inbag <- check_flag(keep.inbag, "keep.inbag")
  progress <- check_progress(progress)
  strata <- class_strata_sizes(d, sampsize, replace)
  size <- if (is.null(strata)) kind_of(d)$sample_size(d, sampsize, replace)
          else if (d$kind == "single") sum(strata)
          else stats::setNames(as.integer(colSums(strata)), d$sets)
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
  if (class_count(d) && rng != "per-tree")
    talvo_stop("'rng': classification forests are grown with a stream per tree ",
               "(rng = \"per-tree\").")
  cores <- usable_cores(check_count(cores, "cores"))
  future <- check_future(future, cores, cluster)
  if (future && rng != "per-tree")
    talvo_stop("'future' = TRUE grows the trees on the future plan's workers with a ",
               "stream per tree: give rng = \"per-tree\" (the default).")
  first.tree <- check_count(first.tree, "first.tree")
  if (first.tree > 1L && rng != "per-tree")
    talvo_stop("'first.tree' names a tree's stream, and with rng = \"sequential\" ",
               "the trees share one stream: give rng = \"per-tree\" (the default).")
  if (first.tree > .Machine$integer.max - ntree + 1)
    talvo_stop("'first.tree' + 'ntree' - 1 must be at most ", .Machine$integer.max, ".")
  # without an argument or option, a worker of the future plan chooses its own
  threads_auto <- is.null(threads)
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
            threads = threads, rng = rng, chunk_auto = chunk_auto, strata = strata,
            chunk_cap = chunk_cap, future = future, first_tree = first.tree,
            threads_auto = threads_auto,
            missing_side = check_missing_side(missing.side, d))
  check_fit_size(d, s)
  s
}

# Where a cut sends the cases missing its variable: "larger" (with the
# larger part of the observed cases) or "score" (the side that scores
# better); by default "larger" for a numeric response and "score" for
# classes. NULL where the fit grows through no missing value (none in its
# data, or a na.action that keeps none).
check_missing_side <- function(missing.side, d) {
  if (!is.null(missing.side) &&
      (!is.character(missing.side) || length(missing.side) != 1L ||
       !missing.side %in% c("larger", "score")))
    talvo_stop("'missing.side' must be \"larger\" or \"score\".")
  if (!isTRUE(d$grows_missing) || !any(d$na_columns)) return(NULL)
  if (is.null(missing.side)) return(if (class_count(d)) "score" else "larger")
  missing.side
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
    twice <- unique(names(sampsize)[duplicated(names(sampsize))])
    if (length(twice))
      talvo_stop("'sampsize' names data set(s) ", quote_names(twice), " more than once.")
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

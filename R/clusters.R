# Clustered cases: repeated measures of one animal, patients of one clinic.
# A forest grown with clusters draws whole clusters within each data set:
# every case of a drawn cluster enters the tree's sample as often as its
# cluster was drawn, and a case is out of bag only when its cluster is.
#
# The native growers draw a fixed number of sample positions per tree,
# whereas a cluster sample's size varies from tree to tree. So every tree of
# a clustered forest is grown on its own sample: the cases of the drawn
# clusters, one sample position per draw, as a one-tree forest that draws
# every position exactly once. Its out-of-bag figures and permutation
# importance come from the cluster in-bag counts through the same walks as
# any forest's. Tree t draws its clusters from the first substream of its
# stream S_t, grows from S_t and shuffles its permutation importance from
# the second substream (a class tree: from S_t where its growth ended, as
# the stream growers do), so the forest depends on the seed alone.

# The 'clusters' of the default method: NULL, or one vector per data set
# (named by the data sets or in their order) with one value per case given,
# as factors without missing values, for the cases kept: 'dropped' holds
# per data set the positions of the rows na.action dropped.
check_clusters <- function(clusters, sets, set_size, dropped = NULL) {
  if (is.null(clusters)) return(NULL)
  if (!is.list(clusters) || is.data.frame(clusters)) {
    if (length(sets) == 1L && is.atomic(clusters)) clusters <- list(clusters)
    else talvo_stop("'clusters' must be a list with one vector of cluster labels per data set.")
  }
  if (!is.null(names(clusters)) && all(nzchar(names(clusters)))) {
    twice <- unique(names(clusters)[duplicated(names(clusters))])
    if (length(twice))
      talvo_stop("'clusters' names data set(s) ", quote_names(twice), " more than once.")
    unknown <- setdiff(names(clusters), sets)
    if (length(unknown))
      talvo_stop("'clusters' names unknown data set(s) ", quote_names(unknown), ".")
    missing <- setdiff(sets, names(clusters))
    if (length(missing))
      talvo_stop("'clusters' has no labels for data set(s) ", quote_names(missing), ".")
    clusters <- clusters[sets]
  } else if (length(clusters) != length(sets)) {
    talvo_stop("'clusters' has ", length(clusters), " vectors for ", length(sets),
               " data sets.")
  }
  out <- lapply(seq_along(sets), function(s) {
    f <- clusters[[s]]
    gone <- as.integer(dropped[[s]])
    given <- set_size[s] + length(gone)
    if (!is.atomic(f) || length(f) != given)
      talvo_stop("'clusters' for ", set_label(sets[s]), " must have one label per case (",
                 given, "), not ", length(f), ".")
    if (length(gone)) f <- f[-gone]
    if (anyNA(f))
      talvo_stop("'clusters' for ", set_label(sets[s]), " has missing labels (case ",
                 which(is.na(f))[1L], ").")
    if (is.factor(f)) droplevels(f) else factor(f)
  })
  names(out) <- sets
  out
}

# The cluster column of a formula method's data: a column name, a one-sided
# formula naming one column, or a vector with one value per row. Returns the
# values and the column's name (NULL for a vector).
cluster_column <- function(clusters, data) {
  if (inherits(clusters, "formula")) {
    if (length(clusters) != 2L || length(all.vars(clusters)) != 1L)
      talvo_stop("'clusters' must be a one-sided formula naming one column, such as ~ id.")
    clusters <- all.vars(clusters)
  }
  if (is.character(clusters) && length(clusters) == 1L) {
    if (!clusters %in% names(data))
      talvo_stop("'clusters': 'data' has no column '", clusters, "'.")
    check_unique_columns(data, clusters)
    return(list(values = data[[clusters]], name = clusters))
  }
  if (length(clusters) != nrow(data))
    talvo_stop("'clusters' must be a column name, a formula such as ~ id, or have one ",
               "value per row of 'data' (", nrow(data), "), not ", length(clusters), ".")
  list(values = clusters, name = NULL)
}

# The settings of a clustered forest: s$clusters holds, per data set, the
# cases (1-based) of every cluster, and s$sampsize the clusters drawn per
# tree, from 'sampsize' as the user gives it (counted in clusters).
cluster_settings <- function(s, d, clusters, sampsize = NULL) {
  if (is.null(clusters)) return(s)
  if (!identical(s$rng, "per-tree"))
    talvo_stop("'clusters' needs rng = \"per-tree\": every tree draws its clusters from ",
               "its own stream.")
  if (identical(d$method, "grouped"))
    talvo_stop("'clusters' is not available with 'groups' (the grouped joint forest): ",
               "grow it without one of the two.")
  per_class <- length(d$class_levels) && !is.null(sampsize) &&
    (is.list(sampsize) || !is.null(names(sampsize)) && !all(names(sampsize) %in% d$sets))
  if (per_class)
    talvo_stop("a per-class 'sampsize' is not available with 'clusters': clusters are ",
               "drawn whole, so give 'sampsize' as numbers of clusters.")
  members <- lapply(clusters, function(f) unname(split(seq_along(f), f)))
  s$clusters <- members
  s$sampsize <- cluster_sample_size(sampsize, lengths(members), s$replace, d$sets)
  s
}

# Clusters drawn per tree and data set: all of them with replacement, 63.2 %
# (rounded up) without; a fraction of them; or whole numbers of clusters.
cluster_sample_size <- function(sampsize, m, replace, sets) {
  if (is.null(sampsize))
    return(stats::setNames(as.integer(if (replace) m else ceiling(0.632 * m)), sets))
  if (!is.numeric(sampsize) || !length(sampsize) || anyNA(sampsize))
    talvo_stop("'sampsize' must be a fraction between 0 and 1 or whole numbers of clusters.")
  if (length(sampsize) == 1L && sampsize > 0 && sampsize < 1)
    return(stats::setNames(as.integer(pmax(1, ceiling(sampsize * m))), sets))
  if (length(sampsize) == 1L) sampsize <- rep(sampsize, length(m))
  if (!is.null(names(sampsize)) && all(nzchar(names(sampsize))) &&
      all(sets %in% names(sampsize)))
    sampsize <- sampsize[sets]
  if (length(sampsize) != length(m))
    talvo_stop("'sampsize' has ", length(sampsize), " sizes for ", length(m), " data sets.")
  bad <- which(sampsize != round(sampsize) | sampsize < 1 | sampsize > m)
  if (length(bad))
    talvo_stop("'sampsize' for ", set_label(sets[bad[1L]]), " must be a whole number of ",
               "clusters from 1 to ", m[bad[1L]], " (its number of clusters), not ",
               format(sampsize[[bad[1L]]]), ".")
  stats::setNames(as.integer(sampsize), sets)
}

# The substream k of a tree's L'Ecuyer state.
tree_substream <- function(stream, k) {
  for (i in seq_len(k)) stream <- parallel::nextRNGSubStream(stream)
  stream
}

# Evaluates expr with R's generator at the L'Ecuyer state 'state'; the
# caller's kind and state are left as they were.
with_stream <- function(state, expr) with_lecuyer({
  assign(".Random.seed", as.integer(state), envir = globalenv())
  force(expr)
})

# One tree's cluster sample: per data set the drawn clusters (sample.int on
# the tree's first substream, data set after data set) and the cases they
# bring, every cluster's cases in case order, and the in-bag counts
# (cases by data sets).
draw_clusters <- function(members, size, replace, n_cases, stream) {
  picked <- with_stream(tree_substream(stream, 1L), lapply(seq_along(members), function(s)
    sample.int(length(members[[s]]), size[[s]], replace = replace)))
  counts <- matrix(0L, n_cases, length(members))
  cases <- vector("list", length(members))
  for (s in seq_along(members)) {
    cases[[s]] <- unlist(members[[s]][picked[[s]]], use.names = FALSE)
    tab <- tabulate(cases[[s]], n_cases)
    counts[, s] <- tab
  }
  list(cases = cases, counts = counts)
}

# The data of a forest cut to one tree's sample: every data set's drawn
# cases, one row per draw.
sample_data <- function(d, cases) {
  size <- lengths(cases)
  if (d$kind == "single") {
    d$x <- d$x[, cases[[1L]], drop = FALSE]
    d$y <- d$y[cases[[1L]]]
    d$set_size <- d$n_cases <- as.integer(size)
    return(d)
  }
  nc <- max(size)
  x <- array(0, c(d$n_vars, d$n_sets, nc))
  y <- matrix(0, d$n_sets, nc)
  for (s in seq_len(d$n_sets)) {
    at <- seq_len(size[s])
    x[, s, at] <- d$x[, s, cases[[s]], drop = FALSE]
    y[s, at] <- d$y[s, cases[[s]]]
  }
  d$x <- d$xj <- x
  d$y <- y
  d$set_size <- as.integer(size)
  d$n_cases <- nc
  d
}

# Grows the clustered forest tree by tree; the sums in the form that
# grow_per_tree() returns them.
grow_clustered <- function(d, s) {
  seed <- s$seed
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  first <- if (is.null(s$first_tree)) 1L else s$first_tree
  streams <- tree_streams(seed, s$ntree, first)
  k <- kind_of(d)
  acc <- new_tree_sums(d, s)
  report <- progress_reporter(s$progress)
  report("Growing trees", 0L, s$ntree)
  if (isTRUE(s$future)) {
    s_job <- s
    s_job["progress"] <- list(NULL)
    grown <- grow_on_futures(d, s_job, streams, acc,
                             function(done) report("Growing trees", done, s$ntree),
                             runner = "grow_clustered_share")
    acc <- grown$acc
    if (grown$interrupted) warn_interrupted(acc$ntree, s$ntree, s$importance)
  } else {
    for (t in seq_len(s$ntree)) {
      acc <- add_chunk(acc, clustered_tree(d, s, k, streams[, t, drop = FALSE]), d, s$threads)
      report("Growing trees", t, s$ntree)
    }
  }
  r <- finish_tree_sums(acc, d, s$threads)
  r$streams <- stream_runs(paste("seed", seed), first, r$ntree)
  r
}

# On a worker of the future plan: the clustered trees whose streams are the
# columns of 'part', tree after tree.
grow_clustered_share <- function(part, shared) {
  s <- shared$s
  if (isTRUE(s$threads_auto)) s$threads <- worker_threads()
  k <- kind_of(shared$d)
  lapply(seq_len(ncol(part)), function(t) {
    r <- clustered_tree(shared$d, s, k, part[, t, drop = FALSE])
    report_block_done(1L)
    pack_chunk(shared$d, r)
  })
}

# One tree of a clustered forest, as one chunk of stream_chunk() gives it.
clustered_tree <- function(d, s, k, stream) {
  draw <- draw_clusters(s$clusters, s$sampsize, s$replace, d$n_cases, stream[, 1L])
  dt <- sample_data(d, draw$cases)
  st <- s
  st$ntree <- 1L
  st$replace <- FALSE
  st$sampsize <- dt$set_size
  st$importance <- FALSE
  capacity <- 2 * sum(dt$set_size) + 1
  if (!is.null(s$maxnodes)) capacity <- min(capacity, 2 * s$maxnodes - 1)
  grown <- grow_streams(dt, st, stream, as.integer(capacity))
  bag <- if (d$kind == "single") draw$counts
         else array(draw$counts, c(d$n_cases, d$n_sets, 1L))
  if (class_count(d) > 0L) {
    # the leaves' class counts from the cluster sample's in-bag cases, and
    # the permutation from the tree's stream after its growth, as for any
    # class tree
    grown$trees$class_count <- class_leaf_counts(d, grown$trees, bag, s$threads)
    perm <- if (s$importance) class_permutation(d, grown$trees, bag, grown$streams, s)
    return(list(n = 1L, tree_size = grown$tree_size, gain = grown$gain, oob_p = NULL,
                bag = bag, perm = perm, trees = grown$trees,
                inbag = if (s$keep.inbag) bag))
  }
  p <- k$predict(grown$trees, k$training_x(d), d$n_cases, d$n_vars, d$n_sets, d$cat_count,
                 s$threads)
  oob <- p * k$oob_mask(d, bag)
  perm <- NULL
  if (s$importance) {
    n_imp <- d$n_vars * d$n_sets
    pr <- with_stream(tree_substream(stream[, 1L], 2L),
                      k$perm(d, grown$trees, bag, double(n_imp), integer(d$n_sets)))
    perm <- list(inc = matrix(pr$inc, n_imp), used = matrix(pr$used, d$n_sets),
                 own = matrix(pr$per_tree, n_imp))
  }
  list(n = 1L, tree_size = grown$tree_size, gain = grown$gain, oob_p = oob, bag = bag,
       perm = perm, trees = if (s$keep.forest) grown$trees,
       inbag = if (s$keep.inbag) bag)
}

# Subsample of whole clusters for importance_ci(): 'b' clusters of every
# data set (without replacement), as sorted case numbers; without clusters,
# b cases.
subsample_cases <- function(n, b, clusters = NULL) {
  if (is.null(clusters)) return(sort(sample.int(n, b)))
  members <- split(seq_along(clusters), clusters)
  sort(unlist(members[sample.int(length(members), b)], use.names = FALSE))
}

# The units that importance_ci() subsamples in every data set: clusters
# when the forest has them, else cases.
subsample_units <- function(fit, n) {
  if (is.null(fit$clusters)) return(n)
  m <- vapply(fit$clusters, nlevels, 1L)
  if (!identical(unname(lengths(fit$clusters)), unname(as.integer(n))))
    talvo_stop("'data' does not have the cases the forest's clusters were given for.")
  m
}

# A permutation of n cases for importance_test(): any order without
# clusters; with them, clusters of equal size exchange their cases as
# blocks and within every cluster the order is shuffled, so that each
# cluster keeps values that belonged together while their link to the other
# columns, within and between clusters, is broken.
permute_order <- function(n, clusters = NULL) {
  if (is.null(clusters)) return(sample.int(n))
  members <- split(seq_len(n), clusters)
  size <- lengths(members)
  out <- seq_len(n)
  for (m in unique(size)) {
    group <- members[size == m]
    to <- group[sample.int(length(group))]
    for (i in seq_along(group)) out[to[[i]]] <- group[[i]][sample.int(m)]
  }
  out
}

# A permuted response (see permute_order); sample(y) without clusters.
permute_response <- function(y, clusters = NULL) y[permute_order(length(y), clusters)]

# The clusters of a subsample of cases (rows of every data set), or NULL.
subsample_clusters <- function(fit, rows) {
  if (is.null(fit$clusters)) return(NULL)
  Map(function(f, r) droplevels(f[r]), fit$clusters, rows)
}

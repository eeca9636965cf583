# Growing on worker processes: forked workers or the nodes of a cluster,
# for the per-tree streams (a round of chunks at a time) and for the
# sequential stream (one share of the trees per worker on its own stream).

run_stream_chunk <- function(job) {
  stream_chunk(job$d, job$s, job$streams, job$guess)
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
       class_oob = add_class_sums(lapply(shares, `[[`, "class_oob")),
       trees = bind_trees(lapply(shares, `[[`, "trees"), k$point_dim),
       inbag = bind_last(lapply(shares, `[[`, "inbag")),
       perm_inc = if (perm) Reduce(`+`, lapply(shares, `[[`, "perm_inc")),
       perm_used = if (perm) Reduce(`+`, lapply(shares, `[[`, "perm_used")),
       tree_gain = if (all(vapply(shares, function(r) !is.null(r$tree_gain), TRUE)))
         do.call(cbind, lapply(shares, `[[`, "tree_gain")),
       perm_trees = if (perm) join_tree_tables(shares, "perm_trees"),
       brier_inc = if (perm && all(vapply(shares, function(r) !is.null(r$brier_inc), TRUE)))
         Reduce(`+`, lapply(shares, `[[`, "brier_inc")),
       brier_trees = if (perm) join_tree_tables(shares, "brier_trees"))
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

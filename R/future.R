# Growing on the workers of the user's future plan. The package never chooses
# a plan: with future = TRUE the work goes wherever future::plan() sends it
# (local R sessions, hosts of a socket cluster, jobs of a batch scheduler
# through future.batchtools, ...). The work is cut into one share per worker,
# so that the data travel to each worker once; a worker runs the blocks of
# its share one after another and tells this session after each block, so
# that progress is reported as blocks come back. Every figure is the one of
# threads = 1: each tree draws from its own stream, each replicate sets its
# own seeds, and this session adds the trees' contributions in tree order.

#' Growing beyond one machine: the future framework and forests in parts
#'
#' Talvo sends its work to whatever the \pkg{future} framework's plan says,
#' when asked with \code{future = TRUE} (or \code{options(talvo.future =
#' TRUE)}): the trees of \code{\link{joint_forest}()} and
#' \code{\link{single_forest}()}, and the subsample or permutation forests of
#' \code{\link{importance_ci}()} and \code{\link{importance_test}()}. The
#' package never chooses a plan; the user does, once, with
#' \code{future::plan()}. \pkg{future} is needed only then: without it Talvo
#' works with base R alone.
#'
#' The work is cut into one contiguous share per worker
#' (\code{future::nbrOfWorkers()}), so the data travel to each worker once.
#' A worker grows its share in blocks and reports each block as it is done,
#' so \code{progress} shows blocks as they come back. Every tree draws from
#' its own random stream and the session adds the trees' contributions in
#' tree order, so every figure is the one of \code{threads = 1}, bit for
#' bit, for every plan and number of workers. Each worker uses the threads
#' the framework gives it (\code{parallelly::availableCores()} there: one
#' in each R session of a multisession plan, the cores of the job under a
#' scheduler) unless \code{threads} says otherwise.
#'
#' On one machine: \code{future::plan("multisession", workers = 4)}. On
#' hosts reachable by SSH: \code{future::plan("cluster", workers =
#' c("node1", "node1", "node2"))}, or a cluster of the \pkg{parallel}
#' package, \code{future::plan("cluster", workers = cl)} (the older
#' \code{cluster = cl} argument of the fitting functions does the same).
#'
#' On a Slurm cluster, with \pkg{future.batchtools} and a batchtools
#' template for Slurm (\code{batchtools.slurm.tmpl}, in the working
#' directory or in \file{~/.config/batchtools/}, with the resources the
#' template asks for; in batchtools' simple Slurm template \code{memory} is
#' in megabytes per CPU and \code{walltime} in seconds):
#' \preformatted{
#' library(Talvo)
#' future::plan(future.batchtools::batchtools_slurm, workers = 20,
#'              resources = list(ncpus = 8, memory = 2048, walltime = 3600))
#' fit <- joint_forest(y ~ ., data = cohort, by = "site", ntree = 500,
#'                     importance = TRUE, seed = 1, future = TRUE)
#' ci <- importance_ci(fit, cohort, B = 100, seed = 2, future = TRUE)
#' }
#' Each share is then one Slurm job of 8 cores; the session waits, reports
#' the blocks as they finish and assembles the forest. The same lines with
#' \code{batchtools_sge}, \code{batchtools_lsf}, \code{batchtools_torque} or
#' \code{batchtools_openlava} serve other schedulers, and with
#' \code{batchtools_local} they run the jobs on the machine itself, which
#' is how the package's tests check this path.
#'
#' An interrupt (Ctrl-C) of a fit returns the forest of the leading shares
#' already back, with a warning, and cancels the others; a worker that fails stops
#' the call with the error it reported.
#'
#' A forest can also be grown in parts by hand, for instance one part per
#' job of an array: every part gets the same \code{seed} and its own range
#' of trees through \code{first.tree}, and \code{c()} joins the parts, in
#' any order, into the forest of one fit with all the trees (see
#' \code{\link{combine}}). \code{c()} refuses parts whose ranges overlap.
#'
#' @name talvo_future
#' @aliases talvo.future
#' @seealso \code{\link{joint_forest}}, \code{\link{importance_ci}}, \code{\link{combine}}.
#' @examples
#' aq <- na.omit(airquality)
#' if (requireNamespace("future", quietly = TRUE)) {
#'   # the plan is the user's choice; here the session itself
#'   old <- future::plan("sequential")
#'   fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                       ntree = 40, seed = 1, future = TRUE, progress = FALSE)
#'   one <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                       ntree = 40, seed = 1, threads = 1, progress = FALSE)
#'   identical(fit$forest, one$forest)
#'   future::plan(old)
#' }
NULL

# The 'future' argument: TRUE or FALSE, checked against 'cores' and
# 'cluster', which choose other workers.
check_future <- function(future, cores = 1L, cluster = NULL) {
  if (!is.logical(future) || length(future) != 1L || is.na(future))
    talvo_stop("'future' must be TRUE or FALSE.")
  if (!future) return(FALSE)
  if (!requireNamespace("future", quietly = TRUE))
    talvo_stop("'future' = TRUE needs the future package: install.packages(\"future\"), ",
               "then choose where the work goes, e.g. future::plan(\"multisession\").")
  if (!is.null(cluster) || (is.numeric(cores) && length(cores) == 1L && isTRUE(cores > 1)))
    talvo_stop("'future' = TRUE sends the work to the workers of future::plan(); ",
               "give either it or 'cores'/'cluster', not both.")
  TRUE
}

# Contiguous shares of 1..n, one per worker of the current plan (at most n,
# of sizes that differ by at most one).
future_shares <- function(n) {
  w <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  w <- if (is.finite(w) && w >= 1) min(as.integer(w), n) else n
  split(seq_len(n), ceiling(seq_len(n) * w / n))
}

# Threads of a worker when the caller gave none: what the future framework
# says the worker may use (one per local R session of a multisession plan,
# the cores of a batch job, ...), else the cores the process may use.
worker_threads <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE))
    tryCatch(as.integer(parallelly::availableCores()), error = function(e) NA_integer_)
  else NA_integer_
  if (length(n) != 1L || is.na(n) || n < 1L) default_threads() else n
}

# On a worker: tells the session that 'units' more trees (or replicates) are
# done. The future framework relays conditions of this class as they occur.
report_block_done <- function(units) {
  signalCondition(structure(class = c("talvo_block_done", "immediateCondition", "condition"),
                            list(message = "", call = NULL, units = units)))
  invisible(NULL)
}

# The function a future evaluates: on the worker, it loads this package from
# where the session loaded it (or from the worker's own libraries) and runs
# the share. It is given the global environment so that sending it does not
# need the package on the worker beforehand.
future_share_function <- function() {
  f <- function(runner, part, shared, lib, paths) {
    .libPaths(unique(c(paths[dir.exists(paths)], .libPaths())))
    ns <- loadNamespace("Talvo", lib.loc = c(lib[dir.exists(lib)], .libPaths()))
    get(runner, envir = ns)(part, shared)
  }
  environment(f) <- globalenv()
  f
}

# Runs runner(parts[[i]], shared) for every share i as a future of the
# current plan ('runner' is the name of a function of this package) and
# returns their values in order. 'on_block(units)' is called in this session
# as workers report blocks done. A failed worker stops with an error that
# says what it reported. On an interrupt, the futures not yet resolved are
# cancelled; with 'partial', the values of the leading shares that had
# finished are returned, with attribute "interrupted" TRUE, and without it
# the interrupt stops the call with an error.
run_futures <- function(runner, parts, shared, on_block = function(units) NULL,
                        partial = FALSE) {
  share <- future_share_function()
  lib <- talvo_library()
  paths <- .libPaths()
  fs <- vector("list", length(parts))
  interrupted <- FALSE
  # the progress handler inside the interrupt's: an interrupt that arrives
  # while a progress message is written is caught too
  tryCatch(withCallingHandlers({
    for (i in seq_along(parts)) {
      part <- parts[[i]]
      fs[[i]] <- withCallingHandlers(future::future(
        share(runner, part, shared, lib, paths),
        globals = list(share = share, runner = runner, part = part, shared = shared,
                       lib = lib, paths = paths),
        packages = NULL, seed = NULL,
        label = sprintf("Talvo share %d of %d", i, length(parts))),
      # a worker whose share an interrupt cancelled reports the cancellation
      # when it takes the next future; that was the user's wish
      warning = function(w) if (grepl("FutureCanceledError.*Talvo share", conditionMessage(w)))
        invokeRestart("muffleWarning"))
    }
    while (!all(vapply(fs, future::resolved, TRUE))) Sys.sleep(0.02)
  }, talvo_block_done = function(cond) on_block(cond$units)),
  interrupt = function(e) interrupted <<- TRUE)
  if (interrupted) {
    made <- !vapply(fs, is.null, TRUE)
    done <- made
    done[made] <- vapply(fs[made], future::resolved, TRUE)
    # an interrupt that came when every share was back cut nothing short
    interrupted <- !all(done)
  }
  if (interrupted) {
    cancel_futures(fs[made & !done])
    if (!partial) talvo_stop("interrupted: the work sent to the future plan's workers was cancelled.")
    fs <- fs[seq_len(which(!done)[1L] - 1L)]
  }
  values <- vector("list", length(fs))
  for (i in seq_along(fs)) {
    values[[i]] <- tryCatch(future::value(fs[[i]]), error = function(e) {
      cancel_futures(fs[-seq_len(i)])
      talvo_stop("a worker of the future plan failed (share ", i, " of ", length(parts),
                 "): ", conditionMessage(e))
    })
  }
  if (interrupted) attr(values, "interrupted") <- TRUE
  values
}

cancel_futures <- function(fs) {
  ns <- asNamespace("future")
  if (!length(fs) || !exists("cancel", envir = ns, inherits = FALSE)) return(invisible())
  cancel <- get("cancel", envir = ns)
  # the framework warns of every future it cancels: here that is asked for
  for (f in fs) try(suppressWarnings(cancel(f)), silent = TRUE)
  invisible()
}

# The trees of a per-tree forest on the plan's workers: one contiguous share
# of the trees per worker, each worker growing its share in chunks as one
# process would and returning every chunk's contributions, which are added
# here in tree order. Returns the sums and whether an interrupt cut it short
# (then only the leading shares that had finished are in the sums). 'runner'
# names what a worker runs: grow_tree_share, or grow_clustered_share for a
# forest that draws whole clusters.
grow_on_futures <- function(d, s, streams, acc, on_done, runner = "grow_tree_share") {
  shares <- future_shares(ncol(streams))
  parts <- lapply(shares, function(idx) streams[, idx, drop = FALSE])
  done <- 0L
  res <- run_futures(runner, parts,
                     list(d = d, s = s, guess = first_node_guess(d, s)),
                     function(units) { done <<- done + units; on_done(done) },
                     partial = TRUE)
  for (chunks in res) for (r in chunks) acc <- add_chunk(acc, unpack_chunk(d, r), d, s$threads)
  list(acc = acc, interrupted = isTRUE(attr(res, "interrupted")))
}

# A chunk's contributions made smaller for the way back from a worker: the
# out-of-bag predictions only where cases were out of bag (the growers leave
# zeros elsewhere), the in-bag counts as bytes where they fit, and the kept
# in-bag counts not twice. unpack_chunk() gives back the very vectors.
pack_chunk <- function(d, r) {
  bag <- r$bag
  if (!is.integer(bag) || !length(bag)) return(r)
  if (is.double(r$oob_p) && length(r$oob_p) == length(bag)) {
    r$oob_p <- list(values = r$oob_p[kind_of(d)$oob_mask(d, bag)],
                    attributes = attributes(r$oob_p))
    r$packed <- "oob_p"
  }
  if (identical(r$inbag, bag)) {
    r$inbag <- NULL
    r$packed <- c(r$packed, "inbag")
  }
  if (!anyNA(bag) && min(bag) >= 0L && max(bag) < 256L) {
    r$bag <- as.raw(bag)
    attributes(r$bag) <- attributes(bag)
    r$packed <- c(r$packed, "bag")
  }
  r
}

unpack_chunk <- function(d, r) {
  if (is.null(r$packed)) return(r)
  if ("bag" %in% r$packed) {
    bag <- as.integer(r$bag)
    attributes(bag) <- attributes(r$bag)
    r$bag <- bag
  }
  if ("inbag" %in% r$packed) r$inbag <- r$bag
  if ("oob_p" %in% r$packed) {
    p <- double(prod(r$oob_p$attributes$dim))
    attributes(p) <- r$oob_p$attributes
    p[kind_of(d)$oob_mask(d, r$bag)] <- r$oob_p$values
    r$oob_p <- p
  }
  r$packed <- NULL
  r
}

# On a worker: the trees whose streams are the columns of 'part', in chunks
# of s$chunk.size trees (by default about ten chunks of whole rounds of the
# worker's threads), each chunk's contributions as stream_chunk gives them.
grow_tree_share <- function(part, shared) {
  s <- shared$s
  if (isTRUE(s$threads_auto)) s$threads <- worker_threads()
  n <- ncol(part)
  size <- s$chunk.size
  if (isTRUE(s$chunk_auto))
    size <- min(s$chunk_cap, s$threads * max(1L, ceiling(n / (10 * s$threads))))
  guess <- shared$guess
  lapply(seq(1L, n, by = size), function(a) {
    r <- stream_chunk(shared$d, s, part[, a:min(n, a + size - 1L), drop = FALSE], guess)
    guess <<- next_node_guess(s, guess, r$tree_size)
    report_block_done(r$n)
    pack_chunk(shared$d, r)
  })
}

# Replicates f(1), ..., f(n) of importance_ci() or importance_test() on the
# plan's workers, in order: 'fun' names the function of this package that
# computes replicate k from k and 'shared'.
replicates_on_futures <- function(n, fun, shared, report = NULL, label = "Growing forests") {
  if (is.null(report)) report <- progress_reporter(NULL)
  report(label, 0L, n)
  done <- 0L
  shared$fun <- fun
  # the replicates draw their subsamples and permutations from R's generator,
  # of the kind this session uses
  shared$rng_kind <- RNGkind()
  res <- run_futures("replicate_share", future_shares(n), shared,
                     function(units) { done <<- done + units; report(label, done, n) })
  unlist(res, recursive = FALSE, use.names = FALSE)
}

# On a worker: the replicates 'part', one after another.
replicate_share <- function(part, shared) {
  if (is.null(shared$threads)) shared$threads <- worker_threads()
  restore <- saved_random_state()
  on.exit(restore())
  do.call(RNGkind, as.list(shared$rng_kind))
  f <- get(shared$fun, mode = "function")
  lapply(part, function(k) {
    r <- f(k, shared)
    report_block_done(1L)
    r
  })
}

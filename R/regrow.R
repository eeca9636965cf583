# Growing a fitted forest again on other data: the training data sets
# recovered from what the user passes as 'data', and forests grown on them
# with the fit's settings. importance_ci(), importance_test() and
# partial_dependence() build on these.

# The training data of 'fit' as data sets in the fit's order:
# list(x = list of predictor frames, y = list of responses), one element per
# data set (one for a single-data-set forest). 'data' is what the fit was
# grown from: the data frame of the formula (with the 'by' column for a joint
# forest), or list(x = , y = ) as given to the default method. Without it,
# the copy that a fit grown with keep.data = TRUE holds. With 'training'
# the data must be the training data, rows in the same order (see
# check_training_data); else they are any cases with the forest's
# predictors, and the response is not needed.
training_sets <- function(fit, data, arg = "data", training = TRUE) {
  if (missing(data) || is.null(data)) data <- fit$data
  if (is.null(data))
    talvo_stop("'", arg, "' is missing: give the data the forest was grown on ",
               "(or grow it with keep.data = TRUE).")
  if (is.data.frame(data)) {
    if (is.null(fit$formula))
      talvo_stop("'", arg, "': the forest was grown from x and y, so give ",
                 "list(x = , y = ) as passed to it, not a data frame.")
    sets <- formula_sets(fit, data, arg, need_response = training)
  } else if (is.list(data) && all(c("x", "y") %in% names(data))) {
    sets <- list_sets(fit, data, arg)
  } else {
    talvo_stop("'", arg, "' must be the data frame the forest was grown from, ",
               "or list(x = , y = ) as passed to the default method.")
  }
  for (i in seq_along(sets$x)) {
    nm <- shown_sets(fit)[i]
    miss <- setdiff(needed_columns(fit, i), names(sets$x[[i]]))
    if (length(miss))
      talvo_stop("'", arg, "': ", set_label(nm), " lacks the forest's column(s) ",
                 quote_names(miss), ".")
    if (!length(sets$y[[i]]))
      talvo_stop("'", arg, "': ", set_label(nm), " has no complete case.")
    if (training && length(sets$y[[i]]) != nrow(sets$x[[i]]))
      talvo_stop("'", arg, "': ", set_label(nm), " has ", length(sets$y[[i]]),
                 " responses for ", nrow(sets$x[[i]]), " cases.")
  }
  if (training) check_training_data(fit, sets, arg)
  sets
}

# Refuses data sets that are not those 'fit' was grown on: the sizes, the
# responses and the checksum of the predictors must be the fit's. Rows in
# another order are refused too (the forest's stored in-bag counts and
# out-of-bag figures belong to the rows in their order).
check_training_data <- function(fit, sets, arg) {
  n <- vapply(sets$y, length, 1L)
  for (i in which(n != fit$set_size))
    talvo_stop("'", arg, "': ", set_label(shown_sets(fit)[i]), " has ", n[i],
               " cases; the forest was grown on ", fit$set_size[i],
               ". Give the data the forest was grown on.")
  d <- prepare_sets(fit, sets)
  y_now <- as.matrix(d$y)
  y_then <- as.matrix(fit$training$y)
  if (fit$kind == "single") { y_now <- t(y_now); y_then <- t(y_then) }
  for (i in seq_along(n)) {
    a <- y_now[i, seq_len(n[i])]; b <- y_then[i, seq_len(n[i])]
    if (identical(a, b)) next
    how <- if (identical(sort(a), sort(b))) "is in another row order than the training data's"
           else "differs from the one the forest was grown on"
    talvo_stop("'", arg, "': the response of ", set_label(shown_sets(fit)[i]), " ", how,
               ". Give the data the forest was grown on, rows in their order.")
  }
  if (!identical(data_checksum(d$x), fit$training$checksum))
    talvo_stop("'", arg, "': the predictors differ from those the forest was grown on ",
               "(in values or in the order of the rows). Give the data the forest ",
               "was grown on, rows in their order.")
  invisible(TRUE)
}

# The data sets laid out as the fit's method lays them out, with missing
# predictors where the fit grew through them.
prepare_sets <- function(fit, sets) {
  missing <- grows_missing(fit)
  if (fit$kind == "single")
    prepare_single(sets$x[[1L]], sets$y[[1L]], fit$var_weight, missing = missing)
  else prepare_joint(sets$x, sets$y, set.weight = regrown_set_weight(fit),
                     var.weight = if (fit$method == "weighted") fit$var_weight,
                     groups = fit$groups, na.action = if (missing) na.grow else stats::na.fail)
}

# The set weights of a forest grown again: by the fit's rule (the
# inverse-variance weights of the data grown on), or the fit's numbers
# where they were given (and for forests that kept no rule).
regrown_set_weight <- function(fit) {
  rule <- fit$training$set_weight_rule
  if (is.null(rule) || rule == "given") fit$set_weight else rule
}

# The data sets' names as results show them: a single-data-set forest's one
# data set is named by its response.
shown_sets <- function(fit) {
  if (fit$kind == "single" && !is.null(fit$response)) fit$response else fit$sets
}

# Data set s of a fit as messages name it (a single forest's by its response).
fit_set_label <- function(fit, s) set_label(shown_sets(fit)[s])

needed_columns <- function(fit, i) {
  if (identical(fit$method, "grouped") && i == length(fit$sets))
    unique(unlist(fit$groups, use.names = FALSE))
  else fit$vars
}

formula_sets <- function(fit, data, arg, need_response = TRUE) {
  by <- fit$by
  if (fit$kind != "single" && is.null(by))
    talvo_stop("'", arg, "': the forest's data sets were given by a vector, not ",
               "a column; give list(x = , y = ) with one data set per element.")
  if (!is.null(by) && !by %in% names(data))
    talvo_stop("'", arg, "' has no column '", by, "' to split it into data sets.")
  if (!need_response) {
    # any value of the response's variables makes the frame; none is used
    absent <- setdiff(all.vars(fit$formula[[2L]]), names(data))
    for (v in absent) data[[v]] <- rep(1, nrow(data))
  }
  mf <- tryCatch(formula_frame(fit$formula, data, by),
                 error = function(e) talvo_stop("'", arg, "': ", conditionMessage(e)))
  y <- if (is.factor(mf$response)) mf$response else as.vector(mf$response)
  x <- mf$predictors
  members <- if (identical(fit$method, "grouped")) unique(unlist(fit$groups)) else NULL
  if (length(members)) x <- cbind(x, data[setdiff(members, names(x))])
  # the rows the forest was grown on: with every case that has a response
  # where it grows through missing predictors
  ok <- if (grows_missing(fit)) { if (need_response) !is.na(y) else rep(TRUE, nrow(x)) }
        else if (need_response) stats::complete.cases(x, y) else stats::complete.cases(x)
  if (is.null(by)) return(list(x = list(x[ok, , drop = FALSE]), y = list(y[ok])))
  f <- as.character(data[[by]])
  unknown <- setdiff(unique(f[ok]), fit$sets)
  if (length(unknown))
    talvo_stop("'", arg, "': column '", by, "' has value(s) ", quote_names(unknown),
               " that are not data sets of the forest.")
  xs <- ys <- vector("list", length(fit$sets))
  for (i in seq_along(fit$sets)) {
    rows <- ok & f == fit$sets[i]
    cols <- needed_columns(fit, i)
    xs[[i]] <- x[rows, intersect(cols, names(x)), drop = FALSE]
    ys[[i]] <- y[rows]
  }
  names(xs) <- names(ys) <- fit$sets
  list(x = xs, y = ys)
}

list_sets <- function(fit, data, arg) {
  x <- data$x; y <- data$y
  if (fit$kind == "single") return(list(x = list(as_frame(x, "x")), y = list(y)))
  if (is.data.frame(x) || is.matrix(x)) { x <- list(x); y <- list(y) }
  if (length(x) != length(fit$sets) || length(y) != length(x))
    talvo_stop("'", arg, "' must hold ", length(fit$sets), " data sets in x and y, ",
               "as the forest has.")
  if (!is.null(names(x)) && all(fit$sets %in% names(x))) {
    x <- x[fit$sets]
    if (!is.null(names(y)) && all(fit$sets %in% names(y))) y <- y[fit$sets]
  }
  x <- lapply(seq_along(x), function(i) as_frame(x[[i]], fit$sets[i]))
  names(x) <- names(y) <- fit$sets
  list(x = x, y = y)
}

# Grows a forest with the settings of 'fit' (its random stream kind too) on
# the data sets 'sets'; no stored trees unless asked.
regrow <- function(fit, sets, seed, importance, threads, keep.forest = FALSE,
                   clusters = fit$clusters) {
  d <- prepare_sets(fit, sets)
  # cases drawn per tree in the same proportion to each data set's size as
  # in the fit (in double precision: the product of the two sizes passes
  # the integer range, e.g. from about 65536 cases on for half-size
  # subsamples of a bootstrap forest)
  sampsize <- pmax(1, round(as.double(fit$sampsize) * d$set_size / fit$set_size))
  if (!fit$replace) sampsize <- pmin(sampsize, d$set_size)
  if (!is.null(fit$sampsize_class)) sampsize <- class_sizes_again(fit, d)
  s <- grow_settings(d, ntree = fit$ntree, mtry = fit$mtry, nodesize = fit$nodesize,
                     maxnodes = fit$maxnodes, replace = fit$replace, importance = importance,
                     keep.forest = keep.forest, keep.inbag = FALSE, chunk.size = NULL,
                     progress = FALSE, cores = 1L, cluster = NULL, seed = seed,
                     sampsize = sampsize, threads = threads,
                     rng = if (identical(fit$rng, "sequential")) "sequential" else "per-tree",
                     missing.side = fit_missing_side(fit))
  if (!is.null(clusters)) {
    # clusters drawn per tree in the same proportion to each data set's
    # clusters as in the fit
    m <- vapply(clusters, nlevels, 1L)
    size <- pmax(1, round(fit$sampsize * m / vapply(fit$clusters, nlevels, 1L)))
    s <- cluster_settings(s, d, clusters, if (fit$replace) size else pmin(size, m))
  }
  # an interrupt stops the caller's whole run of forests
  s$pass_interrupts <- TRUE
  grow_forest(d, s)
}

# A per-class sampsize for a forest grown again on the data sets d: every
# class drawn in the same proportion to its cases in each data set as in the
# fit (at least one of a class the fit drew and d has; none of a class d
# lacks), in the form 'sampsize' takes it.
class_sizes_again <- function(fit, d) {
  k <- length(fit$training$class_levels)
  sizes <- lapply(seq_along(fit$sets), function(s) {
    then <- tabulate(class_codes_of(fit$training, s) + 1L, k)
    now <- tabulate(class_codes_of(d, s) + 1L, k)
    want <- fit$sampsize_class[, s]
    v <- ifelse(want > 0 & now > 0, pmax(1, round(want * now / pmax(then, 1))), 0)
    if (!fit$replace) v <- pmin(v, now)
    stats::setNames(v, fit$training$class_levels)
  })
  if (fit$kind == "single") sizes[[1L]] else stats::setNames(sizes, fit$sets)
}

# Importance table (variables by data sets) of a forest, by type.
importance_table <- function(fit, type) {
  m <- as.matrix(if (type == "purity") fit$importance else fit$importance_oob)
  dimnames(m) <- list(fit$vars, fit$sets)
  m
}

check_type_available <- function(fit, type) {
  if (type == "permutation" && is.null(fit$importance_oob))
    talvo_stop("'type': the forest has no permutation importance; grow it with ",
               "importance = TRUE, or give type = \"purity\".")
}

check_forest <- function(fit) {
  if (!inherits(fit, "talvo_forest")) talvo_stop("'fit' must be a Talvo forest.")
}

# Runs f(1), ..., f(n) on up to 'cores' forked workers (in order on one
# core); every job sets its own seed, so the result does not depend on
# 'cores'. Between rounds of jobs 'report' (a progress_reporter, labelled
# 'label') may tell how far the jobs are.
run_jobs <- function(n, f, cores, report = NULL, label = "Growing forests") {
  if (is.null(report)) report <- progress_reporter(NULL)
  forked <- cores > 1L && .Platform$OS.type == "unix"
  # forked rounds of a few jobs per worker, so that progress can be shown
  step <- if (forked) 4L * cores else 1L
  res <- vector("list", n)
  report(label, 0L, n)
  for (first in seq(1L, by = step, length.out = ceiling(n / step))) {
    idx <- first:min(n, first + step - 1L)
    res[idx] <- if (forked) run_forked(idx, f, cores) else lapply(idx, f)
    report(label, max(idx), n)
  }
  res
}

run_forked <- function(idx, f, cores) {
  res <- parallel::mclapply(idx, f, mc.cores = cores, mc.preschedule = TRUE,
                            mc.set.seed = FALSE)
  bad <- vapply(res, inherits, TRUE, what = "try-error")
  if (any(bad)) talvo_stop("a worker failed: ", as.character(res[[which(bad)[1L]]]))
  res
}

# Replicates 1..n of importance_ci() or importance_test(): 'fun' names the
# function computing replicate k from k and 'job'; on the future plan's
# workers, on 'cores' forked workers or here, with progress as run_jobs()
# reports it.
run_replicates <- function(n, fun, job, cores, future = FALSE, report = NULL,
                           label = "Growing forests") {
  if (future) return(replicates_on_futures(n, fun, job, report, label))
  f <- get(fun, mode = "function")
  run_jobs(n, function(k) f(k, job), cores, report, label)
}

# What regrow() needs of a fit: the fit without its trees, in-bag counts,
# out-of-bag predictions and sums, per-tree tables, data and formula, which
# a worker would otherwise receive for nothing.
regrow_record <- function(fit) {
  heavy <- c("forest", "inbag", "data", "predicted", "oob_times", "importance_trees",
             "sums", "call", "formula", "terms", "na.action")
  fit[setdiff(names(fit), heavy)]
}

# Seeds for 'n' jobs, two per job, drawn from 'seed' (the caller's random
# state is left as it was) or, without one, from the current stream.
job_seeds <- function(seed, n) {
  draw <- function() matrix(sample.int(.Machine$integer.max, 2L * n), 2L)
  if (is.null(seed)) return(draw())
  seed <- check_count(seed, "seed", lower = -.Machine$integer.max)
  keep_random_state({
    set.seed(seed)
    draw()
  })
}

# The threads of every regrown forest: as given, else as a forest's default,
# but one per forest when several worker processes grow forests at once.
job_threads <- function(threads, cores) {
  if (is.null(threads)) return(if (cores > 1L) 1L else NULL)
  check_count(threads, "threads")
}

#' Predict with a joint forest
#'
#' Predictions for new cases of one or more data sets, each with that data
#' set's split points and node values. Without \code{newdata}, the
#' out-of-bag predictions of the training cases.
#'
#' @param object A \code{joint_forest} grown with \code{keep.forest = TRUE}.
#' @param newdata A named list of matrices or data frames, one per data set
#'   to predict (any subset of the training data sets), with the training
#'   columns (for the last data set of a grouped forest: its member columns).
#'   For a forest grown from a formula, also one data frame with the
#'   \code{by} column, which says the data set of every row.
#' @param predict.all Also return the prediction of every tree (of
#'   \code{newdata}; without it the out-of-bag predictions come alone, as in
#'   randomForest).
#' @param threads Threads that walk the trees (each tree on one of them): by
#'   default \code{getOption("talvo.threads")}, else every core R may use,
#'   as when growing. The predictions are the same for any number.
#' @param type For a classification forest, \code{"class"} (the
#'   majority vote of the trees; \code{"response"}, the default, is the same)
#'   or \code{"prob"} (the mean over trees of the leaves' class shares, a
#'   matrix with a column per class). A regression forest takes only
#'   \code{"response"}.
#' @param ... Not used; any argument here is an error (new data go in
#'   \code{newdata}).
#' @return For a list of data sets, a named list with one numeric vector per
#'   data set; with \code{predict.all}, one list per data set with
#'   \code{aggregate} and \code{individual} (cases by trees). For one data
#'   frame with the \code{by} column, a numeric vector in the order of its
#'   rows, named by its row names (with \code{predict.all}, one
#'   \code{aggregate} vector and one \code{individual} matrix). When the
#'   forest was grown with \code{na.action = na.exclude}, rows with missing
#'   predictors are predicted as \code{NA}; with \code{na.omit} or
#'   \code{na.fail}, they are an error. When the forest was grown through
#'   missing values (\code{na.action = na.grow}, the default), a missing
#'   predictor value goes where each node's stored side sends it (see
#'   \code{\link{na.grow}}).
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' new <- data.frame(Solar.R = 200, Wind = c(5, 15), Temp = 80, Month = c(7, 8))
#' predict(fit, new)
#' predict(fit, list(`7` = new[1, ], `8` = new))
#' @export
predict.joint_forest <- function(object, newdata, predict.all = FALSE,
                                 threads = getOption("talvo.threads"),
                                 type = "response", ...) {
  refuse_dots(list(...), "predict")
  type <- match_predict_type(type, object)
  if (missing(newdata)) return(if (type == "prob") object$prob else object$predicted)
  check_flag(predict.all, "predict.all")
  threads <- prediction_threads(threads)
  if (is.null(object$forest))
    talvo_stop("'object' was grown with keep.forest = FALSE and cannot predict.")
  check_forest_fields(object)
  check_stored_trees(object)
  if (is.data.frame(newdata) && !is.null(object$by))
    return(predict_rows(object, newdata, predict.all, threads, type))
  predict_sets(object, as_set_list(object, newdata), predict.all, threads, type)
}

# One data frame whose 'by' column names the data set of every row: the
# predictions in the order of its rows.
predict_rows <- function(object, newdata, predict.all, threads = 1L,
                         type = "response") {
  by <- object$by
  if (!by %in% names(newdata))
    talvo_stop("'newdata' lacks the column '", by, "' that names the data sets.")
  check_unique_columns(newdata, by, "'newdata'")
  key <- as.character(newdata[[by]])
  if (anyNA(key)) talvo_stop("'newdata': column '", by, "' has missing values.")
  unknown <- setdiff(unique(key), object$sets)
  if (length(unknown))
    talvo_stop("'newdata': column '", by, "' has value(s) ", quote_names(unknown),
               " that are not training data sets (", quote_names(object$sets), ").")
  sets <- object$sets[object$sets %in% key]
  parts <- lapply(stats::setNames(sets, sets), function(s)
    newdata[key == s, setdiff(names(newdata), by), drop = FALSE])
  res <- predict_sets(object, parts, predict.all, threads, type)
  if (is_class_forest(object)) return(class_rows(res, key, sets, rownames(newdata), predict.all))
  agg <- stats::setNames(rep(NA_real_, nrow(newdata)), rownames(newdata))
  every <- if (predict.all) matrix(NA_real_, nrow(newdata), object$ntree,
                                   dimnames = list(rownames(newdata), NULL))
  for (s in sets) {
    at <- key == s
    if (predict.all) {
      agg[at] <- res[[s]]$aggregate
      every[at, ] <- res[[s]]$individual
    } else {
      agg[at] <- res[[s]]
    }
  }
  if (predict.all) list(aggregate = agg, individual = every) else agg
}

# A named list of data sets, checked against the forest's data sets.
as_set_list <- function(object, newdata) {
  if ((is.data.frame(newdata) || is.matrix(newdata)) && length(object$sets) == 1L)
    newdata <- stats::setNames(list(newdata), object$sets)
  if (!is.list(newdata) || is.data.frame(newdata) || is.null(names(newdata)))
    talvo_stop("'newdata' must be a named list of data sets (",
               quote_names(object$sets), ")",
               if (!is.null(object$by)) paste0(" or one data frame with the column '",
                                               object$by, "'"), ".")
  unknown <- setdiff(names(newdata), object$sets)
  if (length(unknown))
    talvo_stop("'newdata' names unknown data set(s) ", quote_names(unknown),
               "; the forest has ", quote_names(object$sets), ".")
  twice <- unique(names(newdata)[duplicated(names(newdata))])
  if (length(twice))
    talvo_stop("'newdata' names data set(s) ", quote_names(twice), " more than once; ",
               "give each data set's new cases in one matrix or data frame.")
  newdata
}

# The predictor columns of one data set of new data, numeric, in training
# order (for the last data set of a grouped forest: its member columns).
new_set_frame <- function(object, newdata, set) {
  members <- object$method == "grouped" && set == object$sets[length(object$sets)]
  f <- if (is.null(object$terms) || members) as_frame(newdata, set, "newdata")
       else new_predictors(object$terms, newdata, set)
  need <- if (members) unique(unlist(object$groups)) else object$vars
  miss <- setdiff(need, names(f))
  if (length(miss))
    talvo_stop("'newdata': ", set_label(set), " lacks training column(s) ",
               quote_names(miss), ".")
  f <- f[need]
  if (!members) f <- level_codes(f, object$training$levels, set, "newdata")
  f
}

predict_sets <- function(object, newdata, predict.all, threads = 1L,
                         type = "response") {
  tr <- object$forest
  sets <- names(newdata)
  idx <- match(sets, object$sets)
  n_vars <- length(object$vars); n_sets <- length(object$sets)
  last <- object$sets[n_sets]
  lay <- object$training$layout
  given <- lapply(stats::setNames(sets, sets), function(s) new_set_frame(object, newdata[[s]], s))
  # rows predicted: all, or with na.exclude those without missing predictors
  ok <- lapply(given, function(f)
    if (excludes_rows(object)) stats::complete.cases(f) else rep(TRUE, nrow(f)))
  frames <- lapply(sets, function(s) {
    f <- given[[s]][ok[[s]], , drop = FALSE]
    check_numeric_columns(f, s, "newdata", missing = grows_missing(object))
    f
  })
  n <- vapply(frames, nrow, 1L)
  n_cases <- max(n, 1L)
  if (predict.all) check_prediction_size(n_cases, tree_count(tr), n_sets)
  x <- array(0, c(n_vars, n_sets, n_cases))
  for (i in seq_along(sets)) {
    if (!n[i]) next
    f <- frames[[i]]
    rows <- seq_len(n[i])
    if (!is.null(lay) && sets[i] == last) {
      x[, idx[i], rows] <- t(group_means(as.matrix(f[lay$columns]) + 0, lay))
    } else {
      x[, idx[i], rows] <- t(as.matrix(f[object$vars]) + 0)
    }
  }
  warn_unseen_missing(object, x)
  if (is_class_forest(object)) {
    size <- integer(n_sets)
    size[idx] <- n
    p <- predict_classes(object, x, size, idx, type, predict.all, threads)
    names(p) <- sets
    for (s in sets) {
      names_of <- rownames(given[[s]])
      p[[s]] <- if (!predict.all) pad_class_rows(p[[s]], ok[[s]], names_of)
                else list(aggregate = pad_class_rows(p[[s]]$aggregate, ok[[s]], names_of),
                          individual = pad_class_rows(p[[s]]$individual, ok[[s]], names_of))
    }
    return(p)
  }
  nt <- tree_count(tr)
  size <- integer(n_sets)
  size[idx] <- n
  # the sums as runs of 50 trees' row sums have always formed them
  walked <- prediction_sums(object$training, tr, x, size, chunk = 50L,
                            per_tree = predict.all, threads = threads)
  sums <- matrix(walked$sum, n_sets, n_cases)
  every <- if (predict.all) array(walked$every, c(n_sets, n_cases, nt))
  # responses grown at another scale: averages first, so that no sum overflows
  k <- response_exponent_of(object$training)
  if (k && predict.all) every <- times_pow2(every, k)
  out <- list()
  for (i in seq_along(sets)) {
    s <- sets[i]
    rows <- seq_len(n[i])
    agg <- stats::setNames(rep(NA_real_, nrow(given[[s]])), rownames(given[[s]]))
    agg[ok[[s]]] <- if (k) times_pow2(sums[idx[i], rows] / nt, k) else sums[idx[i], rows] / nt
    if (predict.all) {
      ind <- matrix(NA_real_, nrow(given[[s]]), nt)
      ind[ok[[s]], ] <- every[idx[i], rows, ]
      out[[s]] <- list(aggregate = agg, individual = ind)
    } else {
      out[[s]] <- agg
    }
  }
  out
}

#' Predict with a single-data-set forest
#'
#' @param object A \code{single_forest} grown with \code{keep.forest = TRUE}.
#' @param newdata A data frame or matrix with the training columns (for a
#'   forest grown from a formula, the columns its terms use); factor
#'   columns are matched to the training levels by label (character columns
#'   are accepted for them). Without it, the out-of-bag predictions.
#' @param predict.all Also return the prediction of every tree (of
#'   \code{newdata}; without it the out-of-bag predictions come alone, as in
#'   randomForest).
#' @param threads Threads that walk the trees (each tree on one of them): by
#'   default \code{getOption("talvo.threads")}, else every core R may use,
#'   as when growing. The predictions are the same for any number.
#' @param type For a classification forest, \code{"class"} (the
#'   majority vote of the trees; \code{"response"}, the default, is the same)
#'   or \code{"prob"} (the mean over trees of the leaves' class shares, a
#'   matrix with a column per class). A regression forest takes only
#'   \code{"response"}.
#' @param ... Not used; any argument here is an error (new data go in
#'   \code{newdata}).
#' @return A numeric vector named by the rows of \code{newdata}; with
#'   \code{predict.all}, a list with \code{aggregate} and \code{individual}
#'   (cases by trees). When the forest was grown with \code{na.action =
#'   na.exclude}, rows with missing predictors are predicted as \code{NA};
#'   with \code{na.omit} or \code{na.fail}, they are an error. When the
#'   forest was grown through missing values (\code{na.action = na.grow}, the
#'   default), a missing predictor value goes where each node's stored side
#'   sends it (see \code{\link{na.grow}}).
#' @examples
#' fit <- single_forest(Sepal.Length ~ ., data = iris, ntree = 30, seed = 1)
#' predict(fit, iris[c(1, 51, 101), ])
#' @export
predict.single_forest <- function(object, newdata, predict.all = FALSE,
                                  threads = getOption("talvo.threads"),
                                  type = "response", ...) {
  refuse_dots(list(...), "predict")
  type <- match_predict_type(type, object)
  if (missing(newdata)) return(if (type == "prob") object$prob else object$predicted)
  check_flag(predict.all, "predict.all")
  threads <- prediction_threads(threads)
  tr <- object$forest
  if (is.null(tr)) talvo_stop("'object' was grown with keep.forest = FALSE and cannot predict.")
  check_forest_fields(object)
  check_stored_trees(object)
  f <- if (is.null(object$terms)) as_frame(newdata, NULL, "newdata")
       else new_predictors(object$terms, newdata)
  miss <- setdiff(object$vars, names(f))
  if (length(miss))
    talvo_stop("'newdata' lacks training column(s) ", quote_names(miss), ".")
  f <- f[object$vars]
  ok <- if (excludes_rows(object)) stats::complete.cases(f) else rep(TRUE, nrow(f))
  if (predict.all) check_prediction_size(nrow(f), tree_count(tr))
  d <- object$training
  x <- matrix(0, length(object$vars), sum(ok))
  for (i in seq_along(object$vars)) {
    col <- object$vars[i]
    v <- f[[i]][ok]  # f holds the training columns in order
    if (d$cat_count[i] >= 2L || !is.null(d$levels[[col]])) {
      x[i, ] <- label_codes(v, d$levels[[col]], col, "'newdata'", grows_missing(object))
    } else {
      if (!(is.numeric(v) || is.logical(v)))
        talvo_stop("'newdata': column '", col, "' must be numeric, not ", class(v)[1], ".")
      bad <- if (grows_missing(object)) sum(is.infinite(v)) else sum(is.na(v) | !is.finite(v))
      if (bad) talvo_stop("'newdata': column '", col, "' has ", bad,
                          if (grows_missing(object)) " infinite value(s)."
                          else " missing or non-finite value(s).")
      x[i, ] <- as.double(v)
    }
  }
  warn_unseen_missing(object, x)
  if (is_class_forest(object)) {
    p <- predict_classes(object, x, sum(ok), 1L, type, predict.all, threads)[[1L]]
    if (!predict.all) return(pad_class_rows(p, ok, rownames(f)))
    return(list(aggregate = pad_class_rows(p$aggregate, ok, rownames(f)),
                individual = pad_class_rows(p$individual, ok, rownames(f))))
  }
  nt <- tree_count(tr)
  walked <- prediction_sums(d, tr, x, sum(ok), per_tree = predict.all, threads = threads)
  agg <- stats::setNames(rep(NA_real_, nrow(f)), rownames(f))
  # responses grown at another scale: averages first, so that no sum overflows
  k <- response_exponent_of(object$training)
  agg[ok] <- walked$sum / nt
  if (k) agg <- times_pow2(agg, k)
  if (!predict.all) return(agg)
  p <- matrix(walked$every, sum(ok), nt)
  if (k) p <- times_pow2(p, k)
  every <- matrix(NA_real_, nrow(f), ncol(p))
  every[ok, ] <- p
  list(aggregate = agg, individual = every)
}

# The threads of a prediction: the argument, else all the cores R may use.
prediction_threads <- function(threads) {
  if (is.null(threads)) threads <- default_threads()
  check_count(threads, "threads")
}

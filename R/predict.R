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
#'   For a forest grown from a formula, also a data frame with the \code{by}
#'   column.
#' @param predict.all Also return the prediction of every tree.
#' @param ... Not used; any argument here is an error (new data go in
#'   \code{newdata}).
#' @return A named list with one numeric vector per data set; with
#'   \code{predict.all}, one list per data set with \code{aggregate} and
#'   \code{individual} (cases by trees).
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' new <- data.frame(Solar.R = 200, Wind = c(5, 15), Temp = 80, Month = 7)
#' predict(fit, new)
#' @export
predict.joint_forest <- function(object, newdata, predict.all = FALSE, ...) {
  refuse_dots(list(...), "predict")
  if (missing(newdata)) return(object$predicted)
  check_flag(predict.all, "predict.all")
  tr <- object$forest
  if (is.null(tr)) talvo_stop("'object' was grown with keep.forest = FALSE and cannot predict.")
  newdata <- split_newdata(object, newdata)
  sets <- names(newdata)
  idx <- match(sets, object$sets)
  n_vars <- length(object$vars); n_sets <- length(object$sets)
  grouped <- object$method == "grouped"
  last <- object$sets[n_sets]
  frames <- list()
  for (nm in sets) {
    members <- grouped && nm == last
    f <- if (is.null(object$terms) || members) as_frame(newdata[[nm]], nm, "newdata")
         else new_predictors(object$terms, newdata[[nm]], nm)
    need <- if (members) unique(unlist(object$groups)) else object$vars
    miss <- setdiff(need, names(f))
    if (length(miss))
      talvo_stop("'newdata': ", set_label(nm), " lacks training column(s) ",
                 quote_names(miss), ".")
    f <- f[need]
    check_numeric_columns(f, nm, "newdata")
    frames[[nm]] <- f
  }
  n <- vapply(frames, nrow, 1L)
  n_cases <- max(n, 1L)
  x <- array(0, c(n_vars, n_sets, n_cases))
  for (i in seq_along(sets)) {
    if (!n[i]) next
    f <- frames[[i]]
    rows <- seq_len(n[i])
    if (grouped && sets[i] == last) {
      lay <- object$data$layout
      m <- as.matrix(f[lay$columns]) + 0
      x[, idx[i], rows] <- t(group_means(m, lay))
    } else {
      x[, idx[i], rows] <- t(as.matrix(f[object$vars]) + 0)
    }
  }
  out <- list()
  chunk <- 50L
  nt <- ncol(tr$left)
  sums <- matrix(0, n_sets, n_cases)
  every <- if (predict.all) array(0, c(n_sets, n_cases, nt))
  first <- 1L
  while (first <= nt) {
    ids <- first:min(nt, first + chunk - 1L)
    p <- tree_predictions("joint", subset_trees(tr, ids), x, n_cases,
                          n_vars, n_sets)
    sums <- sums + rowSums(p, dims = 2L)
    if (predict.all) every[, , ids] <- p
    first <- max(ids) + 1L
  }
  for (i in seq_along(sets)) {
    rows <- seq_len(n[i])
    agg <- sums[idx[i], rows] / nt
    names(agg) <- rownames(frames[[i]])
    out[[sets[i]]] <- if (predict.all)
      list(aggregate = agg, individual = matrix(every[idx[i], rows, ], n[i], nt))
      else agg
  }
  out
}

split_newdata <- function(object, newdata) {
  if (is.data.frame(newdata) && !is.null(object$by)) {
    if (!object$by %in% names(newdata))
      talvo_stop("'newdata' lacks the column '", object$by, "' that names the data sets.")
    key <- as.character(newdata[[object$by]])
    unknown <- setdiff(unique(key), object$sets)
    if (length(unknown))
      talvo_stop("'newdata': column '", object$by, "' has value(s) ", quote_names(unknown),
                 " that are not training data sets (", quote_names(object$sets), ").")
    sets <- object$sets[object$sets %in% key]
    res <- lapply(stats::setNames(sets, sets), function(s)
      newdata[key == s, setdiff(names(newdata), object$by), drop = FALSE])
    return(res)
  }
  if ((is.data.frame(newdata) || is.matrix(newdata)) && length(object$sets) == 1L)
    newdata <- stats::setNames(list(newdata), object$sets)
  if (!is.list(newdata) || is.data.frame(newdata) || is.null(names(newdata)))
    talvo_stop("'newdata' must be a named list of data sets (",
               quote_names(object$sets), ").")
  unknown <- setdiff(names(newdata), object$sets)
  if (length(unknown))
    talvo_stop("'newdata' names unknown data set(s) ", quote_names(unknown),
               "; the forest has ", quote_names(object$sets), ".")
  newdata
}

#' Predict with a single-data-set forest
#'
#' @param object A \code{single_forest} grown with \code{keep.forest = TRUE}.
#' @param newdata A data frame or matrix with the training columns; factor
#'   columns are matched to the training levels by label (character columns
#'   are accepted for them). Without it, the out-of-bag predictions.
#' @param predict.all Also return the prediction of every tree.
#' @param ... Not used; any argument here is an error (new data go in
#'   \code{newdata}).
#' @return A numeric vector; with \code{predict.all}, a list with
#'   \code{aggregate} and \code{individual} (cases by trees).
#' @examples
#' fit <- single_forest(Sepal.Length ~ ., data = iris, ntree = 30, seed = 1)
#' predict(fit, iris[c(1, 51, 101), ])
#' @export
predict.single_forest <- function(object, newdata, predict.all = FALSE, ...) {
  refuse_dots(list(...), "predict")
  if (missing(newdata)) return(object$predicted)
  check_flag(predict.all, "predict.all")
  tr <- object$forest
  if (is.null(tr)) talvo_stop("'object' was grown with keep.forest = FALSE and cannot predict.")
  f <- if (is.null(object$terms)) as_frame(newdata, "newdata", "newdata")
       else new_predictors(object$terms, newdata)
  miss <- setdiff(object$vars, names(f))
  if (length(miss))
    talvo_stop("'newdata' lacks training column(s) ", quote_names(miss), ".")
  d <- object$data
  x <- matrix(0, length(object$vars), nrow(f))
  for (i in seq_along(object$vars)) {
    col <- object$vars[i]
    v <- f[[col]]
    if (d$cat_count[i] >= 2L || !is.null(d$levels[[col]])) {
      lev <- d$levels[[col]]
      if (!(is.factor(v) || is.character(v)))
        talvo_stop("'newdata': column '", col, "' must be a factor with levels ",
                   quote_names(lev), ".")
      lab <- as.character(v)
      if (anyNA(lab)) talvo_stop("'newdata': column '", col, "' has missing values.")
      unseen <- setdiff(unique(lab), lev)
      if (length(unseen))
        talvo_stop("'newdata': column '", col, "' has level(s) ", quote_names(unseen),
                   " not seen in training.")
      x[i, ] <- match(lab, lev)
    } else {
      if (!(is.numeric(v) || is.logical(v)))
        talvo_stop("'newdata': column '", col, "' must be numeric, not ", class(v)[1], ".")
      bad <- sum(is.na(v) | !is.finite(v))
      if (bad) talvo_stop("'newdata': column '", col, "' has ", bad,
                          " missing or non-finite value(s).")
      x[i, ] <- as.double(v)
    }
  }
  p <- tree_predictions("single", tr, x, nrow(f), length(object$vars),
                        cat_count = d$cat_count)
  agg <- rowSums(p) / ncol(p)
  names(agg) <- rownames(f)
  if (predict.all) list(aggregate = agg, individual = p) else agg
}

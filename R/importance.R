#' Variable importance of a forest
#'
#' \code{type = "purity"} gives the decrease of the residual sum of squares
#' achieved by the splits on each variable, summed over the nodes of every
#' tree and averaged over the trees, per data set. \code{type =
#' "permutation"} gives the out-of-bag permutation importance: the increase
#' of the out-of-bag mean squared error of a tree when the variable's
#' out-of-bag values of that data set are shuffled, averaged over the trees
#' (available when the forest was grown with \code{importance = TRUE}).
#'
#' @param x A \code{joint_forest} or \code{single_forest}.
#' @param type \code{"purity"} or \code{"permutation"}.
#' @param ... Not used.
#' @return A matrix of variables by data sets, with their names; a named
#'   vector for a forest with one data set.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30,
#'                     importance = TRUE, seed = 1)
#' importance(fit)
#' importance(fit, type = "permutation")
#' @export
importance <- function(x, ...) UseMethod("importance")

#' @rdname importance
#' @export
importance.talvo_forest <- function(x, type = c("purity", "permutation"), ...) {
  refuse_dots(list(...), "importance")
  type <- match.arg(type)
  imp <- if (type == "purity") x$importance else x$importance_oob
  if (is.null(imp))
    talvo_stop("the permutation importance was not computed: grow the forest ",
               "with importance = TRUE.")
  if (is.matrix(imp) && ncol(imp) == 1L) imp <- stats::setNames(imp[, 1L], rownames(imp))
  imp
}

#' Out-of-bag error of a forest
#'
#' @param x A \code{joint_forest} or \code{single_forest}.
#' @return A data frame with one row per data set: the number of cases, the
#'   number of them that were out of bag in at least one tree, the
#'   out-of-bag mean squared error and the percentage of variance explained.
#' @examples
#' fit <- single_forest(Sepal.Length ~ ., data = iris, ntree = 30, seed = 1)
#' oob_error(fit)
#' @export
oob_error <- function(x) {
  if (!inherits(x, "talvo_forest")) talvo_stop("'x' must be a Talvo forest.")
  times <- if (is.list(x$oob_times)) x$oob_times else list(x$oob_times)
  data.frame(cases = x$set_size,
             oob_cases = vapply(times, function(t) sum(t > 0), 1L),
             mse = unname(x$mse), pct_var_explained = unname(x$rsq),
             row.names = x$sets)
}

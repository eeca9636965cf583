#' Variable importance of a forest
#'
#' \code{type = "purity"} gives the decrease of the residual sum of squares
#' achieved by the splits on each variable, summed over the nodes of every
#' tree and averaged over the trees, per data set. \code{type =
#' "permutation"} gives the out-of-bag permutation importance: the increase
#' of the out-of-bag mean squared error of a tree when the variable's
#' out-of-bag values of that data set are shuffled, averaged over the trees
#' (available when the forest was grown with \code{importance = TRUE}).
#' As in \pkg{randomForest}, \code{type = 1} means the permutation
#' importance and \code{type = 2} the purity importance.
#'
#' \pkg{randomForest} and \pkg{ranger} have functions named
#' \code{importance()} too. Talvo's hands their objects on to them, and
#' Talvo's method is registered on their \code{importance()} when they are
#' loaded, so \code{importance()} works on forests of all three packages
#' whichever was attached last.
#'
#' @param x A \code{joint_forest} or \code{single_forest}; objects of the
#'   other packages' forests are handed on to their own \code{importance()}.
#' @param type \code{"purity"} (or \code{2}) or \code{"permutation"} (or
#'   \code{1}).
#' @param ... Not used for Talvo forests; passed on for other objects.
#' @return A matrix of variables by data sets, with their names; a named
#'   vector for a forest with one data set.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30,
#'                     importance = TRUE, seed = 1)
#' importance(fit)
#' importance(fit, type = "permutation")
#' importance(fit, type = 1)  # the same, as randomForest users write it
#' @export
importance <- function(x, ...) UseMethod("importance")

#' @rdname importance
#' @export
importance.talvo_forest <- function(x, type = c("purity", "permutation"), ...) {
  refuse_dots(list(...), "importance")
  type <- importance_type(type)
  imp <- if (type == "purity") x$importance else x$importance_oob
  if (is.null(imp))
    talvo_stop("the permutation importance was not computed: grow the forest ",
               "with importance = TRUE.")
  if (is.matrix(imp) && ncol(imp) == 1L) imp <- stats::setNames(imp[, 1L], rownames(imp))
  imp
}

#' @rdname importance
#' @export
importance.default <- function(x, ...) {
  owner <- peer_owner(x)
  if (is.null(owner))
    talvo_stop("'x' must be a Talvo forest, not ", class(x)[1], ".")
  peer_function(owner, "importance", "'x'")(x, ...)
}

# The importance type by name, or by randomForest's numbers: 1 for the
# permutation importance, 2 for the purity (node impurity) importance.
importance_type <- function(type) {
  if (is.numeric(type)) {
    if (length(type) != 1L || is.na(type) || !type %in% 1:2)
      talvo_stop("'type' must be \"purity\" or \"permutation\" (or 2 or 1, as in ",
                 "randomForest), not ", paste(format(type), collapse = ", "), ".")
    return(c("permutation", "purity")[type])
  }
  if (!is.character(type) || !length(type) || anyNA(type))
    talvo_stop("'type' must be \"purity\" or \"permutation\".")
  if (length(type) > 1L) type <- type[1L]
  hit <- pmatch(type, c("purity", "permutation"))
  if (is.na(hit))
    talvo_stop("'type' must be \"purity\" or \"permutation\" (or 2 or 1, as in ",
               "randomForest), not \"", type, "\".")
  c("purity", "permutation")[hit]
}

#' Out-of-bag error of a forest
#'
#' The error of the out-of-bag predictions: every case is predicted by the
#' trees for which it was not drawn, and the predictions are compared with
#' its response.
#'
#' @param x A \code{joint_forest} or \code{single_forest}.
#' @return A data frame with one row per data set, named by the data set (for
#'   a single-data-set forest, by the response), and the columns
#'   \describe{
#'     \item{\code{cases}}{the number of cases;}
#'     \item{\code{oob_cases}}{the number of them that were out of bag in at
#'       least one tree, the cases the two figures below are computed from;}
#'     \item{\code{mse}}{the out-of-bag mean squared error, the mean of
#'       \code{(y - prediction)^2} over those cases;}
#'     \item{\code{pct_var_explained}}{\code{100 * (1 - mse / v)}, where
#'       \code{v} is the mean squared deviation of the response from its
#'       mean; negative when the forest predicts worse than the mean.}
#'   }
#'   \code{mse} and \code{pct_var_explained} are \code{NA} for a data set
#'   without any out-of-bag case (with \code{replace = FALSE} and a
#'   \code{sampsize} of all cases).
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
             row.names = if (x$kind == "single" && !is.null(x$response)) x$response
                         else x$sets)
}

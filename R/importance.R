#' Variable importance of a forest
#'
#' \code{type = "purity"} gives the decrease of the residual sum of squares
#' achieved by the splits on each variable, summed over the nodes of every
#' tree and averaged over the trees, per data set. \code{type =
#' "permutation"} gives the out-of-bag permutation importance: the increase
#' of the out-of-bag mean squared error of a tree when the variable's
#' out-of-bag values of that data set are shuffled, averaged over the trees
#' that had out-of-bag cases in that data set (available when the forest was
#' grown with \code{importance = TRUE}).
#' As in \pkg{randomForest}, \code{type = 1} means the permutation
#' importance and \code{type = 2} the purity importance.
#' For a classification forest the purity importance is the decrease of the
#' Gini impurity times the node's cases, and the permutation importance the
#' decrease of a tree's out-of-bag accuracy (or, with \code{measure =
#' "brier"}, the growth of its out-of-bag Brier score), averaged likewise.
#'
#' \pkg{randomForest} and \pkg{ranger} have functions named
#' \code{importance()} too. Talvo's hands their objects on to them, and
#' Talvo's method is registered on their \code{importance()} when they are
#' loaded, so \code{importance()} works on forests of all three packages
#' whichever was attached last.
#'
#' Every tree's own contribution is kept in the fit
#' (\code{x$importance_trees}, arrays of variables by data sets by trees;
#' a forest grown with \code{rng = "sequential"} keeps only the permutation
#' one).
#' With \code{se = TRUE} the standard error over the trees comes with every
#' figure: the standard deviation of the trees' contributions divided by the
#' square root of their number. It is the Monte Carlo error of the forest:
#' how much the figure would move if another forest of the same size were
#' grown on the same data with another seed. It tells whether \code{ntree}
#' is large enough. It does \emph{not} measure how much the figure would move
#' with another sample of data; for that, see \code{\link{importance_ci}},
#' and for a test against noise \code{\link{importance_test}}.
#'
#' \code{scale = TRUE} divides the permutation importance by that standard
#' error, the scaled form familiar from other forest software (a variable
#' whose trees all contribute exactly 0 gets 0). It is not a significance
#' scale: the standard error over trees shrinks as trees are added, while a
#' noise variable's importance does not vanish, so noise variables pass any
#' threshold once the forest is large enough. In a simulation (three data
#' sets of 200 cases, six noise variables; \file{bench/scaled_importance.R})
#' the share of noise variables above 1.96 grew from 4.7 \% with 100 trees
#' to 7.8 \% with 300 and 15.2 \% with 1000. For a test against noise see
#' \code{\link{importance_test}}.
#'
#' @param x A \code{joint_forest} or \code{single_forest}; objects of the
#'   other packages' forests are handed on to their own \code{importance()}.
#' @param type \code{"purity"} (or \code{2}) or \code{"permutation"} (or
#'   \code{1}).
#' @param se Return a long data frame with the standard error over trees.
#' @param scale Divide the permutation importance by its standard error.
#' @param measure For the permutation importance of a classification
#'   forest: \code{"accuracy"} (the default), the decrease of the out-of-bag
#'   accuracy, or \code{"brier"}, the growth of the out-of-bag Brier score.
#' @param ... Not used for Talvo forests; passed on for other objects.
#' @return Without \code{se}, a matrix of variables by data sets, with their
#'   names (a named vector for a forest with one data set). With \code{se =
#'   TRUE}, a data frame with columns \code{variable}, \code{set},
#'   \code{importance} and \code{se}. \code{as.data.frame(fit)} gives both
#'   types in one long table.
#' @seealso \code{\link{importance_ci}}, \code{\link{importance_test}}.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30,
#'                     importance = TRUE, seed = 1)
#' importance(fit)
#' importance(fit, type = "permutation")
#' importance(fit, type = 1)  # the same, as randomForest users write it
#' importance(fit, se = TRUE)
#' importance(fit, type = "permutation", scale = TRUE)
#' as.data.frame(fit)
#' @export
importance <- function(x, ...) UseMethod("importance")

#' @rdname importance
#' @export
importance.talvo_forest <- function(x, type = c("purity", "permutation"),
                                    se = FALSE, scale = FALSE,
                                    measure = c("accuracy", "brier"), ...) {
  refuse_dots(list(...), "importance")
  type <- importance_type(type)
  measure <- permutation_measure(measure, x, type)
  se <- check_flag(se, "se")
  scale <- check_flag(scale, "scale")
  if (scale && type != "permutation")
    talvo_stop("'scale' applies to the permutation importance: give type = \"permutation\".")
  if (scale && se)
    talvo_stop("give 'se = TRUE' or 'scale = TRUE', not both: the scaled ",
               "importance is the importance in units of its standard error.")
  imp <- if (type == "purity") x$importance
         else if (measure == "brier") x$importance_oob_brier else x$importance_oob
  if (is.null(imp) && isTRUE(x$sums$perm_interrupted))
    talvo_stop("the permutation importance was not computed: its pass was ",
               "interrupted while the forest was grown. Grow the forest again ",
               "with importance = TRUE and let the pass finish.")
  if (is.null(imp))
    talvo_stop("the permutation importance was not computed: grow the forest ",
               "with importance = TRUE.")
  imp <- as.matrix(imp)
  colnames(imp) <- shown_sets(x)
  if (se || scale) {
    err <- tree_se(x, if (measure == "brier") "permutation_brier" else type)
    if (se) return(long_importance(imp, err))
    imp[] <- ifelse(err > 0, imp / err, ifelse(err == 0 & imp == 0, 0, NA_real_))
  }
  if (ncol(imp) == 1L) imp <- stats::setNames(imp[, 1L], rownames(imp))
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

# What the permutation importance of a class forest measures: the decrease
# of accuracy (the default) or the growth of the Brier score.
permutation_measure <- function(measure, x, type) {
  if (identical(measure, c("accuracy", "brier"))) return("accuracy")
  if (!is.character(measure) || length(measure) != 1L || !measure %in% c("accuracy", "brier"))
    talvo_stop("'measure' must be \"accuracy\" or \"brier\".")
  if (measure == "brier" && (type != "permutation" || !is_class_forest(x)))
    talvo_stop("'measure' = \"brier\" is the permutation importance of a ",
               "classification forest: give type = \"permutation\" and a forest ",
               "grown on a class outcome.")
  measure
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

# Standard error over trees of every importance figure, variables by data
# sets: trees without out-of-bag cases in a data set do not count there.
tree_se <- function(x, type) {
  per <- x$importance_trees[[type]]
  if (is.null(per))
    talvo_stop("the forest holds no per-tree ", type, " importance, so 'se' and ",
               "'scale' cannot be computed", if (type == "purity" && identical(x$rng, "sequential"))
                 ": a forest grown with rng = \"sequential\" keeps only the sum over its trees"
               else "", ".")
  n <- apply(!is.na(per), 1:2, sum)
  # contributions of an extreme response's forest are brought into range by
  # a power of two, so that their squares neither overflow nor vanish
  e <- range_exponent(per[is.finite(per)], response_safe_exponent)
  if (e) per <- times_pow2(per, -e)
  sd <- apply(per, 1:2, stats::sd, na.rm = TRUE)
  out <- sd / sqrt(n)
  if (e) out <- times_pow2(out, e)
  out[n < 2] <- NA_real_
  dimnames(out) <- list(x$vars, x$sets)
  out
}

# An importance result as a matrix of variables by data sets.
as_set_matrix <- function(imp, x) {
  matrix(imp, length(x$vars), length(x$sets), dimnames = list(x$vars, shown_sets(x)))
}

long_importance <- function(imp, err) {
  data.frame(variable = rep(rownames(imp), ncol(imp)),
             set = rep(colnames(imp), each = nrow(imp)),
             importance = as.vector(imp), se = as.vector(err),
             stringsAsFactors = FALSE)
}

#' Tidy tables of importance and out-of-bag error
#'
#' Long data frames, convenient for plotting and joining: one row per
#' variable and data set with both types of importance and their standard
#' errors over trees (\code{as.data.frame(fit)}), or one row per data set
#' with the out-of-bag error (\code{as.data.frame(oob_error(fit))}).
#'
#' @param x A \code{joint_forest} or \code{single_forest}, or the result of
#'   \code{\link{oob_error}}.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return For a forest: columns \code{variable}, \code{set},
#'   \code{purity} and \code{purity_se} and, when the forest has it,
#'   \code{permutation} and \code{permutation_se} (see
#'   \code{\link{importance}}; \code{purity_se} is \code{NA} for a forest
#'   grown with \code{rng = "sequential"}, which keeps no per-tree purity
#'   importance). For the out-of-bag error: the columns of
#'   \code{oob_error()} with the data set in a column \code{set}.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30,
#'                     importance = TRUE, seed = 1)
#' head(as.data.frame(fit))
#' as.data.frame(oob_error(fit))
#' @name as.data.frame.talvo_forest
#' @export
as.data.frame.talvo_forest <- function(x, row.names = NULL, optional = FALSE, ...) {
  refuse_dots(list(...), "as.data.frame")
  types <- c("purity", if (!is.null(x$importance_oob)) "permutation")
  out <- NULL
  for (type in types) {
    # a forest grown on one random stream keeps no per-tree purity table:
    # its se is then unknown, not an error
    tab <- if (is.null(x$importance_trees[[type]]))
             long_importance(as_set_matrix(importance(x, type = type), x), NA_real_)
           else importance(x, type = type, se = TRUE)
    if (is.null(out)) out <- tab[c("variable", "set")]
    out[[type]] <- tab$importance
    out[[paste0(type, "_se")]] <- tab$se
  }
  out
}

#' @rdname as.data.frame.talvo_forest
#' @export
as.data.frame.talvo_oob_error <- function(x, row.names = NULL, optional = FALSE, ...) {
  df <- x
  class(df) <- "data.frame"
  cbind(set = rownames(df), `rownames<-`(df, NULL), stringsAsFactors = FALSE)
}

#' Out-of-bag error of a forest
#'
#' The error of the out-of-bag predictions: every case is predicted by the
#' trees for which it was not drawn, and the predictions are compared with
#' its response. It estimates the error of the forest on new cases of the
#' same data set. \code{as.data.frame()} gives the same table with the data
#' set in a column.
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
#'   \code{sampsize} of all cases). For a classification forest the columns
#'   \code{mse} and \code{pct_var_explained} are replaced by
#'   \code{error_rate} (the share of those cases whose out-of-bag class is
#'   not their class) and \code{brier} (the mean over those cases of the
#'   summed squared differences between the out-of-bag probabilities and the
#'   observed class); the confusion matrices are in the fit's
#'   \code{confusion}.
#' @examples
#' fit <- single_forest(Sepal.Length ~ ., data = iris, ntree = 30, seed = 1)
#' oob_error(fit)
#' @export
oob_error <- function(x) {
  if (!inherits(x, "talvo_forest")) talvo_stop("'x' must be a Talvo forest.")
  times <- if (is.list(x$oob_times)) x$oob_times else list(x$oob_times)
  rows <- if (x$kind == "single" && !is.null(x$response)) x$response else x$sets
  cases <- vapply(times, function(t) sum(t > 0), 1L)
  out <- if (is_class_forest(x))
    data.frame(cases = x$set_size, oob_cases = cases, error_rate = unname(x$error),
               brier = unname(x$brier), row.names = rows)
  else data.frame(cases = x$set_size, oob_cases = cases,
                  mse = unname(x$mse), pct_var_explained = unname(x$rsq),
                  row.names = rows)
  class(out) <- c("talvo_oob_error", "data.frame")
  out
}

#' Grow a single-data-set forest
#'
#' Grows a regression forest on one data set with numeric predictors,
#' unordered factors of up to 32 levels and ordered factors of any number of
#' levels, drawing the candidate variables of every split by selection
#' weights (equal weights by default). A split on an unordered factor sends a
#' set of its levels to the left child; an ordered factor splits on its level
#' order, as a number would. Character columns are taken as factors.
#'
#' @param x A data frame or numeric matrix of predictors (numeric, logical or
#'   factor columns), or a formula \code{response ~ predictors}.
#' @param y Response, one value per row of \code{x}: numeric, or a factor
#'   (a class outcome; see the section on class outcomes).
#' @param data For the formula method, the data frame holding the variables
#'   (or what \code{model.frame()} takes instead: a list of variables, or an
#'   environment, by default the formula's; or a matrix).
#' @param na.action What to do with missing values (\code{NA}).
#'   \code{\link{na.grow}} (the default) keeps cases with missing predictor
#'   values and grows the trees through them: at a split, the cases missing
#'   its variable go to one side (with the larger part of the observed
#'   cases; for classes, the side that scores better), and \code{predict()}
#'   sends a missing value the same way (where no training case
#'   at the node had it missing, to the larger child); cases without a response are dropped with
#'   a message. \code{na.fail} reports the first column with missing
#'   values; \code{na.omit} drops the incomplete rows; \code{na.exclude}
#'   drops them too, but pads the out-of-bag predictions with \code{NA} back
#'   to every row, and \code{predict()} then predicts rows with missing
#'   predictors as \code{NA}.
#' @param missing.side Where a cut sends the cases missing its variable,
#'   under \code{na.grow}: \code{"larger"}, with the larger part of the
#'   node's observed cases (as if they took the median of the others), or
#'   \code{"score"}, to the side that scores better at that cut. By default
#'   \code{"larger"} for a numeric response and \code{"score"} for classes:
#'   letting the score pick the side as well fits noise in small nodes: in
#'   \code{bench/missing_values.R} it grew regression forests up to 3 \%
#'   less accurate, in every design, while for classes it did better where
#'   many values go missing with their own size. Stored with the fit and
#'   kept by \code{importance_ci()},
#'   \code{importance_test()} and every forest grown again from it.
#' @param clusters Clustered cases (repeated measures of one subject): for the
#'   formula method the name of a column of \code{data}, a one-sided formula
#'   such as \code{~ id}, or a vector with one value per row; for the default
#'   method one label per row of \code{x}. Every tree then draws whole
#'   clusters, a case is out of bag only when its cluster is, and
#'   \code{sampsize} counts clusters; \code{importance_ci()} and
#'   \code{importance_test()} resample whole clusters. See
#'   \code{\link{joint_forest}}.
#' @param var.weight Selection weights of the variables (named or in column
#'   order); non-negative, not all zero, normalised to sum to 1.
#' @param replace How every tree draws its \code{sampsize} cases: with
#'   replacement (\code{TRUE}, the bootstrap), so that a case may be drawn
#'   several times, or without (\code{FALSE}), so that they are distinct
#'   cases. Either way the cases not drawn are the tree's out-of-bag cases.
#' @param sampsize Cases drawn for every tree: a whole number (with
#'   replacement it may exceed the number of cases; without, at most that
#'   number) or a fraction between 0 and 1 of the cases. Default: all cases
#'   with replacement, 63.2\% of them (rounded up) without. For a class
#'   outcome also cases per class, named by every class (0 leaves a class out;
#'   or one per class in level order): every tree then draws that many of every
#'   class.
#' @inheritParams joint_forest
#' @return An object of class \code{single_forest}, with the fields of
#'   \code{\link{joint_forest}} for one data set: \code{importance} and
#'   \code{importance_oob} are named vectors, \code{predicted} a vector,
#'   \code{mse} and \code{rsq} numbers, \code{inbag} (when kept) a matrix of
#'   in-bag counts, cases by trees.
#' @seealso \code{\link{joint_forest}}, \code{\link{predict.single_forest}}.
#' \section{Class outcomes}{
#' A factor response (a character or logical one is taken as a factor, with a
#' message) grows a classification forest: every split maximises the decrease
#' of the Gini impurity (times the cases) within each data set; a joint split
#' chooses one variable for all data sets by the weighted sum of the data
#' sets' decreases, each data set keeping its own split point. A joint forest
#' works on the union of the data sets' levels, and a level may be absent from
#' some of them (not from all). Leaves keep their class counts; the forest's
#' probability for a case is the mean over trees of its leaves' class shares,
#' and its class the majority of the trees' votes (each tree votes for its
#' leaf's most frequent class, the first level among equal counts). Tied votes
#' go to the class with the larger probability, then to the first level; the
#' rule reads only sums formed tree after tree, so it does not depend on
#' threads, workers or chunks. Defaults follow the peers: \code{mtry =
#' floor(sqrt(p))}, \code{nodesize = 1}. The fit holds, per data set, the
#' out-of-bag class (\code{predicted}), probabilities (\code{prob}), error rate
#' (\code{error}), confusion matrix (\code{confusion}, rows observed) and Brier
#' score (\code{brier}, the mean over cases of the summed squared differences
#' between the probabilities and the observed class); \code{classes} the
#' levels. The purity importance is the Gini decrease; the permutation
#' importance the decrease of out-of-bag accuracy (or, with
#' \code{importance(fit, "permutation", measure = "brier")}, the growth of
#' the Brier score), per tree and averaged over the trees. \code{sampsize}
#' given per class (named by the classes) draws that many cases of every class
#' for every tree, so that a rare class is in every tree (balanced sampling).
#' An unordered factor predictor's levels are ordered in each node by the
#' mean 0-based class code of their cases there and cut as a number: for
#' two classes that is the share of the second class, the order in which
#' the best split of the levels into two sets is a cut; for more classes
#' it is a heuristic, which the order of the response's levels can change.
#' Classification forests are grown with a stream per tree (\code{rng =
#' "per-tree"}).
#' }
#' @examples
#' fit <- single_forest(Sepal.Length ~ ., data = iris, ntree = 50, seed = 2)
#' fit
#' importance(fit)
#' predict(fit, head(iris))
#' cls <- single_forest(Species ~ ., data = iris, ntree = 50, seed = 2)
#' cls$confusion
#' head(predict(cls, iris[c(1, 51, 101), ], type = "prob"))
#' # a rare class seen by every tree: 10 cases of each class per tree
#' bal <- single_forest(Species ~ ., data = iris[c(1:50, 51:60, 101:150), ], ntree = 50,
#'                      sampsize = c(setosa = 10, versicolor = 10, virginica = 10), seed = 2)
#' bal$confusion
#' @export
single_forest <- function(x, ...) UseMethod("single_forest")

#' @rdname single_forest
#' @export
single_forest.formula <- function(x, data, ..., na.action = na.grow,
                                  keep.data = FALSE, clusters = NULL) {
  data <- formula_data(if (missing(data)) environment(x) else data, x)
  keep.data <- check_flag(keep.data, "keep.data")
  cl <- if (!is.null(clusters)) cluster_column(clusters, data)
  # the cluster column is no predictor unless the formula names it
  mf <- formula_frame(x, if (!is.null(cl$name) && !cl$name %in% all.vars(x))
    data[setdiff(names(data), cl$name)] else data)
  xs <- mf$predictors
  y <- mf$response
  dropped <- dropped_rows(data.frame(.y = y, xs, check.names = FALSE), na.action,
                          rownames(data))
  cluster_values <- cl$values
  if (!is.null(dropped)) {
    xs <- xs[-dropped, , drop = FALSE]
    y <- y[-dropped]
    if (!is.null(cl)) cluster_values <- cluster_values[-dropped]
  }
  resp_name <- deparse(x[[2L]])
  fit <- tryCatch(single_forest.default(xs, y, ..., na.action = inner_na_action(na.action),
                                        clusters = cluster_values),
                  error = function(e) stop_as_data_error(e, resp_name, "^'y' "))
  fit$call <- forest_call(match.call(), "single_forest", mf$formula)
  fit <- name_response(fit, resp_name)
  fit$formula <- mf$formula
  fit$terms <- mf$terms
  fit$na.action <- dropped
  if (keep.data) fit$data <- data
  pad_excluded(fit)
}

#' @rdname single_forest
#' @export
single_forest.default <- function(x, y, var.weight = NULL, ntree = 500L,
                                  mtry = NULL, nodesize = NULL, maxnodes = NULL,
                                  replace = TRUE, sampsize = NULL,
                                  importance = FALSE, keep.forest = TRUE,
                                  keep.inbag = FALSE, chunk.size = NULL,
                                  progress = TRUE, cores = 1L,
                                  cluster = NULL, future = getOption("talvo.future", FALSE),
                                  seed = NULL, first.tree = 1L,
                                  threads = getOption("talvo.threads"),
                                  rng = c("per-tree", "sequential"),
                                  keep.data = FALSE, na.action = na.grow, clusters = NULL,
                                  missing.side = NULL, ...) {
  refuse_dots(list(...), "single_forest")
  keep.data <- check_flag(keep.data, "keep.data")
  given <- list(x = x, y = y)
  kept <- drop_missing_rows(x, y, na.action)
  d <- prepare_single(kept$x, kept$y, var.weight, threads = layout_threads(threads, cores),
                      missing = kept$grow)
  d$response <- response_label(substitute(y))
  clusters <- check_clusters(clusters, d$sets, d$set_size, list(kept$dropped))
  s <- grow_settings(d, ntree = ntree, mtry = mtry, nodesize = nodesize,
                     maxnodes = maxnodes, replace = replace,
                     importance = importance, keep.forest = keep.forest,
                     keep.inbag = keep.inbag, chunk.size = chunk.size,
                     progress = progress, cores = cores, cluster = cluster,
                     seed = seed, sampsize = if (is.null(clusters)) sampsize,
                     threads = threads, rng = match_rng(rng), future = future,
                     first.tree = first.tree, missing.side = missing.side)
  s <- cluster_settings(s, d, clusters, sampsize)
  fit <- grow_forest(d, s)
  fit$clusters <- clusters
  fit$call <- forest_call(match.call(), "single_forest")
  if (keep.data) fit$data <- given
  if (!is.null(kept$dropped)) {
    fit$na.action <- kept$dropped
    fit <- pad_excluded(fit)
  }
  fit
}

# missing: predictors may be missing (NA), and the trees grow through them.
prepare_single <- function(x, y, var.weight = NULL, threads = 1L, missing = FALSE) {
  check_response_type(y, "'y'")
  p <- if (plain_matrix(x)) matrix_predictors(x, threads, missing)
       else frame_predictors(x, threads, missing)
  na_columns <- if (missing) missing_columns(p$x, length(p$vars), 1L)
  if (is_class_response(y)) {
    d <- prepare_single_classes(p, y, var.weight)
    d$grows_missing <- missing
    d$na_columns <- na_columns
    return(d)
  }
  if (!is.numeric(y) || is.factor(y))
    talvo_stop("'y' must be numeric, not ", class(y)[1], ".")
  if (length(y) != p$n_cases)
    talvo_stop("'y' has ", length(y), " responses for ", p$n_cases, " cases in 'x'.")
  bad <- sum(is.na(y) | !is.finite(y))
  if (bad) talvo_stop("'y' has ", bad, " missing or non-finite value(s).")
  vars <- p$vars
  vw <- if (is.null(var.weight)) stats::setNames(rep(1 / length(vars), length(vars)), vars)
        else check_weights(var.weight, vars, "var.weight", "variable")
  response <- scale_response(as.double(y))
  list(kind = "single", method = "single", sets = "y", vars = vars, n_sets = 1L,
       n_vars = length(vars), n_cases = p$n_cases, set_size = p$n_cases,
       x = p$x, y = response$y, y_exponent = response$exponent,
       cat_count = p$cat_count, levels = p$levels,
       var_weight = vw, set_weight = NULL, layout = NULL,
       weighted = !is.null(var.weight), case_names = p$case_names,
       grows_missing = missing, na_columns = na_columns)
}

# The same for a class response y (a factor, or taken as one).
prepare_single_classes <- function(p, y, var.weight) {
  y <- check_class_values(class_factor(y, "'y'"), p$n_cases, "'y'")
  lev <- class_levels_of(list(y), "'y'")
  vars <- p$vars
  vw <- if (is.null(var.weight)) stats::setNames(rep(1 / length(vars), length(vars)), vars)
        else check_weights(var.weight, vars, "var.weight", "variable")
  list(kind = "single", method = "single", sets = "y", vars = vars, n_sets = 1L,
       n_vars = length(vars), n_cases = p$n_cases, set_size = p$n_cases,
       x = p$x, y = class_codes(y, lev), y_exponent = 0L, class_levels = lev,
       cat_count = p$cat_count, levels = p$levels,
       var_weight = vw, set_weight = NULL, layout = NULL,
       weighted = !is.null(var.weight), case_names = p$case_names)
}

# A numeric or logical matrix whose row and column names a data frame would
# keep as they are (it mends missing, empty and repeated ones): laid out by
# matrix_predictors() without the detour through a data frame, which copies
# every column twice.
plain_matrix <- function(x) {
  if (!is.matrix(x) || is.object(x) || !(is.double(x) || is.integer(x) || is.logical(x)))
    return(FALSE)
  rn <- rownames(x)
  cn <- colnames(x)
  (is.null(rn) || !anyNA(rn) && !anyDuplicated(rn)) &&
    (is.null(cn) || !anyNA(cn) && all(nzchar(cn)))
}

# The predictors as the growers read them, a row per variable (x), with the
# names of the variables and cases, each variable's category count and the
# levels of its factors: from a plain matrix, with the checks and messages
# that frame_predictors() gives the same matrix; laid out on up to 'threads'
# threads.
matrix_predictors <- function(x, threads = 1L, missing = FALSE) {
  cols <- colnames(x)
  if (is.null(cols)) cols <- default_column_names(ncol(x))
  check_column_names(cols, "'x'", "", "x")
  if (!nrow(x)) talvo_stop("'x' is empty (no cases).")
  numeric_predictors(x, cols, if (is.null(rownames(x))) as.character(seq_len(nrow(x)))
                              else rownames(x), threads, missing)
}

# The same for a matrix or data frame of plain numeric columns, named 'vars'.
numeric_predictors <- function(x, vars, case_names, threads, missing = FALSE) {
  laid <- lay_out_columns(list(x), list(NULL), nrow(x), ncol(x), joint = FALSE,
                          threads = threads)
  if (missing) {
    check_missing_predictors(laid$missing[, 1L], vars, function(j)
      if (is.matrix(x)) x[, j] else .subset2(x, j), nrow(x))
  } else {
    stop_if_missing(laid$missing, vars)
  }
  list(x = laid$x, vars = vars, n_cases = nrow(x), cat_count = rep(1L, ncol(x)),
       levels = list(), case_names = case_names)
}

frame_predictors <- function(x, threads = 1L, missing = FALSE) {
  x <- as_frame(x, NULL)
  if (!nrow(x)) talvo_stop("'x' is empty (no cases).")
  if (plain_columns(x))
    return(numeric_predictors(x, names(x), rownames(x), threads, missing))
  absent <- integer(ncol(x))  # missing values per column, where grown through
  levels_of <- list()
  cat_count <- integer(ncol(x))
  rows <- vector("list", ncol(x))
  for (i in seq_along(x)) {
    col <- names(x)[i]
    v <- .subset2(x, i)
    if (is.character(v)) v <- factor(v)
    if (is.factor(v)) {
      if (!is.ordered(v) && nlevels(v) > 32L)
        talvo_stop("'x': factor column '", col, "' has ", nlevels(v),
                   " levels; unordered factors may have at most 32. Make it ",
                   "an ordered factor (factor(..., ordered = TRUE)) if its levels ",
                   "have an order.")
      # a factor with NA as a level (addNA()) holds no missing values
      if (anyNA(v) && !missing) talvo_stop("'x': column '", col, "' has ", sum(is.na(v)),
                                           " missing value(s).")
      absent[i] <- sum(is.na(v))
      levels_of[[col]] <- levels(v)
      # an ordered factor splits on its level order, as a number would
      cat_count[i] <- if (!is.ordered(v) && nlevels(v) >= 2L) nlevels(v) else 1L
      rows[[i]] <- as.double(as.integer(v))
    } else if (is.numeric(v) || is.logical(v)) {
      bad <- sum(!is.finite(v))  # NA and NaN are not finite either
      if (bad && !missing) talvo_stop("'x': column '", col, "' has ", bad,
                                      " missing or non-finite value(s).")
      absent[i] <- bad
      cat_count[i] <- 1L
      rows[[i]] <- as.double(v)
    } else {
      talvo_stop("'x': column '", col, "' is of class ", class(v)[1],
                 "; use numeric columns or factors.")
    }
  }
  if (missing) check_missing_predictors(absent, names(x), function(j) {
    v <- .subset2(x, j)
    if (is.numeric(v) || is.logical(v)) v else numeric(0)
  }, nrow(x))
  xm <- do.call(rbind, rows)  # a row per variable, as the growers read it
  list(x = xm, vars = names(x), n_cases = nrow(x), cat_count = cat_count,
       levels = levels_of, case_names = rownames(x))
}

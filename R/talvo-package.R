#' Talvo: joint and weighted regression forests for variable importance
#'
#' Talvo grows regression random forests whose chief product is a variable
#' importance table. \code{\link{joint_forest}} grows one forest over several
#' related data sets that share their predictors (plain, with selection
#' weights, or with grouped member columns in the last data set);
#' \code{\link{single_forest}} grows a forest on one data set with numeric
#' and categorical predictors. The same seed grows the same forest, bit for
#' bit. The native drivers can also be called directly through \code{.C}.
#'
#' @keywords internal
#' @useDynLib Talvo, .registration = TRUE
"_PACKAGE"

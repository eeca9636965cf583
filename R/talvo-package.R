#' Talvo: joint and weighted random forests for variable importance
#'
#' Talvo grows regression random forests, and classification forests for a
#' factor response, whose chief product is the importance of every
#' variable, per data set. The same seed grows the same
#' forest, bit for bit, whatever the chunk size and the number of threads.
#'
#' @section Growing forests:
#' \describe{
#'   \item{\code{\link{joint_forest}}}{one forest over several related data
#'     sets that share their predictors, each with its own cases and
#'     response: one tree shape for all, each data set with its own split
#'     points. With \code{var.weight} the candidate variables are drawn by
#'     selection weights; with \code{groups} the last data set holds a group
#'     of member columns per variable. Give a list of data sets, or one data
#'     frame and the column that splits it (\code{by}).}
#'   \item{\code{\link{single_forest}}}{a forest on one data set with numeric
#'     predictors and factors, optionally drawing candidates by weights.}
#' }
#' Both take a formula and a data frame, or predictors and a response, and
#' the settings users of \pkg{randomForest} know (\code{ntree}, \code{mtry},
#' \code{nodesize}, \code{maxnodes}, \code{replace}, \code{sampsize},
#' \code{importance}, \code{keep.forest}, \code{keep.inbag}), plus
#' \code{seed}, \code{cores}, \code{cluster} or \code{future} (the workers
#' of the user's \code{future::plan()}, see \code{\link{talvo_future}}) for
#' workers, \code{first.tree} for forests grown in parts and
#' \code{threads} (default: the option \code{talvo.threads}).
#'
#' @section Reading the results:
#' \describe{
#'   \item{\code{\link{importance}}}{the purity importance (decrease of the
#'     residual sum of squares) or the out-of-bag permutation importance,
#'     variables by data sets.}
#'   \item{\code{\link{oob_error}}}{out-of-bag mean squared error and
#'     percentage of variance explained, per data set.}
#'   \item{\code{\link[=plot.talvo_forest]{plot}}}{the importance of every
#'     variable in every data set, as dots or as a heatmap.}
#'   \item{\code{\link[=print.talvo_forest]{print}}, \code{summary}}{the
#'     settings, the data sets and the leading variables.}
#'   \item{\code{\link[=predict.joint_forest]{predict}}}{predictions for new
#'     cases (see also \code{\link{predict.single_forest}}); without new data,
#'     the out-of-bag predictions.}
#'   \item{\code{\link{combine}}, \code{c()}}{one forest from several grown on
#'     the same data with the same settings.}
#' }
#'
#' @section Beside randomForest and ranger:
#' Both packages have an \code{importance()} function, and \pkg{randomForest}
#' a \code{combine()}. Talvo's hand those packages' forests on to them, and
#' Talvo's \code{importance()} method is registered with theirs when they are
#' loaded, so \code{importance()} works on every forest whichever package was
#' attached last. To combine Talvo forests when \pkg{randomForest} was
#' attached after Talvo, use \code{c()}.
#'
#' @section Native drivers:
#' The four methods can also be called directly through \code{.C} by the
#' names of their native drivers, \code{Kovin_regRF} (joint),
#' \code{Talvo_regRF} (weighted joint), \code{Begolm_regRF} (grouped joint)
#' and \code{Dulmoc_regRF} (one data set), and \code{unpack_} unpacks a bit
#' set; the package's own header \file{inst/include/talvo/entry_points.h}
#' declares them, and the by-value routines, for other packages' native code.
#'
#' \code{.C} hands a routine pointers only, so these routines cannot see how
#' long a vector is: they rely on the lengths the header lists. Among them:
#' \code{xData} holds a row per case (\code{nVars} values per data set; the
#' grouped method's last data set \code{nGroupCols}) for \code{nCases} cases,
#' \code{yData} and \code{casePrediction} \code{nSets * nCases} values,
#' \code{setWeight} and \code{setSize} \code{nSets}, \code{oobCount}
#' \code{nCases}, \code{treeSize} \code{nTrees}, \code{importance}
#' \code{nVars * nSets} (twice that when the first of \code{impFlags} is
#' set), \code{catCount} and the selection weights \code{nVars}, and the tree
#' vectors \code{nTrees * nSets * maxNodes} cells when the first of
#' \code{keepFlags} is set (else one tree's); \code{unpack_} writes
#' \code{nBits} integers. Vectors that the flags leave unused may be passed
#' at length 1 (the header lists them). The values that decide where a
#' routine reads or writes (\code{dims} against \code{setSize} and
#' \code{sampleCap}, \code{maxNodes}, \code{nTry}, \code{catCount} and the
#' factor codes, the groups, \code{sampleSize}, \code{nTest}) are checked, and
#' a bad one stops the call with an R error naming the routine and the
#' argument; a vector shorter than its listed length is not seen. The R
#' interface (\code{joint_forest()}, \code{single_forest()}) passes every
#' vector with its length and is checked in full.
#'
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 100,
#'                     importance = TRUE, seed = 1)
#' fit
#' importance(fit)               # variables by months
#' importance(fit, type = 1)     # permutation importance
#' oob_error(fit)
#' plot(fit)
#' predict(fit, data.frame(Solar.R = 200, Wind = 8, Temp = 85, Month = 7))
#'
#' one <- single_forest(mpg ~ ., data = mtcars, ntree = 100, seed = 1)
#' oob_error(one)
#' @useDynLib Talvo, .registration = TRUE
#' @importFrom parallel nextRNGStream
"_PACKAGE"

#' Grow a joint regression forest
#'
#' A joint forest grows one forest over several related data sets that share
#' their predictor variables, each with its own cases and response. Every tree
#' has one shape for all data sets: a node splits on one variable chosen for
#' all data sets together, while every data set keeps its own split point and
#' node values. The chief product is the importance of every variable in every
#' data set.
#'
#' The method follows from what is given:
#' \itemize{
#'   \item neither \code{var.weight} nor \code{groups}: the joint forest;
#'   \item \code{var.weight}: the weighted joint forest, which draws the
#'     candidate variables of every split by these selection weights;
#'   \item \code{groups}: the grouped joint forest, in which the last data set
#'     holds, for each shared variable, a group of member columns; whenever a
#'     variable is examined, every case of the last data set takes the value
#'     of one member column drawn at random.
#' }
#' Selection weights together with a grouping are not supported and give an
#' error.
#'
#' Data sets may differ in size. Growing is done in chunks of trees
#' (\code{chunk.size}); between chunks (with workers, between rounds of one
#' chunk per worker) R shows progress and honours an interrupt, which returns
#' the trees grown so far with a warning (with \code{importance = TRUE},
#' together with their permutation importance). The chunk size never changes
#' the forest. By default every tree has a random stream of its own, so that
#' the forest depends on the seed alone, whatever the threads, workers and
#' chunks (see \code{rng}); with \code{rng = "sequential"} the same seed
#' grows the same trees and the same importance table as one call of the
#' native driver.
#'
#' Responses of any finite size are accepted: responses whose largest
#' magnitude lies beyond \eqn{2^{\pm 400}}{2^(+-400)} are grown on a copy
#' scaled by a power of two (which is exact, so the trees have the shape
#' they have for the unscaled response) and every figure is scaled back;
#' the stored trees then hold node values in the scaled unit, with the
#' exponent in \code{training$y_exponent}. A figure beyond the range of double
#' precision (such as the importance of a response near 1e300, which is of
#' the order of its square) is reported as \code{Inf} or 0, with a warning.
#' Weights are handled likewise, so weights near the ends of the double range
#' act as their ratios.
#'
#' In the grouped forest the split points of the last data set are thresholds
#' on member values. For prediction and for the out-of-bag figures the value
#' of a variable in the last data set is the mean of its member columns.
#'
#' @param x For the default method, a named list of numeric matrices or data
#'   frames, one per data set, with the same columns (in any order); a single
#'   matrix or data frame is one data set. For the formula method, a formula
#'   \code{response ~ predictors} (\code{.} for all other columns).
#' @param y A list of response vectors, numeric or factors (class outcomes,
#'   see the section on class outcomes), matching \code{x} (matched by
#'   name when both are named); a numeric vector when \code{x} is one data
#'   set.
#' @param data A data frame holding the response, the predictors and the
#'   column named by \code{by} (or a matrix, a list of variables or an
#'   environment, by default the formula's).
#' @param by The name of the column of \code{data} that splits it into the
#'   data sets, or a vector with one value per row of \code{data}. Data sets
#'   are named by its values (in level order for a factor).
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
#' @param na.action What to do with missing values (\code{NA}).
#'   \code{\link{na.grow}} (the default) keeps cases with missing predictor
#'   values and grows the trees through them: at a split, the cases of a
#'   data set missing its variable go to one side (with the larger part of
#'   its observed cases; for classes, the side that scores better there),
#'   stored for each data set apart, and \code{predict()} sends a missing
#'   value the same way (where no training case of the data set
#'   at the node had it missing, to the larger child); cases without a response are dropped with
#'   a message. In the grouped forest a case's value is missing where the
#'   member column drawn for it is; for prediction, the mean of a case's
#'   members that are not missing. \code{na.fail} reports the first column and data set with
#'   missing values; \code{na.omit} drops the incomplete rows;
#'   \code{na.exclude} drops them too, but pads the out-of-bag predictions
#'   with \code{NA} back to every row of each data set, and \code{predict()}
#'   then predicts rows with missing predictors as \code{NA}, as \code{lm()}
#'   does.
#' @param keep.data Keep a copy of the training data in the fit, as
#'   \code{data}: the data frame given to a formula method, or
#'   \code{list(x, y)} as given to a default method. By default the fit
#'   holds no copy: what prediction, \code{combine()} and the figures need
#'   (the terms, variable names and levels, the grouping, the responses) is
#'   computed during the fit and kept in \code{training}; functions that
#'   need the data take it as an argument.
#' @param set.weight Multiplier of each data set in the joint choice of the
#'   split variable, where every data set's gain (its decrease of the
#'   residual sum of squares) is weighed and summed.
#'   \describe{
#'     \item{\code{"inverse-variance"} (the default)}{1 / var(y) of each
#'       data set's response: every data set's gains count in units of its
#'       own response variance, as if the responses were standardised, so
#'       that one data set's forest does not depend on the units of
#'       another's response. The trees, predictions and figures stay in
#'       each data set's own units. One data set, and class outcomes, get
#'       the weight 1; so does a data set whose response is constant or has
#'       one case (it gains nothing anywhere).}
#'     \item{\code{"raw"} (or \code{1})}{the plain sum of the gains: a
#'       data set whose response varies more (or is measured in smaller
#'       units) shapes the shared trees more. The native drivers score
#'       this way with weights 1.}
#'     \item{numbers}{one per data set (named or in order), non-negative,
#'       not all zero, used as given.}
#'   }
#'   The weights used are in \code{fit$set_weight}; the forests that
#'   \code{importance_ci()} and \code{importance_test()} grow again follow
#'   the same rule on their data.
#' @param var.weight Selection weights of the variables (named or in column
#'   order); non-negative, not all zero, normalised to sum to 1. Giving them
#'   selects the weighted joint forest.
#' @param groups A named list: for every shared variable the names of its
#'   member columns in the last data set. Giving it selects the grouped joint
#'   forest. The member columns are laid out so that every group is
#'   contiguous; a column in several groups is copied.
#' @param ntree Number of trees.
#' @param mtry Candidate variables per split, from 1 to the number of
#'   variables. Default: a third of the variables, at least 1; for a class
#'   outcome \code{floor(sqrt(p))}.
#' @param nodesize Terminal node size: a child node with at most this many
#'   cases (in a data set) becomes a leaf there. Default: 5; 1 for a class
#'   outcome.
#' @param maxnodes The largest number of terminal nodes of a tree.
#'   Default: no limit, the trees grow until \code{nodesize} stops them.
#'   A limit larger than the sample can use costs nothing.
#' @param replace Draw the cases of every tree with replacement (the
#'   bootstrap, \code{TRUE}) or without (\code{FALSE}).
#' @param sampsize Cases drawn for every tree in each data set: one fraction
#'   between 0 and 1 for all data sets, or whole numbers, one per data set
#'   (named or in order) or one for all, at most the data set's size.
#'   Default: all cases with replacement, 63.2\% of them (rounded up)
#'   without. Cases not drawn for a tree are its out-of-bag cases. For a
#'   class outcome also cases per class: a vector naming every class (0 leaves
#'   a class out; the same in every data set) or a list naming every data set, each such a
#'   vector; every tree then draws that many cases of every class in each data
#'   set.
#' @param importance Also compute the out-of-bag permutation importance.
#' @param keep.forest Keep the trees, as \code{predict()} needs.
#' @param keep.inbag Keep the in-bag counts of every tree, case and data set.
#' @param chunk.size Trees grown per native call; by default about 50 chunks
#'   (fewer trees per chunk when the trees are large). With \code{rng =
#'   "per-tree"} and several threads, by default a chunk gives every thread
#'   at least four trees (about ten chunks), where that fits: the threads
#'   share out the trees of a chunk and wait for its last ones. The chunk
#'   size never changes the forest.
#' @param progress Progress messages (through \code{message()}, so also in
#'   logs of batch jobs): with \code{TRUE}, a fit that runs longer than ten
#'   seconds reports every ten seconds the share of trees grown, and then of
#'   the permutation importance computed, with an estimate of the time left.
#'   \code{FALSE} is silent; a number gives the seconds between messages.
#'   With \code{rng = "per-tree"} a fit on workers reports between rounds
#'   (with \code{future}, as blocks of trees come back);
#'   with \code{rng = "sequential"} fits on workers do not report.
#' @param cores Number of worker processes for parallel growth (forked where
#'   the platform allows, else a local socket cluster); at most the
#'   machine's cores (a larger value is lowered with a warning).
#' @param cluster An existing cluster from the \pkg{parallel} package to grow
#'   on instead of \code{cores}.
#' @param threads Threads of one native call (of every worker, with
#'   \code{cores}, \code{cluster} or \code{future}). The forest is the same,
#'   bit for bit, for every number of threads. Default: the option
#'   \code{talvo.threads}, else the cores this process may use: the
#'   machine's, or fewer where its CPU affinity (\code{taskset}, a batch
#'   scheduler's allocation) or its control group's CPU quota (a container's
#'   limit) allows fewer; at most 2 when \env{_R_CHECK_LIMIT_CORES_} is set;
#'   shared out among the \code{cores} worker processes. With
#'   \code{future}, every worker uses what the future framework gives it
#'   (\code{parallelly::availableCores()} there: one thread in each R
#'   session of a multisession plan, the job's cores under a scheduler).
#' @param future Grow on the workers of the future plan chosen with
#'   \code{future::plan()} (local R sessions, hosts of a socket cluster, jobs
#'   of a batch scheduler; the package never sets a plan, and needs
#'   \pkg{future} only for this). The trees are cut into one share per
#'   worker, so the data travel to each worker once; progress is reported
#'   as blocks of trees come back. The forest is the same, bit for bit, as
#'   with \code{threads = 1}, for every plan and number of workers. An
#'   interrupt returns the trees of the shares already back, with a
#'   warning; a failed worker stops the fit with its error. Needs \code{rng =
#'   "per-tree"}; not with \code{cores} or \code{cluster}. Default: the
#'   option \code{talvo.future}, else \code{FALSE}. See
#'   \code{\link{talvo_future}}.
#' @param first.tree The index of the first tree's stream (with \code{rng =
#'   "per-tree"}): the fit grows trees \code{first.tree}, ...,
#'   \code{first.tree + ntree - 1} of the forest of \code{seed}. Parts grown
#'   apart (on several machines) with one seed and ranges that do not
#'   overlap, joined with \code{c()} in any order, have the trees, in-bag
#'   counts, importance tables and out-of-bag error of one fit with all the
#'   trees, bit for bit (see \code{\link{combine}} and the examples); a part
#'   with \code{first.tree > 1} keeps its trees' out-of-bag predictions for
#'   this.
#' @param seed An integer seed. The caller's random state
#'   (\code{.Random.seed} and the generator kind) is left as it was.
#'   Default: one draw from the current random stream (with \code{rng =
#'   "sequential"}, the current random state, which growing then advances).
#' @param rng How the trees draw their random numbers.
#'   \describe{
#'     \item{\code{"per-tree"} (the default)}{Tree t has a stream of its
#'       own: R's L'Ecuyer-CMRG state \eqn{S_t}, where \eqn{S_1} is the
#'       state \code{set.seed(seed)} gives that kind and \eqn{S_{t+1}} is
#'       \code{parallel::nextRNGStream(}\eqn{S_t}\code{)}. The whole forest,
#'       the importance tables, the out-of-bag figures and the permutation
#'       importance depend on the seed alone: they are the same, bit for bit,
#'       for every \code{threads}, \code{cores}, cluster and
#'       \code{chunk.size}. Whole trees are grown side by side, one per
#'       thread, which is where threads pay most. Each thread holds a
#'       working copy of a bootstrap sample, so memory grows with the
#'       threads. Each tree's permutation importance continues that tree's
#'       stream.}
#'     \item{\code{"sequential"}}{One stream for the whole forest, R's
#'       current one after \code{set.seed(seed)}: the forest is the one the
#'       package's native driver grows in a single call with that seed. Tree
#'       t + 1 starts where tree t's draws ended, so the trees are grown one
#'       after another and threads only share out the nodes of each tree,
#'       which pays less. With \code{cores} or \code{cluster} every worker
#'       has a stream of its own (the L'Ecuyer streams of \code{seed}), so
#'       the forest depends on the number of workers. The per-tree importance
#'       tables are not kept.}
#'   }
#' @param clusters Clustered cases (repeated measures of one subject, patients
#'   of one clinic): for the formula method the name of a column of
#'   \code{data}, a one-sided formula such as \code{~ id}, or a vector with
#'   one value per row; for the default method a list with one vector of
#'   cluster labels per data set. Every tree then draws whole clusters
#'   within each data set (with or without replacement, as \code{replace}
#'   says): every case of a drawn cluster enters the tree as often as its
#'   cluster was drawn, and a case is out of bag only when its cluster is.
#'   \code{sampsize} then counts clusters (by default all of them with
#'   replacement, 63.2 \% without). \code{importance_ci()} then subsamples
#'   whole clusters and \code{importance_test()} keeps each cluster's
#'   responses together. The column is no predictor unless the formula
#'   names it. Labels belong to their data set: the same label in two data
#'   sets names two clusters. Clustered trees are grown one native call per
#'   tree (rng \code{"per-tree"} only; not for the grouped method).
#' @param ... Further arguments of the default method.
#'
#' @return An object of class \code{joint_forest}: a list with, among others,
#'   \code{importance} (variables by data sets), \code{importance_oob} (the
#'   permutation importance, when asked for), \code{predicted} (out-of-bag
#'   predictions per data set), \code{mse} and \code{rsq} (out-of-bag mean
#'   squared error and percentage of variance explained per data set),
#'   \code{tree_size}, \code{importance_trees} (with \code{rng =
#'   "per-tree"}: \code{purity}, the importance table of every tree, an array
#'   variables by data sets by trees), \code{rng}, \code{threads},
#'   \code{cores}, \code{sampsize} (cases drawn per tree and data set),
#'   \code{training} (what the fit keeps of its training data, see
#'   \code{keep.data}), for the formula method \code{formula}, \code{terms}
#'   and \code{by}, and, when kept, \code{forest} (the trees, packed: what
#'   prediction reads, which only the package's own calls read), \code{inbag} (in-bag
#'   counts, cases by data sets by trees) and \code{data}.
#'
#' @seealso \code{\link{importance}}, \code{\link{predict.joint_forest}},
#'   \code{\link{plot.talvo_forest}}, \code{\link{combine}},
#'   \code{\link{single_forest}}.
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
#' Classification forests are grown with a stream per tree (\code{rng =
#' "per-tree"}).
#' }
#' @examples
#' aq <- airquality
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                     na.action = na.omit, ntree = 50, seed = 1)
#' fit
#' importance(fit)
#'
#' # the same from a list of data sets, with selection weights
#' aq <- na.omit(airquality)
#' x <- split(aq[c("Solar.R", "Wind", "Temp")], aq$Month)
#' y <- split(aq$Ozone, aq$Month)
#' w <- joint_forest(x, y, var.weight = c(Solar.R = 1, Wind = 2, Temp = 2),
#'                   ntree = 50, seed = 1)
#' w$method
#' # a forest grown in two parts (on two machines, say), joined with c()
#' aq <- na.omit(airquality)
#' part1 <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                       ntree = 30, seed = 7)
#' part2 <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                       ntree = 20, seed = 7, first.tree = 31)
#' whole <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                       ntree = 50, seed = 7)
#' identical(c(part1, part2)$forest, whole$forest)
#' identical(c(part2, part1)$importance, whole$importance)
#' @export
joint_forest <- function(x, ...) UseMethod("joint_forest")

#' @rdname joint_forest
#' @export
joint_forest.formula <- function(x, data, by, ..., na.action = na.grow,
                                 keep.data = FALSE, clusters = NULL) {
  formula <- x
  keep.data <- check_flag(keep.data, "keep.data")
  data <- formula_data(if (missing(data)) environment(formula) else data, formula)
  if (missing(by)) talvo_stop("'by' must name the column of 'data' that splits it into data sets.")
  if (is.character(by) && length(by) == 1L) {
    if (!by %in% names(data))
      talvo_stop("'by': 'data' has no column '", by, "'.")
    check_unique_columns(data, by)
    by_name <- by
    by_values <- data[[by]]
  } else {
    if (length(by) != nrow(data))
      talvo_stop("'by' must be a column name or have one value per row of 'data' (",
                 nrow(data), "), not ", length(by), ".")
    by_name <- NULL
    by_values <- by
  }
  if (anyNA(by_values)) talvo_stop("'by' has missing values.")
  dots <- list(...)
  cl <- if (!is.null(clusters)) cluster_column(clusters, data)
  # the cluster column is no predictor unless the formula names it
  frame_data <- if (!is.null(cl$name) && !cl$name %in% all.vars(formula))
    data[setdiff(names(data), cl$name)] else data
  mf <- formula_frame(formula, frame_data, by_name)
  resp <- mf$response
  xvars <- mf$predictors
  groups <- dots$groups
  members <- NULL
  if (!is.null(groups)) {
    members <- unique(unlist(groups, use.names = FALSE))
    unknown <- setdiff(members, names(data))
    if (length(unknown))
      talvo_stop("'groups' names member column(s) ", quote_names(unknown),
                 " that 'data' does not have.")
    check_unique_columns(data, members)
  }
  probe <- data.frame(resp = resp, xvars, check.names = FALSE)
  if (!is.null(members)) probe <- cbind(probe, data[members])
  dropped <- dropped_rows(probe, na.action, rownames(data))
  keep <- !seq_len(nrow(data)) %in% dropped
  f <- if (is.factor(by_values)) droplevels(by_values[keep]) else factor(by_values[keep])
  sets <- levels(f)
  xs <- split(xvars[keep, , drop = FALSE], f)
  ys <- split(if (is.factor(resp)) resp[keep] else as.vector(resp)[keep], f)
  if (!is.null(members)) {
    last <- sets[length(sets)]
    xs[[last]] <- data[keep, , drop = FALSE][f == last, members, drop = FALSE]
  }
  resp_name <- deparse(formula[[2L]])
  cluster_sets <- if (!is.null(cl)) {
    if (anyNA(cl$values[keep])) talvo_stop("'clusters' has missing values.")
    split(cl$values[keep], f)
  }
  fit <- tryCatch(joint_forest.default(xs, ys, clusters = cluster_sets, ...,
                                       na.action = inner_na_action(na.action)),
                  error = function(e)
    stop_as_data_error(e, resp_name, "^'y': the response "))
  fit$call <- forest_call(match.call(), "joint_forest", mf$formula)
  fit <- name_response(fit, resp_name)
  fit$formula <- mf$formula
  fit$terms <- mf$terms
  fit$by <- by_name
  fit$na.action <- per_set_dropped(dropped, factor(as.character(by_values), levels = sets),
                                   rownames(data))
  if (keep.data) fit$data <- data
  pad_excluded(fit)
}

#' @rdname joint_forest
#' @export
joint_forest.default <- function(x, y, set.weight = NULL, var.weight = NULL,
                                 groups = NULL, ntree = 500L, mtry = NULL,
                                 nodesize = NULL, maxnodes = NULL, replace = TRUE,
                                 sampsize = NULL, importance = FALSE, keep.forest = TRUE,
                                 keep.inbag = FALSE, chunk.size = NULL,
                                 progress = TRUE, cores = 1L,
                                 cluster = NULL, future = getOption("talvo.future", FALSE),
                                 seed = NULL, first.tree = 1L,
                                 threads = getOption("talvo.threads"),
                                 rng = c("per-tree", "sequential"),
                                 keep.data = FALSE, clusters = NULL, na.action = na.grow,
                                 missing.side = NULL, ...) {
  refuse_dots(list(...), "joint_forest")
  keep.data <- check_flag(keep.data, "keep.data")
  d <- prepare_joint(x, y, set.weight = set.weight, var.weight = var.weight,
                     groups = groups, threads = layout_threads(threads, cores),
                     na.action = na.action)
  dropped <- d$na_dropped
  d$na_dropped <- NULL
  clusters <- check_clusters(clusters, d$sets, d$set_size, dropped)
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
  fit$call <- forest_call(match.call(), "joint_forest")
  if (keep.data) fit$data <- list(x = x, y = y)
  if (!is.null(dropped)) {
    fit$na.action <- dropped
    fit <- pad_excluded(fit)
  }
  fit
}

# Lays the data sets out for the native joint growers:
#   x     array [nVars, nSets, nCases] (joint layout), or for the grouped
#         method a matrix [rowWidth, nCases];
#   xj    the joint layout used for prediction (for the grouped method the
#         last data set holds the mean of each variable's member columns);
#   y     matrix [nSets, nCases]; rows beyond a data set's size are padding.
# The predictors are laid out on up to 'threads' threads.
prepare_joint <- function(x, y, set.weight = NULL, var.weight = NULL,
                          groups = NULL, threads = 1L, na.action = stats::na.fail) {
  if (!is.null(var.weight) && !is.null(groups))
    talvo_stop("selection weights ('var.weight') and a grouping ('groups') ",
               "cannot be combined: no joint method draws candidates by weight ",
               "in grouped data. Give one of them.")
  given <- joint_data_sets(x, y)
  sets <- given$sets
  # the rows na.action drops, per data set
  dropped <- stats::setNames(vector("list", length(sets)), sets)
  missing <- FALSE
  for (s in seq_along(sets)) {
    kept <- drop_missing_rows(given$x[[s]], given$y[[s]], na.action, sets[s])
    given$x[[s]] <- kept$x
    given$y[[s]] <- kept$y
    if (!is.null(kept$dropped)) dropped[[s]] <- kept$dropped
    missing <- kept$grow
  }
  if (all(vapply(dropped, is.null, TRUE))) {
    dropped <- NULL
  } else {
    # every data set's, of the same class
    cls <- if (na_choice(na.action) == "exclude") "exclude" else "omit"
    for (s in seq_along(sets)) if (is.null(dropped[[s]]))
      dropped[[s]] <- structure(integer(0), names = character(0), class = cls)
  }
  grouped <- !is.null(groups)
  layout <- NULL
  plain <- if (!grouped) plain_data_sets(given$x, sets)
  if (!is.null(plain)) {
    # numeric matrices and data frames: laid out where they lie
    shared <- plain$shared
    set_size <- plain$set_size
    laid <- lay_out_columns(given$x, plain$orders, set_size, length(shared), joint = TRUE,
                            threads = threads)
    for (s in seq_along(sets)) {
      of_set <- paste0(" of ", set_label(sets[s]))
      if (!missing) {
        stop_if_missing(laid$missing, shared, s, of_set)
        next
      }
      xs <- given$x[[s]]
      at <- if (is.null(plain$orders[[s]])) seq_along(shared) else plain$orders[[s]]
      check_missing_predictors(laid$missing[, s], shared, function(j)
        if (is.matrix(xs)) xs[, at[j]] else .subset2(xs, at[j]), set_size[s], of_set)
    }
    laid$xj <- laid$x
    levels <- list()
    case_names <- plain$case_names
  } else {
    frames <- joint_frames(given$x, sets, groups, missing)
    shared <- attr(frames, "shared")
    if (grouped) {
      n_sets <- length(sets)
      layout <- check_groups(groups, shared, frames[[n_sets]], sets[n_sets])
      check_numeric_columns(frames[[n_sets]][unique(layout$columns)], sets[n_sets],
                            missing = missing)
    }
    set_size <- vapply(frames, nrow, 1L)
    levels <- attr(frames, "levels")
    case_names <- lapply(frames, rownames)
  }
  ys <- lapply(seq_along(sets), function(s) check_response(given$y[[s]], sets[s], set_size[s]))
  if (is.null(plain)) laid <- joint_layout(frames, layout, threads)
  classes <- vapply(ys, is.factor, TRUE)
  class_levels <- NULL
  if (any(classes)) {
    if (!all(classes))
      talvo_stop("'y': the responses of ", quote_names(sets[classes]), " are class ",
                 "outcomes but those of ", quote_names(sets[!classes]), " are numeric; ",
                 "a joint forest has responses of one kind.")
    class_levels <- class_levels_of(ys, "'y'")
    ys <- lapply(ys, class_codes, class_levels)
  }
  laid$y <- joint_responses(ys, set_size)
  response <- if (any(classes)) list(y = laid$y, exponent = 0L) else scale_response(laid$y)
  method <- if (grouped) "grouped" else if (!is.null(var.weight)) "weighted" else "joint"
  sw <- set_weights(set.weight, sets, response$y, set_size, classes = any(classes))
  vw <- if (is.null(var.weight)) NULL
        else check_weights(var.weight, shared, "var.weight", "variable")
  list(kind = "joint", method = method, sets = sets, vars = shared,
       n_sets = length(sets), n_vars = length(shared), n_cases = max(set_size),
       set_size = set_size, x = laid$x, xj = laid$xj, y = response$y,
       y_exponent = response$exponent, class_levels = class_levels,
       set_weight = sw$weight, set_weight_rule = sw$rule, var_weight = vw, layout = layout,
       levels = levels, case_names = case_names,
       member_names = if (grouped) names(frames[[length(sets)]]) else NULL,
       grows_missing = missing, na_dropped = dropped,
       na_columns = if (missing) missing_columns(laid$xj, length(shared), length(sets)))
}

# The multipliers of the data sets in the joint score, and the rule they
# follow ("inverse-variance", "raw" or "given"). By default every data set's
# gains count in units of its own response variance, 1 / var(y), so that no
# data set shapes the shared trees more because its response is measured in
# smaller units; one data set keeps the weight 1, and so do class outcomes,
# whose gains have no unit. "raw" is the plain sum of gains. Weights given
# as numbers are kept as they are: the native score uses them as plain
# multipliers, so normalising them could move exact ties (only extreme ones
# are scaled, by a power of two, on their way to the score). 'y' is the
# response matrix [data sets, cases] as grown (scaled by a common power of
# two, which changes no choice).
set_weights <- function(set.weight, sets, y, set_size, classes = FALSE) {
  n_sets <- length(sets)
  rule <- if (is.null(set.weight)) { if (classes) "raw" else "inverse-variance" }
          else if (is.character(set.weight)) {
            if (length(set.weight) != 1L || !set.weight %in% c("inverse-variance", "raw"))
              talvo_stop("'set.weight' must be \"inverse-variance\" (the default), \"raw\" ",
                         "(the plain sum of the data sets' gains) or numbers, one per data set.")
            set.weight
          } else "given"
  w <- switch(rule,
    raw = rep(1, n_sets),
    `inverse-variance` = vapply(seq_len(n_sets), function(s) {
      v <- if (n_sets > 1L && set_size[s] > 1L) stats::var(y[s, seq_len(set_size[s])]) else 0
      # a constant response (or one case) gains nothing anywhere
      if (v > 0 && is.finite(1 / v)) 1 / v else 1
    }, 1),
    given = if (is.numeric(set.weight) && length(set.weight) == 1L && is.null(names(set.weight)))
              check_weights(rep(set.weight, n_sets), sets, "set.weight", "data set",
                            normalise = FALSE)
            else check_weights(set.weight, sets, "set.weight", "data set", normalise = FALSE))
  list(weight = stats::setNames(as.double(w), sets), rule = rule)
}

# The data sets and responses as two lists of the same length, in the order
# of the data sets, with the data sets' names (set1, set2, ... where none is
# given).
joint_data_sets <- function(x, y) {
  if (is.data.frame(x) || is.matrix(x)) {
    x <- list(x)
    if (!is.list(y) || is.data.frame(y)) y <- list(y)
  }
  if (!is.list(x) || !length(x))
    talvo_stop("'x' must be a non-empty list of data sets (matrices or data frames).")
  n_sets <- length(x)
  sets <- names(x)
  if (is.null(sets)) sets <- rep("", n_sets)
  sets[!nzchar(sets)] <- paste0("set", seq_len(n_sets))[!nzchar(sets)]
  if (anyDuplicated(sets))
    talvo_stop("'x': duplicated data set name(s) ", quote_names(unique(sets[duplicated(sets)])), ".")
  if (!is.list(y) || is.data.frame(y))
    talvo_stop("'y' must be a list of numeric responses, one per data set in 'x'.")
  if (length(y) != n_sets)
    talvo_stop("'y' has ", length(y), " responses for ", n_sets, " data sets in 'x'.")
  if (!is.null(names(y)) && !is.null(names(x)) && all(nzchar(names(y)))) {
    if (anyDuplicated(names(y)))
      talvo_stop("'y': duplicated data set name(s) ",
                 quote_names(unique(names(y)[duplicated(names(y))])), ".")
    if (!setequal(names(y), sets))
      talvo_stop("'y': the names of its data sets (", quote_names(names(y)),
                 ") do not match those of 'x' (", quote_names(sets), ").")
    y <- y[sets]
  }
  list(x = x, y = y, sets = sets)
}

# Every data set as a data frame with the shared columns in the order of the
# first (the shared variables of a grouped forest of one data set are the
# names of the groups); the last data set of a grouped forest keeps its own
# member columns. The shared names are the attribute "shared".
joint_frames <- function(x, sets, groups, missing = FALSE) {
  n_sets <- length(sets)
  frames <- vector("list", n_sets)
  for (s in seq_len(n_sets)) {
    frames[[s]] <- as_frame(x[[s]], sets[s])
    if (!nrow(frames[[s]])) talvo_stop("'x': ", set_label(sets[s]), " is empty (no cases).")
  }
  grouped <- !is.null(groups)
  shared <- if (grouped && n_sets == 1L) names(groups) else names(frames[[1L]])
  plain_sets <- if (grouped) seq_len(n_sets - 1L) else seq_len(n_sets)
  for (s in plain_sets) {
    cols <- names(frames[[s]])
    check_same_columns(cols, shared, sets[s], sets[1L])
    if (!identical(cols, shared)) frames[[s]] <- frames[[s]][shared]
  }
  levels <- if (length(plain_sets)) joint_levels(frames[plain_sets], sets[plain_sets])
  for (s in plain_sets) {
    frames[[s]] <- level_codes(frames[[s]], levels, sets[s])
    check_numeric_columns(frames[[s]], sets[s], missing = missing)
  }
  attr(frames, "shared") <- shared
  attr(frames, "levels") <- levels
  frames
}

# Numeric matrices and data frames of plain numeric columns, checked as
# joint_frames() checks them (with the same messages in the same order), but
# left as they are: NULL if any data set is something else. Returns the
# shared names (those of the first data set), the sizes and case names of the
# data sets, and for each the position of every shared column in it (NULL
# where the data set has them in that order).
plain_data_sets <- function(x, sets) {
  for (xs in x)
    if (!(plain_matrix(xs) || is.data.frame(xs) && plain_columns(xs))) return(NULL)
  n_sets <- length(sets)
  cols <- vector("list", n_sets)
  set_size <- integer(n_sets)
  for (s in seq_len(n_sets)) {
    xs <- x[[s]]
    cn <- if (is.matrix(xs)) colnames(xs) else names(xs)
    if (is.matrix(xs) && is.null(cn)) cn <- default_column_names(ncol(xs))
    check_column_names(cn, paste0("'x': ", set_label(sets[s])),
                       paste0(" of ", set_label(sets[s])), "x")
    set_size[s] <- nrow(xs)
    if (!set_size[s]) talvo_stop("'x': ", set_label(sets[s]), " is empty (no cases).")
    cols[[s]] <- cn
  }
  shared <- cols[[1L]]
  orders <- vector("list", n_sets)
  for (s in seq_len(n_sets)) {
    check_same_columns(cols[[s]], shared, sets[s], sets[1L])
    if (!identical(cols[[s]], shared)) orders[[s]] <- match(shared, cols[[s]])
  }
  # the row names a data frame gives a matrix
  case_names <- lapply(unname(x), function(xs)
    if (is.matrix(xs) && is.null(rownames(xs))) as.character(seq_len(nrow(xs)))
    else rownames(xs))
  list(shared = shared, set_size = set_size, orders = orders, case_names = case_names)
}

# A data set must have the shared columns, and no others.
check_same_columns <- function(cols, shared, set, first_set) {
  missing <- setdiff(shared, cols)
  extra <- setdiff(cols, shared)
  if (length(missing))
    talvo_stop("'x': ", set_label(set), " lacks column(s) ", quote_names(missing),
               " of ", set_label(first_set), ".")
  if (length(extra))
    talvo_stop("'x': ", set_label(set), " has column(s) ", quote_names(extra),
               " that ", set_label(first_set), " lacks.")
}

# The checked data frames in the native layouts (see prepare_joint);
# 'layout' is the grouping of the last data set, or NULL.
joint_layout <- function(frames, layout, threads = 1L) {
  n_sets <- length(frames)
  n_vars <- length(attr(frames, "shared"))
  set_size <- vapply(frames, nrow, 1L)
  grouped <- !is.null(layout)
  plain <- if (grouped) seq_len(n_sets - 1L) else seq_len(n_sets)
  sources <- vector("list", n_sets)
  for (s in plain) {
    f <- frames[[s]]
    # a numeric column of a class of its own is laid out as `v + 0` gives it
    for (j in seq_along(f)) if (is.object(.subset2(f, j))) f[[j]] <- .subset2(f, j) + 0
    sources[[s]] <- f
  }
  if (grouped) {
    members <- as.matrix(frames[[n_sets]][layout$columns]) + 0
    sources[[n_sets]] <- group_means(members, layout)
  }
  # the means of member columns are laid out as they are
  xj <- lay_out_columns(sources, vector("list", n_sets), set_size, n_vars,
                        joint = TRUE, plus_zero = !grouped | seq_len(n_sets) < n_sets,
                        threads = threads)$x
  if (!grouped) return(list(x = xj, xj = xj))
  n_cases <- max(set_size)
  rows <- n_vars * (n_sets - 1L)
  xg <- matrix(0, rows + length(layout$columns), n_cases)
  if (n_sets > 1L)
    xg[seq_len(rows), ] <- xj[, seq_len(n_sets - 1L), , drop = FALSE]
  xg[rows + seq_along(layout$columns), seq_len(set_size[n_sets])] <- t(members)
  list(x = xg, xj = xj)
}

# The responses as the matrix [data sets, cases], zeros beyond a data set's size.
joint_responses <- function(ys, set_size) {
  ym <- matrix(0, length(ys), max(set_size))
  for (s in seq_along(ys)) ym[s, seq_len(set_size[s])] <- ys[[s]]
  ym
}

# The grouping: every shared variable needs at least one member column of
# the last data set. Identical groups share one block; every other group gets
# its own contiguous block, so a column in several groups is copied.
check_groups <- function(groups, shared, last, last_set) {
  if (!is.list(groups) || is.null(names(groups)) || any(!nzchar(names(groups))))
    talvo_stop("'groups' must be a named list: for every variable the names of ",
               "its member columns in the last data set.")
  if (anyDuplicated(names(groups)))
    talvo_stop("'groups' names variable(s) ",
               quote_names(unique(names(groups)[duplicated(names(groups))])),
               " more than once.")
  unknown <- setdiff(names(groups), shared)
  if (length(unknown))
    talvo_stop("'groups' names unknown variable(s) ", quote_names(unknown), ".")
  # every test below runs over all groups at once: a list searched by name,
  # or a vector grown, once per variable costs time that grows with the
  # square of the variables
  members <- unname(groups[shared])
  empty <- vapply(members, function(m) is.null(m) || !length(m), TRUE)
  not_names <- !empty & !vapply(members, is.character, TRUE)
  stray <- logical(length(members))  # with a member that is no column
  ok <- which(!empty & !not_names)
  if (length(ok)) {
    owner <- rep(ok, lengths(members[ok]))
    stray[unique(owner[!(unlist(members[ok], use.names = FALSE) %in% names(last))])] <- TRUE
  }
  first_bad <- which(empty | not_names | stray)[1]
  if (!is.na(first_bad)) {
    v <- shared[first_bad]
    if (empty[first_bad])
      talvo_stop("'groups' leaves variable '", v, "' without member columns.")
    if (not_names[first_bad])
      talvo_stop("'groups': the members of variable '", v, "' must be column names.")
    talvo_stop("'groups': member column(s) ",
               quote_names(setdiff(members[[first_bad]], names(last))), " of variable '", v,
               "' are not columns of ", set_label(last_set), ".")
  }
  members <- lapply(members, as.character)
  twice <- which(vapply(members, anyDuplicated, 1L) > 0L)
  if (length(twice))
    talvo_stop("'groups': variable '", shared[twice[1]], "' names member column(s) ",
               quote_names(unique(members[[twice[1]]][duplicated(members[[twice[1]]])])),
               " more than once.")
  # identical groups share the block of the first of them
  keys <- vapply(members, paste, "", collapse = "\r")
  first <- match(keys, keys)
  own <- first == seq_along(keys)
  size <- lengths(members)
  start <- integer(length(shared))
  start[own] <- cumsum(c(1L, size[own]))[seq_len(sum(own))]
  list(columns = unlist(members[own], use.names = FALSE), group_start = start[first],
       group_size = size, groups = stats::setNames(members, shared))
}

# Mean of each variable's member columns, per case: m has the laid-out
# member columns. A case's missing members are left out of its mean (NaN
# where all are missing).
group_means <- function(m, layout) {
  out <- matrix(0, nrow(m), length(layout$group_start))
  na_rm <- anyNA(m)
  for (i in seq_along(layout$group_start)) {
    cols <- layout$group_start[i] - 1L + seq_len(layout$group_size[i])
    out[, i] <- rowMeans(m[, cols, drop = FALSE], na.rm = na_rm)
  }
  out
}

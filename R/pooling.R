#' Did pooling the data sets help each of them?
#'
#' For every data set of a joint forest, its out-of-bag error in the joint
#' forest against that of a separate forest grown on that data set alone,
#' with the same settings (method, number of trees, \code{mtry},
#' \code{nodesize}, \code{maxnodes}, sampling and cases drawn per tree). The
#' two forests predict every case of the data set out of bag, so their
#' squared errors are paired case by case: the difference of the mean
#' squared errors is the mean of the per-case differences
#' \eqn{d_i = (y_i - \hat y^{joint}_i)^2 - (y_i - \hat y^{alone}_i)^2}, and
#' its interval is the t interval of that mean, \eqn{\bar d \pm
#' t_{n-1} sd(d)/\sqrt n}, over the cases that both forests predicted.
#' A negative difference means that pooling helped the data set; a positive
#' one that borrowing from the other data sets hurt it, as can happen to a
#' small data set whose response behaves differently from the others.
#'
#' What the interval measures: how far the difference could move with other
#' cases from the data set's population, the two forests held as they are
#' (they are grown once). It leaves out the variability of growing them on
#' other training data, which \code{bench/} measures for its simulations.
#' With clustered cases (\code{clusters}), the differences are summed per
#' cluster and the standard error is that of a mean of cluster totals.
#'
#' @param fit A \code{joint_forest}.
#' @param data Its training data, as \code{\link{importance_ci}} takes it.
#' @param level Confidence level of the intervals.
#' @param threads Threads of every separate forest; default as for a forest.
#' @param seed An integer seed of the separate forests; the random state of
#'   the session is left as it was. Without it the seeds are drawn from the
#'   current random stream.
#' @return A data frame of class \code{talvo_pooling}, one row per data set:
#'   \code{set}, \code{cases} (predicted by both), \code{joint_mse}
#'   (for a classification forest \code{joint_brier}: the loss is each
#'   case's Brier score, and so for \code{alone_brier}),
#'   \code{alone_mse}, \code{difference} (joint minus alone), \code{se},
#'   \code{lower}, \code{upper} and \code{relative} (the difference as a
#'   share of the separate forest's error).
#' @seealso \code{\link{importance_heterogeneity}}, \code{\link{oob_error}}.
#' @examples
#' aq <- na.omit(airquality)
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                     ntree = 50, seed = 1)
#' pooling_benefit(fit, aq, seed = 2)
#' @export
pooling_benefit <- function(fit, data, level = 0.95, threads = getOption("talvo.threads"),
                            seed = NULL) {
  check_forest(fit)
  if (fit$kind == "single")
    talvo_stop("'fit': a single-data-set forest pools nothing; give a joint forest.")
  level <- check_level(level)
  if (!is.null(threads)) threads <- check_count(threads, "threads")
  sets <- training_sets(fit, data)
  seeds <- job_seeds(seed, length(fit$sets))
  t_level <- 1 - (1 - level) / 2
  classes <- is_class_forest(fit)
  rows <- lapply(seq_along(fit$sets), function(s) {
    alone <- grow_alone(fit, sets, s, seeds[1L, s], threads)
    joint <- joint_oob_predictions(fit, s)
    y <- sets$y[[s]]
    if (NROW(joint) != length(y))
      talvo_stop("'data': ", set_label(fit$sets[s]), " has ", length(y),
                 " complete cases, but the forest was grown on ", NROW(joint), ".")
    # each case's loss: the squared error, or for a class forest the Brier
    # score of the out-of-bag probabilities
    joint_loss <- case_loss(fit, y, joint)
    alone_loss <- case_loss(fit, y, if (classes) alone$prob[[1L]] else alone$predicted[[1L]])
    d <- joint_loss - alone_loss
    ok <- is.finite(d)
    m <- sum(ok)
    diff <- if (m) mean(d[ok]) else NA_real_
    se <- paired_se(d[ok], cluster_of_cases(fit, s, ok))
    q <- if (is.finite(se$df) && se$df >= 1) stats::qt(t_level, se$df) else NA_real_
    alone_mse <- if (m) mean(alone_loss[ok]) else NA_real_
    data.frame(set = fit$sets[s], cases = m,
               joint_mse = if (m) mean(joint_loss[ok]) else NA_real_,
               alone_mse = alone_mse, difference = diff, se = se$se,
               lower = diff - q * se$se, upper = diff + q * se$se,
               relative = diff / alone_mse, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  if (classes) names(out)[names(out) == "joint_mse"] <- "joint_brier"
  if (classes) names(out)[names(out) == "alone_mse"] <- "alone_brier"
  structure(out, class = c("talvo_pooling", "data.frame"), level = level, ntree = fit$ntree,
            by = fit$by, paired_over = if (is.null(fit$clusters)) "cases" else "clusters")
}

# The standard error of a mean of paired differences, with its degrees of
# freedom: of independent cases, or, given the cluster of every case, of a
# mean of cluster totals (the ratio estimator's linearisation).
paired_se <- function(d, cluster = NULL) {
  m <- length(d)
  if (m < 2L) return(list(se = NA_real_, df = NA_real_))
  if (is.null(cluster)) return(list(se = stats::sd(d) / sqrt(m), df = m - 1))
  g <- length(unique(cluster))
  if (g < 2L) return(list(se = NA_real_, df = NA_real_))
  total <- rowsum(d - mean(d), cluster, reorder = FALSE)[, 1L]
  list(se = sqrt(g / (g - 1) * sum(total^2)) / m, df = g - 1)
}

# The joint forest's out-of-bag predictions of data set s, one per case it
# was grown on (rows that na.exclude padded in are left out).
joint_oob_predictions <- function(fit, s) {
  p <- if (is_class_forest(fit)) fit$prob[[s]] else fit$predicted[[s]]
  drop <- fit$na.action[[fit$sets[s]]]
  if (inherits(drop, "exclude") && length(drop))
    p <- if (is.matrix(p)) p[-drop, , drop = FALSE] else p[-drop]
  unname(p)
}

# Each case's out-of-bag loss: the squared error of a prediction, or for a
# class forest (pred the probabilities, cases by classes) the Brier score,
# NA where the case was never out of bag.
case_loss <- function(fit, y, pred) {
  if (!is_class_forest(fit)) return((y - pred)^2)
  onehot <- outer(match(as.character(y), fit$classes), seq_along(fit$classes), `==`) + 0
  rowSums((unname(pred) - onehot)^2)
}

# The clusters of data set s's cases (those flagged 'ok'), or NULL when the
# forest has none.
cluster_of_cases <- function(fit, s, ok) {
  ids <- fit$clusters[[fit$sets[s]]]
  if (is.null(ids)) NULL else ids[ok]
}

# A forest grown on data set s alone with the settings of 'fit': its method
# (the grouped method for the last data set of a grouped forest), its trees,
# mtry, node sizes, sampling and cases drawn per tree.
grow_alone <- function(fit, sets, s, seed, threads) {
  grouped_last <- identical(fit$method, "grouped") && s == length(fit$sets)
  d <- prepare_joint(sets$x[s], sets$y[s],
                     var.weight = if (identical(fit$method, "weighted")) fit$var_weight,
                     groups = if (grouped_last) fit$groups, na.action = fit_na_action(fit))
  size <- if (fit$replace) fit$sampsize[[s]] else min(fit$sampsize[[s]], d$set_size)
  # a per-class draw: the classes as the joint forest drew them in this data set
  if (!is.null(fit$sampsize_class))
    size <- stats::setNames(fit$sampsize_class[, s], fit$training$class_levels)
  st <- grow_settings(d, ntree = fit$ntree, mtry = fit$mtry, nodesize = fit$nodesize,
                      maxnodes = fit$maxnodes, replace = fit$replace, importance = FALSE,
                      keep.forest = FALSE, keep.inbag = FALSE, chunk.size = NULL,
                      progress = FALSE, cores = 1L, cluster = NULL, seed = seed,
                      sampsize = size, threads = threads,
                      rng = if (identical(fit$rng, "sequential")) "sequential" else "per-tree",
                      missing.side = fit_missing_side(fit))
  st <- cluster_settings(st, d, fit$clusters[s], fit$sampsize[[s]])
  grow_forest(d, st)
}

#' @rdname pooling_benefit
#' @param x The result of \code{pooling_benefit()}.
#' @param digits Significant digits shown.
#' @param ... Not used.
#' @export
print.talvo_pooling <- function(x, digits = 4L, ...) {
  cat(sprintf(paste0("Out-of-bag error of the joint forest against a forest of each data ",
                     "set alone (%d trees each); difference = joint - alone, negative: ",
                     "pooling helped; %g%% intervals paired over the %s\n"),
              attr(x, "ntree"), 100 * attr(x, "level"),
              if (is.null(attr(x, "paired_over"))) "cases" else attr(x, "paired_over")))
  df <- x
  class(df) <- "data.frame"
  print(df, digits = digits, row.names = FALSE)
  invisible(x)
}

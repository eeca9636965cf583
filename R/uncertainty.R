#' Confidence intervals for variable importance from subsamples
#'
#' The importance of every variable in every data set, and the difference
#' of a variable's importance between two data sets, with confidence
#' intervals that reflect the sampling variability of the data, by the
#' subsampling method of Ishwaran and Lu (2019). The forest is grown again,
#' with the settings of \code{fit}, on \code{B} subsamples drawn without
#' replacement: from every data set \code{ratio} of its cases. The spread of
#' the subsample estimates, rescaled from the subsample size b to the full
#' size n, estimates the variance of the estimate of \code{fit}, and the
#' intervals are normal-theory intervals around that estimate.
#'
#' Three rescalings are offered. The subsampling estimator
#' \eqn{b/(n B) \sum_k (\theta_k - \bar\theta)^2} (\code{method =
#' "subsample"}) assumes that the variance falls as 1/n. The delete-d
#' jackknife \eqn{b/(d B) \sum_k (\theta_k - \hat\theta)^2} with d = n - b
#' (\code{method = "jackknife"}) measures the spread around the estimate of
#' \code{fit}, and so also counts as variance the bias of the smaller
#' subsample forests, whose importance is smaller for strong variables. The
#' default, \code{method = "centred"}, takes the jackknife's factor b/d
#' around the mean of the subsample estimates \eqn{\bar\theta}, which
#' leaves that bias out. In simulations of four designs (equal and unequal
#' sizes from 80 to 400 cases, correlated predictors, nonlinear effects and
#' an interaction, heavy-tailed uneven noise; 100 replications each, see
#' \file{bench/README.md}) the intervals at ratio 0.5 covered, averaged
#' over the variables and data sets, 84 to 94 \% with the subsampling
#' estimator, 97.6 to 99.7 \% with the jackknife (up to 1.7 times too
#' wide), and 95.5 to 98.4 \% with the default (at ratio 0.25 it fell to
#' 91 \% in the hardest design, at 0.75 it rose to 98 to 99 \%). Coverage
#' varies from variable to
#' variable: the intervals of strong variables are the shortest relative to
#' their true spread (coverage down to 85 to 93 \%), those of noise
#' variables the longest.
#'
#' Differences between data sets. A forest fits a larger data set better,
#' so the importance of the same effect grows with the number of cases:
#' the difference within \code{fit} between a data set of 80 cases and one
#' of 400 with the same model excluded 0 in 17 to 27 \% of the simulations
#' for the strongest variable. By default (\code{difference = "equal-size"})
#' a difference is therefore estimated on \code{B} further subsamples that
#' draw the same number m of cases from every data set, \code{ratio} of the
#' smallest one: the estimate is the mean over these subsamples of the
#' difference within each subsample forest, and its variance is the spread
#' of these differences times the method's factor for m of n cases
#' (averaged over the two data sets) plus 1/B. With the same model the
#' difference is then 0 whatever the sizes; its intervals excluded 0 in at
#' most 2 \% of the simulations, and covered the mean difference in 94 to
#' 100 \% for real differences. Such a difference is one of importances at
#' m cases per data set, smaller and less often detected than at the full
#' sizes (a real difference between data sets of 150 and 80 cases was
#' found in 29 \% of the simulations, against 73 \% by the confounded
#' difference within \code{fit}); for the purity importance it is that of a
#' subsample of m cases. \code{difference = "full"} takes the difference
#' within \code{fit} instead, at each data set's own size: with data sets
#' of equal size that is the more powerful comparison.
#' A joint forest gives every data set the same trees, so the importances of
#' two data sets in one forest are paired tree by tree, and either
#' difference is taken within every forest: its interval does not suffer
#' from the noise that two separate forests would add.
#'
#' What an interval answers: how much the importance would change with
#' another sample of cases from the same population, that is, how large the
#' effect of a variable is in a data set and how sure that figure is. It
#' does not answer whether the variable matters at all: the permutation
#' importance of a variable without an effect of its own is not 0. It
#' scatters around 0, and is positive where the variable is correlated with
#' one that has an effect (0.1 to 0.3 for noise correlated 0.3 with the
#' effects of the simulations, 1.2 to 1.9 for one correlated 0.8), so an
#' interval may exclude 0 for a variable without an effect, or include it
#' for a weak real effect. Whether a variable matters is the question
#' \code{\link{importance_test}} answers, against a stated null; the two
#' can disagree on real data in both directions. The Monte Carlo error of a
#' single forest (\code{importance(fit, se = TRUE)}) is only the part of
#' the error that comes from the forest's own randomness.
#'
#' Clusters. For a forest grown with \code{clusters} every subsample draws
#' whole clusters, b of the n clusters of every data set, and b, n and d
#' count clusters. Two things change then. First, the default \code{ratio}
#' is 0.75: an effect that varies only between clusters is learnt from the
#' clusters alone, and a forest grown on half of a few tens of them finds
#' much less of it than the fit does (in the simulations below the importance
#' of such a variable fell from 0.95 to 0.62 at 10 of 20 clusters, to 0.83 at
#' 15), so the half-size subsample forests neither centre nor spread as the
#' fit would, and the intervals came out short. Second, the intervals take
#' Student's t quantiles on n - 1 degrees of freedom (for a difference, of
#' the data set with fewer clusters) instead of the normal ones, as
#' cluster-level inference usually does: the variance estimate rests on the
#' clusters, often a few tens, not on the cases. In simulations of two data
#' sets of 20 or 40 clusters of 5 cases (\file{bench/heterogeneity.R}, 50
#' trees, B = 100, 400 replications) the default covered the importance of
#' a cluster-level variable in 90.4 \% of the intervals at 20 clusters
#' (90.2 \% with 200 trees) and 94.5 \% at 40 (with ratio 0.5 and normal
#' quantiles, B = 50: 83.5 and 90.0 \%), and that of a variable varying within
#' clusters in 95.5 to 98 \%. So with 20 clusters the intervals of a
#' cluster-level effect are still somewhat short. The misses are one-sided:
#' with few clusters the estimate and its standard error rise and fall
#' together, so an interval misses mostly below the truth, where the
#' estimate fell low by chance.
#' Without \code{clusters}, a forest of clustered data resamples single
#' cases and its intervals for a cluster-level variable are far too short
#' (61 to 67 \% in the same simulations).
#'
#' The purity importance is a sum over the cases in a tree, so the
#' subsample replicates of every data set's own size are multiplied by n/b
#' before they are compared with the full estimate. The permutation
#' importance, an increase of a mean squared error, is used as it is.
#'
#' Ishwaran and Lu suggest b of about the square root of n for large data;
#' the related data sets this package is meant for are often small (tens of
#' cases per data set), so the default here is half of each data set.
#'
#' @param fit A \code{joint_forest} or \code{single_forest}.
#' @param data The data the forest was grown on: for a forest grown from a
#'   formula the data frame (with the \code{by} column), else
#'   \code{list(x = , y = )} as passed to the default method. It may be
#'   left out when the forest was grown with \code{keep.data = TRUE}.
#'   Other data are refused: every data set must have the fit's cases,
#'   in the same row order, with the same responses and predictor values
#'   (the fit keeps a checksum of them). Extra columns, and rows whose
#'   forest variables or response are missing, are ignored.
#' @param type \code{"permutation"} (the forest must have been grown with
#'   \code{importance = TRUE}) or \code{"purity"}.
#' @param B Number of subsamples.
#' @param ratio Fraction of every data set's cases in a subsample, strictly
#'   between 0 and 1; with clusters, of its clusters. Default: 0.5, or 0.75
#'   for a forest grown with \code{clusters} (see Details).
#' @param level Confidence level of the intervals.
#' @param pairs Data set pairs whose differences are wanted: a list of
#'   pairs of data set names, a two-column character matrix, or \code{NULL}
#'   (the default) for all pairs. \code{FALSE} gives none.
#' @param method \code{"centred"} (the default), \code{"jackknife"} or
#'   \code{"subsample"}: how the spread of the subsample estimates is
#'   rescaled to the full size, see Details.
#' @param difference How the differences between data sets are estimated:
#'   \code{"equal-size"} (the default) on \code{B} further subsamples that
#'   draw the same number of cases from every data set, \code{ratio} of the
#'   smallest one, so that a larger data set does not show a larger
#'   importance only because the forest fits it better; \code{"full"} as
#'   the difference within \code{fit}, at each data set's own size, with
#'   the spread of the subsample differences (see Details).
#' @param threads Threads of every forest grown. Default: as for a forest
#'   (the option \code{talvo.threads}, else all cores), but 1 when
#'   \code{cores} is more than 1.
#' @param cores Worker processes growing the subsample forests at once. The
#'   result does not depend on it.
#' @param future Grow the subsample forests on the workers of the future
#'   plan chosen with \code{future::plan()}, one contiguous share of the
#'   subsamples per worker; the result is the same, bit for bit. Not with
#'   \code{cores}. Default: the option \code{talvo.future}, else
#'   \code{FALSE}. See \code{\link{talvo_future}}.
#' @param seed An integer seed for the subsamples and forests; the random
#'   state of the session is left as it was. Without it the seeds are drawn
#'   from the current random stream.
#' @param progress Progress messages while the forests grow, as for a
#'   forest (see \code{\link{joint_forest}}): \code{TRUE} reports every ten
#'   seconds in a run longer than that, \code{FALSE} is silent, a number
#'   gives the seconds between messages. With \code{cores} the messages come
#'   between rounds of a few forests per worker.
#' @return A data frame of class \code{talvo_importance_ci} with columns
#'   \code{variable}, \code{set}, \code{versus} (\code{NA}, or for a
#'   difference the data set subtracted), \code{estimate}, \code{se},
#'   \code{lower} and \code{upper}. Attribute \code{replicates} holds the
#'   subsample estimates (variables by data sets by subsamples), and with
#'   equal-size differences \code{difference_replicates} those of the
#'   equal-size subsamples and \code{equal_size} their m. It has a
#'   \code{plot()} method.
#' @references Ishwaran H, Lu M (2019). Standard errors and confidence
#'   intervals for variable importance in random forest regression,
#'   classification, and survival. \emph{Statistics in Medicine} 38, 558-582.
#' @seealso \code{\link{importance}}, \code{\link{importance_test}}.
#' @examples
#' aq <- na.omit(airquality)
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                     ntree = 50, importance = TRUE, seed = 1)
#' ci <- importance_ci(fit, aq, B = 20, pairs = list(c("7", "5")), seed = 2)
#' ci
#' plot(ci)
#' @export
importance_ci <- function(fit, data, type = c("permutation", "purity"), B = 100L,
                          ratio = NULL, level = 0.95, pairs = NULL,
                          method = c("centred", "jackknife", "subsample"),
                          difference = c("equal-size", "full"),
                          threads = getOption("talvo.threads"), cores = 1L,
                          seed = NULL, progress = TRUE,
                          future = getOption("talvo.future", FALSE)) {
  check_forest(fit)
  type <- match_choice(type, "type")
  method <- match_choice(method, "method")
  difference <- match_choice(difference, "difference")
  check_type_available(fit, type)
  B <- check_count(B, "B", 2L)
  ratio <- subsample_ratio(ratio, fit)
  level <- check_level(level)
  cores <- check_count(cores, "cores")
  future <- check_future(future, cores)
  threads <- job_threads(threads, cores)
  report <- progress_reporter(check_progress(progress))
  pairs <- check_pairs(pairs, fit$sets)
  sets <- training_sets(fit, data)
  # the units subsampled: cases, or whole clusters when the forest has them
  n <- subsample_units(fit, lengths(sets$y))
  b <- pmin(n - 1L, pmax(2L, floor(ratio * n)))
  if (any(n < 3L))
    talvo_stop("'data': ", fit_set_label(fit, which(n < 3L)[1L]),
               " has fewer than 3 ", if (is.null(fit$clusters)) "cases" else "clusters",
               ", too few to subsample.")
  equal <- difference == "equal-size" && nrow(pairs) > 0L
  # the equal-size subsamples have seeds of their own, after those of the
  # subsamples of every data set's own size
  seeds <- job_seeds(seed, if (equal) 2L * B else B)
  job <- list(fit = regrow_record(fit), sets = sets, seeds = seeds, n = n, b = b, B = B,
              equal = if (equal) equal_size(n, ratio), type = type, threads = threads)
  all_reps <- keep_random_state(run_replicates(ncol(seeds), "ci_replicate", job, cores,
                                               future, report, "Growing subsample forests"))
  as_array <- function(r) array(unlist(r, use.names = FALSE),
                                c(length(fit$vars), length(fit$sets), length(r)),
                                dimnames = list(fit$vars, shown_sets(fit), NULL))
  reps <- as_array(all_reps[seq_len(B)])
  est <- importance_table(fit, type)
  eq_reps <- if (equal) as_array(all_reps[B + seq_len(B)])
  # the importance of an extreme response is worked with in a safe range (a
  # power of two, exactly), so that squared deviations neither overflow nor
  # vanish; 'unit' takes the figures back
  all_figures <- c(est, reps, eq_reps)
  e <- range_exponent(all_figures[is.finite(all_figures)], response_safe_exponent)
  unit <- function(v) if (e) times_pow2(v, e) else v
  if (e) {
    reps <- times_pow2(reps, -e); est <- times_pow2(est, -e)
    if (equal) eq_reps <- times_pow2(eq_reps, -e)
  }
  z <- reference_quantile(level, fit, n)
  spread <- function(theta, est, factor) {
    centre <- if (method == "jackknife") est else rowMeans(theta)
    factor * rowMeans((theta - centre)^2)
  }
  factor <- variance_factor(method, b, n)
  shown <- shown_sets(fit)
  rows <- list()
  for (s in seq_along(fit$sets)) {
    v <- spread(matrix(reps[, s, ], ncol = B), est[, s], factor[s])
    rows[[length(rows) + 1L]] <- interval_rows(fit$vars, shown[s], NA_character_,
                                               est[, s], sqrt(v), z[s])
  }
  for (p in seq_len(nrow(pairs))) {
    i <- match(pairs[p, 1L], fit$sets); j <- match(pairs[p, 2L], fit$sets)
    dd <- if (equal) equal_size_difference(matrix(eq_reps[, i, ] - eq_reps[, j, ], ncol = B),
                                           variance_factor(method, equal_size(n, ratio),
                                                           n[c(i, j)]))
          else list(estimate = est[, i] - est[, j],
                    se = sqrt(spread(matrix(reps[, i, ] - reps[, j, ], ncol = B),
                                     est[, i] - est[, j], (factor[i] + factor[j]) / 2)))
    rows[[length(rows) + 1L]] <- interval_rows(fit$vars, pairs[p, 1L], pairs[p, 2L],
                                               dd$estimate, dd$se, max(z[c(i, j)]))
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  for (col in c("estimate", "se", "lower", "upper")) out[[col]] <- unit(out[[col]])
  structure(out, class = c("talvo_importance_ci", "data.frame"), replicates = unit(reps),
            difference_replicates = if (equal) unit(eq_reps), type = type, B = B, ratio = ratio,
            level = level, method = method,
            difference = if (nrow(pairs)) difference,
            equal_size = if (equal) equal_size(n, ratio),
            units = if (is.null(fit$clusters)) "cases" else "clusters",
            n_trees = fit$ntree, by = fit$by)
}

# The share of every data set's units in a subsample: as given, else 0.5,
# or 0.75 for a forest with clusters. A cluster-level effect is learnt from
# the clusters alone, and a forest grown on half of a few tens of them finds
# much less of it than the fit (in bench/heterogeneity.R its importance fell
# from 0.95 to 0.62 at 10 of 20 clusters, to 0.83 at 15): such subsample
# forests no longer vary as the fit would, and the intervals came out short.
subsample_ratio <- function(ratio, fit) {
  if (is.null(ratio)) return(if (is.null(fit$clusters)) 0.5 else 0.75)
  if (!is.numeric(ratio) || length(ratio) != 1L || is.na(ratio) || ratio <= 0 || ratio >= 1)
    talvo_stop("'ratio' must be a number strictly between 0 and 1.")
  ratio
}

# The quantile of the intervals, one per data set: the normal one, or with
# clusters Student's t on (clusters - 1) degrees of freedom, since then the
# variance estimate rests on the clusters, often a few tens, and not on the
# cases.
reference_quantile <- function(level, fit, n) {
  p <- 1 - (1 - level) / 2
  if (is.null(fit$clusters)) return(rep(stats::qnorm(p), length(n)))
  stats::qt(p, n - 1)
}

# The factor that turns the spread of subsample estimates of size b into
# the variance of an estimate from n cases: b/n for the subsampling
# estimator, b/(n - b) for the delete-d jackknife, around the full estimate
# or (the default, "centred") around the subsample mean. In simulations of
# several designs (bench/README.md) the subsampling estimator gives too
# short intervals and the jackknife around the full estimate, which counts
# the bias of the smaller subsample forests as variance, too long ones.
variance_factor <- function(method, b, n) {
  if (method == "subsample") b / n else b / (n - b)
}

# Replicate k of importance_ci(): the forest regrown on subsample k, its
# importance table. Replicates 1..B draw 'b' of every data set's units and
# their purity importance is scaled to the full size; those after B (the
# equal-size subsamples of the differences) draw 'equal' units of every
# data set and stay at their size.
ci_replicate <- function(k, job) {
  n <- job$n; sets <- job$sets; fit <- job$fit
  own_size <- k <= job$B
  m <- if (own_size) job$b else rep(job$equal, length(n))
  rows <- with_seed_of(job$seeds[1L, k], lapply(seq_along(n), function(i)
    subsample_cases(n[i], m[i], fit$clusters[[i]])))
  sub <- list(x = Map(function(x, r) x[r, , drop = FALSE], sets$x, rows),
              y = Map(function(y, r) y[r], sets$y, rows))
  names(sub$x) <- names(sub$y) <- fit$sets
  f <- regrow(fit, sub, job$seeds[2L, k], importance = job$type == "permutation",
              threads = job$threads, clusters = subsample_clusters(fit, rows))
  m_imp <- importance_table(f, job$type)
  if (job$type == "purity" && own_size)
    m_imp <- sweep(m_imp, 2L, lengths(sets$y) / lengths(rows), "*")
  m_imp
}

# The cases of every data set in an equal-size subsample: 'ratio' of the
# smallest data set.
equal_size <- function(n, ratio) as.integer(max(2L, min(min(n) - 1L, floor(ratio * min(n)))))

# A difference between two data sets at equal footing: the mean over the
# subsamples of the difference within each subsample forest, where every
# data set gave m cases. Its variance is that of the mean over subsamples:
# the spread of the subsample differences times the method's variance
# factor for m of n cases ('factor', one per data set, averaged over the
# two), the data's share, plus 1 / B, the share of the subsamples drawn.
equal_size_difference <- function(theta, factor) {
  B <- ncol(theta)
  est <- rowMeans(theta)
  v <- rowSums((theta - est)^2) / (B - 1)
  list(estimate = est, se = sqrt((mean(factor) + 1 / B) * v))
}

interval_rows <- function(vars, set, versus, est, se, z) {
  data.frame(variable = vars, set = set, versus = versus, estimate = unname(est),
             se = unname(se), lower = unname(est - z * se), upper = unname(est + z * se),
             stringsAsFactors = FALSE)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    talvo_stop("'level' must be a number strictly between 0 and 1.")
  level
}

# The pairs of data sets to difference, as a two-column character matrix.
check_pairs <- function(pairs, sets) {
  if (isFALSE(pairs) || length(sets) < 2L) return(matrix(character(0), 0L, 2L))
  if (is.null(pairs)) return(t(utils::combn(sets, 2L)))
  if (is.list(pairs)) {
    ok <- vapply(pairs, function(p) length(p) == 2L, TRUE)
    if (!all(ok)) talvo_stop("'pairs': every pair must name two data sets.")
    pairs <- do.call(rbind, lapply(pairs, as.character))
  }
  if (!is.matrix(pairs) || ncol(pairs) != 2L)
    talvo_stop("'pairs' must be a list of pairs of data set names or a two-column matrix.")
  pairs <- matrix(as.character(pairs), ncol = 2L)
  unknown <- setdiff(as.vector(pairs), sets)
  if (length(unknown))
    talvo_stop("'pairs' names unknown data set(s) ", quote_names(unknown), ".")
  if (any(pairs[, 1L] == pairs[, 2L]))
    talvo_stop("'pairs': a data set cannot be compared with itself.")
  pairs
}

#' @rdname importance_ci
#' @param x The result of \code{importance_ci()} or \code{importance_test()}.
#' @param digits Significant digits shown.
#' @param ... Not used.
#' @export
print.talvo_importance_ci <- function(x, digits = 4L, ...) {
  a <- attributes(x)
  # subsetting keeps the class but drops the attributes: then the rows alone
  if (!is.null(a$type) && !is.null(a$B)) {
    # what was subsampled: cases, or whole clusters (results of earlier
    # versions say nothing: cases)
    clusters <- identical(a$units, "clusters")
    cat(sprintf("%s importance, %g%% intervals from %d subsamples of %g of %s data set (%s)\n",
                if (a$type == "purity") "Purity" else "Permutation", 100 * a$level, a$B,
                a$ratio, if (clusters) "the clusters of every" else "every",
                switch(a$method, jackknife = "delete-d jackknife",
                       subsample = "subsampling",
                       centred = "delete-d jackknife around the subsample mean")))
    if (identical(a$difference, "equal-size"))
      cat(sprintf("Differences between data sets: on subsamples of %d %s of every data set\n",
                  a$equal_size, if (clusters) "clusters" else "cases"))
    if (clusters)
      cat("Quantiles: Student's t on the data set's clusters less one\n")
  }
  print_rows(x, digits, drop_empty = "versus")
  invisible(x)
}

# The rows of a result as a plain data frame, without its bulky attributes;
# a column of 'drop_empty' that holds only NA is left out.
print_rows <- function(x, digits, drop_empty = character(0)) {
  df <- as.data.frame(unclass(x), stringsAsFactors = FALSE, optional = TRUE)
  for (col in intersect(drop_empty, names(df))) if (all(is.na(df[[col]]))) df[[col]] <- NULL
  print(df, digits = digits, row.names = FALSE)
}

#' Plot confidence intervals of variable importance
#'
#' One panel with the interval of every variable in every data set (one
#' colour per data set, variables ranked by their largest estimate) and,
#' when the object holds differences between data sets, a second panel with
#' the intervals of the differences and a line at zero.
#'
#' @param x The result of \code{\link{importance_ci}}.
#' @param top Number of variables shown, the most important first.
#' @param main Title.
#' @param ... Not used.
#' @return \code{x}, invisibly.
#' @export
plot.talvo_importance_ci <- function(x, top = 20L, main = NULL, ...) {
  top <- check_count(top, "top")
  a <- attributes(x)
  own <- x[is.na(x$versus), , drop = FALSE]
  diff <- x[!is.na(x$versus), , drop = FALSE]
  best <- tapply(own$estimate, own$variable, max)
  vars <- names(sort(best, decreasing = TRUE))[seq_len(min(top, length(best)))]
  if (is.null(main))
    main <- sprintf("%s importance, %g%% intervals (%d subsamples)",
                    if (a$type == "purity") "Purity" else "Permutation", 100 * a$level, a$B)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  if (nrow(diff)) graphics::layout(matrix(1:2, 1L))
  sets <- unique(own$set)
  interval_chart(own, vars, sets, own$set, set_colours(length(sets)),
                 xlab = "Importance", main = if (nrow(diff)) "In every data set" else main,
                 legend_title = if (is.null(a$by)) "Data set" else a$by)
  if (nrow(diff)) {
    lab <- paste(diff$set, "-", diff$versus)
    contrasts <- unique(lab)
    interval_chart(diff, vars, contrasts, lab, set_colours(length(contrasts)),
                   xlab = "Difference of importance", main = "Between data sets",
                   legend_title = "Difference", zero = TRUE)
    graphics::mtext(main, side = 3, line = -1.3, outer = TRUE, font = 2)
  }
  invisible(x)
}

# Horizontal intervals, one row per variable, one offset line per group.
interval_chart <- function(df, vars, groups, group_of, cols, xlab, main,
                           legend_title, zero = FALSE) {
  nv <- length(vars); ng <- length(groups)
  lab_width <- max(graphics::strwidth(vars, units = "inches", cex = 0.8))
  graphics::par(mai = c(graphics::par("csi") * (4.5 + 1.1 * (1 + ceiling(ng / 4))) + 0.1,
                       max(0.6, lab_width + 0.3), 0.9, 0.2))
  keep <- df$variable %in% vars
  xr <- range(c(df$lower[keep], df$upper[keep], df$estimate[keep], if (zero) 0),
              finite = TRUE)
  yy <- rev(seq_len(nv))
  graphics::plot(xr, c(0.5, nv + 0.5), type = "n", yaxt = "n", xlab = xlab, ylab = "",
                 main = main)
  graphics::abline(h = yy, col = "grey90")
  if (zero) graphics::abline(v = 0, lty = 2, col = "grey40")
  graphics::axis(2, at = yy, labels = vars, las = 1, cex.axis = 0.8, tick = FALSE)
  off <- if (ng > 1L) seq(0.3, -0.3, length.out = ng) else 0
  for (g in seq_len(ng)) {
    d <- df[group_of == groups[g] & keep, , drop = FALSE]
    y <- yy[match(d$variable, vars)] + off[g]
    graphics::segments(d$lower, y, d$upper, y, col = cols[g], lwd = 2)
    graphics::points(d$estimate, y, pch = 19, col = cols[g], cex = 0.8)
  }
  # the legend below the axis title (which sits on margin line 3), centred
  usr <- graphics::par("usr")
  per_inch <- diff(usr[3:4]) / graphics::par("pin")[2L]
  below <- usr[3L] - 4.3 * graphics::par("csi") * per_inch
  graphics::legend(mean(usr[1:2]), below, legend = groups, col = cols, pch = 19, lwd = 2,
                   ncol = min(ng, 4L), bty = "n", title = legend_title, cex = 0.75,
                   xjust = 0.5, yjust = 1, xpd = NA)
}

#' Permutation tests of variable importance against noise
#'
#' A p-value for every variable in every data set, by the permutation
#' method of Altmann et al. (2010): the response is permuted, the forest
#' grown again with the settings of \code{fit}, and the importance of every
#' variable recorded, \code{S} times; the p-value of a variable is the share
#' of these null importances that reach its importance in \code{fit},
#' \eqn{(1 + \#\{null \ge observed\}) / (S + 1)}. In a joint forest the
#' response is permuted within one data set at a time, so that the null of
#' that data set is tested while the other data sets keep their signal and
#' shape the trees as they did: \code{S} forests per data set tested. With
#' \code{null = "variable"} or \code{"conditional"} one variable is tested
#' at a time: \code{S} forests per variable and data set.
#'
#' The null hypotheses, and what they mean for the p-values (from a
#' simulation of three data sets of 150 to 300 cases with a clear, a weak
#' and no effect of the variable tested, a nonlinear effect and t noise;
#' 100 replications, \code{S = 39}; see \file{bench/README.md}):
#' \describe{
#'   \item{\code{"response"}}{The data set's response carries no
#'     information about any predictor. Every variable is tested at once.
#'     In a data set with signal a noise variable reaches a smaller
#'     importance than under this null, because the real effects take the
#'     splits first, so its p-values bunch near 0.5 and the test is
#'     conservative for it (0 to 1.5 \% of the noise variables had
#'     p <= 0.05); power for weak effects is lost (28 \%); and a variable
#'     that only correlates with a real effect is flagged (24 \% for a
#'     correlation of 0.8), since under the null nothing is related to the
#'     response. Use it to ask whether a data set's response depends on its
#'     predictors at all.}
#'   \item{\code{"variable"}}{The column of the variable tested is permuted
#'     in that data set: the null is that the variable is independent of
#'     the response and of every other predictor. For noise independent of
#'     everything the p-values are uniform (2.5 \% at 0.05, 25 \% at 0.25),
#'     with power 55 \% for the weak effect; a noise variable correlated
#'     with a real effect breaks this null and is flagged (96 \% at a
#'     correlation of 0.8).}
#'   \item{\code{"conditional"}}{The variable tested is split into its
#'     least-squares fit on the other predictors of the data set (factors
#'     as indicators) and the residuals, and the residuals are permuted:
#'     the null is that the response does not depend on the variable once
#'     the others are known, with the variable a linear function of the
#'     others plus exchangeable noise. Its p-values were close to uniform
#'     for every kind of noise variable, independent or correlated with a
#'     real effect (1.5 to 4.5 \% at 0.05, 20 to 22 \% at 0.25), with power
#'     47 \% for the weak effect and 100 \% for the clear one. It needs a
#'     numeric variable; where the variable depends on the others in a
#'     nonlinear way the linear fit leaves part of that dependence in the
#'     residuals, and the test may flag it.}
#' }
#'
#' What it tests: whether a variable's importance in a data set is larger
#' than under the null. It does not measure how large the effect is; see
#' \code{\link{importance_ci}}, whose intervals answer that question. The
#' two can disagree on real data in both directions: a variable without an
#' effect of its own has an importance that is not 0 (positive when it
#' correlates with a real effect), and a weak effect's interval may include
#' 0 while its test rejects.
#'
#' @inheritParams importance_ci
#' @param S Number of permutations per data set (and, for \code{null =
#'   "variable"} or \code{"conditional"}, per variable). With \code{S =
#'   19, 39, 99, ...} a level of 0.05 is reached exactly.
#' @param sets Data sets to test (names); all by default.
#' @param null What is permuted, and so the null hypothesis tested (see
#'   Details): \code{"response"} (the default) the response of the data
#'   set, which tests every variable at once; \code{"variable"} the column
#'   of each variable named in \code{var}, one at a time;
#'   \code{"conditional"} the residuals of each such variable's linear fit
#'   on the other predictors.
#' @param var For \code{null = "variable"} and \code{"conditional"}, the
#'   names of the variables to test.
#' @param cores Worker processes growing the null forests at once. The
#'   result does not depend on it.
#' @param future Grow the null forests on the workers of the future
#'   plan chosen with \code{future::plan()}, one contiguous share of the
#'   permutations per worker; the result is the same, bit for bit. Not with
#'   \code{cores}. Default: the option \code{talvo.future}, else
#'   \code{FALSE}. See \code{\link{talvo_future}}.
#' @return A data frame of class \code{talvo_importance_test} with columns
#'   \code{variable}, \code{set}, \code{importance} (of \code{fit}),
#'   \code{null_mean} (the mean null importance) and \code{p_value}.
#'   Attribute \code{null} holds the null importances (variables by data
#'   sets tested by permutations).
#' @references Altmann A, Tolosi L, Sander O, Lengauer T (2010). Permutation
#'   importance: a corrected feature importance measure.
#'   \emph{Bioinformatics} 26, 1340-1347.
#' @seealso \code{\link{importance_ci}}, \code{\link{importance}}.
#' @examples
#' aq <- na.omit(airquality)
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                     ntree = 50, importance = TRUE, seed = 1)
#' importance_test(fit, aq, S = 19, sets = c("5", "7"), seed = 3)
#' @export
importance_test <- function(fit, data, type = c("permutation", "purity"), S = 100L,
                            sets = NULL, null = c("response", "variable", "conditional"),
                            var = NULL,
                            threads = getOption("talvo.threads"),
                            cores = 1L, seed = NULL, progress = TRUE,
                            future = getOption("talvo.future", FALSE)) {
  check_forest(fit)
  type <- match_choice(type, "type")
  null <- match_choice(null, "null")
  check_type_available(fit, type)
  S <- check_count(S, "S")
  cores <- check_count(cores, "cores")
  future <- check_future(future, cores)
  threads <- job_threads(threads, cores)
  report <- progress_reporter(check_progress(progress))
  shown <- shown_sets(fit)
  if (is.null(sets)) sets <- shown
  sets <- as.character(sets)
  which_set <- match(sets, shown)
  if (anyNA(which_set))
    talvo_stop("'sets' names unknown data set(s) ", quote_names(sets[is.na(which_set)]), ".")
  one_variable <- null != "response"
  tested <- if (one_variable) check_tested_variables(var, fit$vars, null) else fit$vars
  data_sets <- training_sets(fit, data)
  if (null == "conditional")
    linear_parts <- conditional_parts(fit, data_sets, tested, which_set)
  # one job per permutation, data set and (for the tests of one variable)
  # variable
  jobs <- expand.grid(rep = seq_len(S),
                      var = if (one_variable) match(tested, fit$vars) else NA_integer_,
                      set = which_set)
  seeds <- job_seeds(seed, nrow(jobs))
  job <- list(fit = regrow_record(fit), sets = data_sets, jobs = jobs, seeds = seeds,
              null = null, type = type, threads = threads,
              linear_parts = if (null == "conditional") linear_parts)
  draws <- keep_random_state(run_replicates(nrow(jobs), "null_replicate", job, cores,
                                            future, report, "Growing null forests"))
  # variables by data sets by permutations; the jobs ran permutations
  # fastest, then variables (one each for a test of one variable), then
  # data sets
  draws <- unlist(draws, use.names = FALSE)
  null_imp <- if (one_variable)
    aperm(array(draws, c(S, length(tested), length(sets))), c(2L, 3L, 1L))
  else aperm(array(draws, c(length(tested), S, length(sets))), c(1L, 3L, 2L))
  dimnames(null_imp) <- list(tested, sets, NULL)
  est <- importance_table(fit, type)[tested, which_set, drop = FALSE]
  reached <- apply(sweep(null_imp, 1:2, est, ">="), 1:2, sum)
  out <- data.frame(variable = rep(tested, length(sets)),
                    set = rep(sets, each = length(tested)),
                    importance = as.vector(est), null_mean = as.vector(apply(null_imp, 1:2, mean)),
                    p_value = as.vector((1 + reached) / (S + 1)), stringsAsFactors = FALSE)
  structure(out, class = c("talvo_importance_test", "data.frame"), null = null_imp,
            type = type, S = S, null_hypothesis = null)
}

# The variables of a test of one variable at a time: names of the forest's
# variables.
check_tested_variables <- function(var, vars, null) {
  if (is.null(var))
    talvo_stop("'var': null = \"", null, "\" tests the variables named in 'var'; name at ",
               "least one.")
  if (!is.character(var) || !length(var) || anyNA(var))
    talvo_stop("'var' must name variables of the forest.")
  unknown <- setdiff(var, vars)
  if (length(unknown))
    talvo_stop("'var' names unknown variable(s) ", quote_names(unknown), ".")
  unique(var)
}

# For the conditional null: in every data set tested, each tested variable
# split into its least-squares fit on the other predictors (factors as
# indicator columns, with an intercept) and the residuals, which the null
# forests permute. Keyed "variable set".
conditional_parts <- function(fit, data_sets, tested, which_set) {
  out <- list()
  for (s in which_set) {
    if (identical(fit$method, "grouped") && s == length(fit$sets))
      talvo_stop("'null': the conditional null is not available for the last data set of ",
                 "a grouped forest, whose variables are groups of columns; give 'sets'.")
    x <- data_sets$x[[s]][fit$vars]
    gaps <- names(x)[vapply(x, anyNA, TRUE)]
    if (length(gaps))
      talvo_stop("'null': the conditional null fits each variable on the others and needs ",
                 "complete predictors; ", fit_set_label(fit, s), " has missing values in ",
                 quote_names(gaps), ".")
    for (v in tested) {
      if (!is.numeric(x[[v]]))
        talvo_stop("'var': the conditional null needs numeric variables; '", v,
                   "' is ", class(x[[v]])[1L], ".")
      rest <- x[setdiff(fit$vars, v)]
      others <- if (length(rest)) stats::model.matrix(~ ., rest) else matrix(1, nrow(x), 1L)
      ls <- stats::lm.fit(others, as.double(x[[v]]))
      out[[paste(v, s)]] <- list(fitted = unname(ls$fitted.values),
                                 residual = unname(ls$residuals))
    }
  }
  out
}

# Replicate k of importance_test(): the forest regrown with the response of
# one data set permuted (or, for the tests of one variable, that
# variable's values in it, or the residuals of its linear fit on the other
# predictors), that data set's importance column (or that variable's
# figure).
null_replicate <- function(k, job) {
  fit <- job$fit; jobs <- job$jobs
  s <- jobs$set[k]
  perm <- job$sets
  if (job$null == "response") {
    perm$y[[s]] <- with_seed_of(job$seeds[1L, k], permute_response(perm$y[[s]], fit$clusters[[s]]))
  } else {
    v <- fit$vars[jobs$var[k]]
    cols <- if (identical(fit$method, "grouped") && s == length(fit$sets)) fit$groups[[v]]
            else v
    order <- with_seed_of(job$seeds[1L, k], permute_order(nrow(perm$x[[s]]), fit$clusters[[s]]))
    if (job$null == "variable") {
      for (cc in cols) perm$x[[s]][[cc]] <- perm$x[[s]][[cc]][order]
    } else {
      part <- job$linear_parts[[paste(v, s)]]
      perm$x[[s]][[v]] <- part$fitted + part$residual[order]
    }
  }
  f <- regrow(fit, perm, job$seeds[2L, k], importance = job$type == "permutation",
              threads = job$threads)
  m <- importance_table(f, job$type)[, s]
  if (job$null == "response") m else m[jobs$var[k]]
}

#' @rdname importance_test
#' @inheritParams print.talvo_importance_ci
#' @export
print.talvo_importance_test <- function(x, digits = 4L, ...) {
  a <- attributes(x)
  if (!is.null(a$type) && !is.null(a$S))
    cat(sprintf("%s importance against %d permutations of %s per data set\n",
                if (a$type == "purity") "Purity" else "Permutation", a$S,
                switch(if (is.null(a$null_hypothesis)) "response" else a$null_hypothesis,
                       response = "the response",
                       variable = "the variable tested",
                       conditional = paste("the variable tested, given the others",
                                           "(residuals of its linear fit on them)"))))
  print_rows(x, digits)
  invisible(x)
}

#' Plot permutation tests of variable importance
#'
#' The p-value of every variable in every data set tested, on a
#' \eqn{-\log_{10}}{-log10} scale (one colour per data set), with a dashed
#' line at 0.05. The smallest p-value a test can give is \eqn{1 / (S + 1)}.
#'
#' @param x The result of \code{\link{importance_test}}.
#' @param main Title.
#' @param ... Not used.
#' @return \code{x}, invisibly.
#' @export
plot.talvo_importance_test <- function(x, main = NULL, ...) {
  sets <- unique(x$set); vars <- unique(x$variable)
  nv <- length(vars); ns <- length(sets)
  cols <- set_colours(ns)
  lp <- -log10(x$p_value)
  if (is.null(main)) main <- "Permutation tests of importance"
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  lab_width <- max(graphics::strwidth(vars, units = "inches", cex = 0.8))
  graphics::par(mai = c(1, max(0.6, lab_width + 0.3), 0.9, if (ns > 1L) 1.4 else 0.2))
  yy <- rev(seq_len(nv))
  off <- if (ns > 1L) seq(0.25, -0.25, length.out = ns) else 0
  graphics::plot(range(0, lp, -log10(0.05), finite = TRUE), c(0.5, nv + 0.5), type = "n",
                 yaxt = "n", ylab = "", xlab = "-log10(p-value)", main = main)
  graphics::abline(h = yy, col = "grey90")
  graphics::abline(v = -log10(0.05), lty = 2, col = "grey40")
  graphics::axis(2, at = yy, labels = vars, las = 1, cex.axis = 0.8, tick = FALSE)
  k <- match(x$set, sets)
  graphics::points(lp, yy[match(x$variable, vars)] + off[k], pch = 19, col = cols[k])
  if (ns > 1L)
    graphics::legend(graphics::par("usr")[2L], graphics::par("usr")[4L], legend = sets,
                     col = cols, pch = 19, bty = "n", xpd = NA, cex = 0.8, title = "Data set")
  invisible(x)
}

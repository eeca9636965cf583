#' Heterogeneity of variable importance across data sets
#'
#' For every variable, whether its importance is the same in every data set
#' of a joint forest and how much it varies, in the manner of a
#' meta-analysis of the per-set estimates \eqn{\theta_s} and the subsample
#' replicates of \code{\link{importance_ci}}:
#' \itemize{
#'   \item the pooled importance \eqn{\sum_s w_s \theta_s / \sum_s w_s},
#'     weighted by one inverse variance per data set \eqn{w_s = 1/v_s},
#'     the same for all variables of the data set (see below), with a
#'     normal-theory interval. This departs from the textbook pool, which
#'     weights each variable's estimates by their own \eqn{1/se_s^2}:
#'     those weights bias the pool low, and its interval covered only 83 \%;
#'   \item Cochran's \eqn{Q = \sum_s u_s (\theta_s - \bar\theta_u)^2}
#'     with \eqn{u_s = 1/se_s^2} (the se of \code{importance_ci()}) and its
#'     p-value from the chi-squared distribution on \eqn{S - 1} degrees of
#'     freedom;
#'   \item the between-set variance \eqn{\tau^2} by the DerSimonian-Laird
#'     estimator \eqn{\max(0, (Q - (S - 1)) / (\sum u - \sum u^2 / \sum u))};
#'   \item \eqn{I^2 = \max(0, (Q - (S - 1)) / Q)}, the share of the
#'     variation between the data sets that chance does not explain;
#'   \item an omnibus test that the importance is equal in all data sets.
#' }
#'
#' The textbook formulas take the per-set estimates to be independent. In a
#' joint forest they are not: every tree covers every data set, so the
#' estimates of one variable in different data sets share the trees' shapes
#' and their randomness. Every subsample forest of \code{importance_ci()}
#' also covers every data set, so its replicates are paired across the data
#' sets, and their covariance estimates that of the estimates:
#' \itemize{
#'   \item The omnibus test is the Wald test of the \eqn{S - 1} differences
#'     \eqn{D\theta} between successive data sets, \eqn{W = (D\theta)'
#'     (D V D')^{-1} D\theta}, with V the covariance of the replicates
#'     about their means times \eqn{b/(n - b)} (the delete-d jackknife's
#'     factor, from \code{ratio}). Because V is estimated from B replicates,
#'     W is referred to Hotelling's distribution: \eqn{W (B - q) / (q (B -
#'     1))} with \eqn{q = S - 1} against the F distribution on q and
#'     \eqn{B - q} degrees of freedom. It needs more subsamples than data
#'     sets.
#'   \item The weights are those of the data sets (the departure above):
#'     \eqn{v_s} is the median over the variables of the data set's share
#'     of the diagonal of V
#'     (each variable's spread in the data set over its mean spread across
#'     the data sets). The spread of an importance grows with the importance
#'     itself, so weights from each variable's own se (or spread) favour the
#'     data sets whose estimate fell low by chance, and the pool is biased
#'     low: in the simulations of \code{bench/heterogeneity.R} such weights
#'     covered 83 to 91 \% instead of 93 to 95 \%. A data set's weight
#'     thus follows its size and noise, as inverse-variance weights are
#'     meant to.
#'   \item The pooled standard error is \eqn{\sqrt{w' \Sigma w} / \sum w},
#'     with \eqn{\Sigma} the delete-d jackknife covariance about the
#'     estimates, \eqn{b/(d B) \sum_k (\theta_k - \hat\theta)(\theta_k -
#'     \hat\theta)'}. It also counts as error the smaller subsample
#'     forests' shrinkage of strong variables, which \code{importance_ci()}'s
#'     default leaves out; the pool needs that margin, since it leans toward
#'     the low estimates: with the default's covariance its interval covered
#'     85.5 and 89 \% in the simulations, with the jackknife's 93.8 and 94 \%.
#' }
#' Cochran's Q, \eqn{\tau^2} and \eqn{I^2} are reported as
#' meta-analyses report them, for comparison; their p-value ignores the
#' pairing. The simulations in \code{bench/heterogeneity.R} give the
#' coverage of the pooled interval and the size and power of the test.
#'
#' @param x The result of \code{importance_ci()} (with per-set rows), or a
#'   \code{joint_forest}, for which \code{importance_ci(x, data, ...)} is
#'   computed first.
#' @param data For a forest: its training data, as \code{importance_ci()}
#'   takes it.
#' @param level Confidence level of the pooled interval; by default that of
#'   \code{x}.
#' @param ... For a forest: further arguments of \code{importance_ci()}
#'   (\code{type}, \code{B}, \code{seed}, ...).
#' @return A data frame of class \code{talvo_heterogeneity}, one row per
#'   variable: \code{variable}, \code{sets} (data sets with an estimate),
#'   \code{pooled}, \code{se}, \code{lower}, \code{upper} (the pooled
#'   importance and its interval), \code{Q}, \code{Q_p_value}, \code{tau2},
#'   \code{I2}, \code{statistic} (the paired Wald statistic W),
#'   \code{p_value} (of the omnibus test of equal importance). Attribute
#'   \code{per_set} holds the per-set rows of \code{x} with their weights;
#'   \code{correlation} the replicates' correlation matrices about the
#'   centre of \code{importance_ci()}'s se (data sets by data sets by
#'   variables). It has \code{plot()} and
#'   \code{as.data.frame()} methods.
#' @references DerSimonian R, Laird N (1986). Meta-analysis in clinical
#'   trials. \emph{Controlled Clinical Trials} 7, 177-188.
#'
#'   Higgins JPT, Thompson SG (2002). Quantifying heterogeneity in a
#'   meta-analysis. \emph{Statistics in Medicine} 21, 1539-1558.
#' @seealso \code{\link{importance_ci}}, \code{\link{pooling_benefit}}.
#' @examples
#' aq <- na.omit(airquality)
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                     ntree = 50, importance = TRUE, seed = 1)
#' ci <- importance_ci(fit, aq, B = 20, pairs = FALSE, seed = 2)
#' h <- importance_heterogeneity(ci)
#' h
#' plot(h)
#' @export
importance_heterogeneity <- function(x, data, level = NULL, ...) {
  if (inherits(x, "talvo_forest")) {
    if (x$kind == "single" || length(x$sets) < 2L)
      talvo_stop("'x': heterogeneity needs a joint forest of at least two data sets.")
    x <- importance_ci(x, data, pairs = FALSE, ...)
  } else {
    refuse_dots(list(...), "importance_heterogeneity")
  }
  if (!inherits(x, "talvo_importance_ci"))
    talvo_stop("'x' must be the result of importance_ci() or a joint forest.")
  a <- attributes(x)
  level <- if (is.null(level)) a$level else check_level(level)
  own <- as.data.frame(x)[is.na(x$versus), c("variable", "set", "estimate", "se", "lower",
                                             "upper")]
  sets <- unique(own$set)
  if (length(sets) < 2L)
    talvo_stop("'x' holds intervals of one data set; heterogeneity needs at least two.")
  reps <- a$replicates
  # the delete-d jackknife's b/d, from the share of every data set subsampled
  factor <- a$ratio / (1 - a$ratio)
  z <- stats::qnorm(1 - (1 - level) / 2)
  vars <- unique(own$variable)
  corr <- array(NA_real_, c(length(sets), length(sets), length(vars)),
                dimnames = list(sets, sets, vars))
  rows <- vector("list", length(vars))
  own$weight <- NA_real_
  set_var <- set_variances(reps[vars, sets, , drop = FALSE])
  for (i in seq_along(vars)) {
    at <- match(paste(vars[i], sets), paste(own$variable, own$set))
    theta <- matrix(reps[vars[i], sets, ], length(sets))
    m <- heterogeneity_of(own$estimate[at], own$se[at], theta, factor, z, set_var,
                          about_estimate = identical(a$method, "jackknife"))
    corr[, , i] <- m$correlation
    own$weight[at] <- m$weights
    rows[[i]] <- data.frame(variable = vars[i], m$row, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  rownames(own) <- NULL
  structure(out, class = c("talvo_heterogeneity", "data.frame"), per_set = own,
            correlation = corr, level = level, type = a$type, B = a$B, by = a$by)
}

# Every data set's variance relative to the others, for the weights of the
# pool: per variable the replicates' spread about their mean in each data
# set over its mean across the data sets, and per data set the median of
# these ratios over the variables. A data set's weight then follows its
# size and noise, not the chance ups and downs of one variable's estimate
# (whose spread grows with it).
set_variances <- function(reps) {
  spread <- apply(reps, 1:2, stats::var)
  rel <- spread / rowMeans(spread)
  rel[!is.finite(rel) | rel <= 0] <- NA_real_
  apply(rel, 2L, function(r) if (all(is.na(r))) NA_real_ else stats::median(r, na.rm = TRUE))
}

# The pooled estimate, Cochran's Q, tau^2, I^2 and the paired omnibus test
# of one variable from its per-set estimates 'est', their standard errors
# 'se' and the subsample replicates 'theta' (data sets by subsamples);
# 'factor' scales the replicates' spread to that of the estimates;
# 'set_var' holds the data sets' relative variances for the weights; the
# replicates' correlation is taken about the estimates when the se was
# (the jackknife), else about the replicates' means.
heterogeneity_of <- function(est, se, theta, factor, z, set_var, about_estimate = FALSE) {
  k <- length(est)
  B <- ncol(theta)
  spread <- apply(theta, 1L, stats::var) * factor
  ok <- is.finite(est) & is.finite(se) & se > 0 & is.finite(spread) & spread > 0 &
    is.finite(set_var)
  na_row <- data.frame(sets = sum(ok), pooled = NA_real_, se = NA_real_, lower = NA_real_,
                       upper = NA_real_, Q = NA_real_, Q_p_value = NA_real_, tau2 = NA_real_,
                       I2 = NA_real_, statistic = NA_real_, p_value = NA_real_)
  weights <- rep(NA_real_, k)
  r_all <- diag(k)
  if (sum(ok) < 2L) return(list(row = na_row, weights = weights, correlation = r_all))
  est <- est[ok]; se <- se[ok]; theta <- theta[ok, , drop = FALSE]
  k <- length(est)
  # the replicates' correlation about the centre the se took
  dev <- theta - if (about_estimate) est else rowMeans(theta)
  cross <- dev %*% t(dev)
  r_all[ok, ok] <- cross / sqrt(outer(diag(cross), diag(cross)))
  # The pool's covariance: the delete-d jackknife about the estimates, which
  # also counts the smaller subsample forests' shrinkage of strong
  # variables. The pool leans toward low estimates (see set_variances()),
  # and without that margin its interval covered 85.5 and 89 % instead of
  # 93.8 and 94 % (bench/heterogeneity.R).
  jack <- theta - est
  sigma <- factor * (jack %*% t(jack)) / B
  w <- 1 / set_var[ok]
  weights[ok] <- w / sum(w)
  pooled <- sum(w * est) / sum(w)
  pooled_se <- sqrt(max(0, drop(crossprod(w, sigma %*% w)))) / sum(w)
  # Cochran's Q, tau^2 and I^2 as meta-analyses form them, from the se
  wq <- 1 / se^2
  fixed <- sum(wq * est) / sum(wq)
  q <- sum(wq * (est - fixed)^2)
  df <- k - 1L
  tau2 <- max(0, (q - df) / (sum(wq) - sum(wq^2) / sum(wq)))
  i2 <- if (q > 0) max(0, (q - df) / q) else 0
  # The omnibus test: the differences between successive data sets, their
  # covariance from the replicates' covariance about their means (the
  # statistic does not depend on the contrasts chosen, only on their span)
  D <- diag(k)[-k, , drop = FALSE] - cbind(0, diag(k)[-k, -k, drop = FALSE])
  diffs <- drop(D %*% est)
  V <- D %*% (stats::cov(t(theta)) * factor) %*% t(D)
  stat <- tryCatch(drop(crossprod(diffs, solve(V, diffs))), error = function(e) NA_real_)
  p <- if (is.finite(stat) && B > df)
    stats::pf(stat * (B - df) / (df * (B - 1)), df, B - df, lower.tail = FALSE)
  else NA_real_
  row <- data.frame(sets = k, pooled = pooled, se = pooled_se,
                    lower = pooled - z * pooled_se, upper = pooled + z * pooled_se,
                    Q = q, Q_p_value = stats::pchisq(q, df, lower.tail = FALSE),
                    tau2 = tau2, I2 = i2, statistic = stat, p_value = p)
  list(row = row, weights = weights, correlation = r_all)
}

#' @rdname importance_heterogeneity
#' @param digits Significant digits shown.
#' @export
print.talvo_heterogeneity <- function(x, digits = 4L, ...) {
  a <- attributes(x)
  cat(sprintf(paste0("%s importance across data sets: pooled by inverse variance, ",
                     "%g%% intervals; omnibus test of equal importance paired over ",
                     "%d subsamples\n"),
              if (identical(a$type, "purity")) "Purity" else "Permutation",
              100 * a$level, a$B))
  print(as.data.frame(x), digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname importance_heterogeneity
#' @param row.names,optional Not used; part of the signature of
#'   \code{as.data.frame()}.
#' @param which \code{"pooled"} for the table of one row per variable,
#'   \code{"sets"} for the per-set estimates with their weights in the
#'   pooled estimate.
#' @export
as.data.frame.talvo_heterogeneity <- function(x, row.names = NULL, optional = FALSE,
                                              which = c("pooled", "sets"), ...) {
  which <- match.arg(which)
  if (which == "sets") return(attr(x, "per_set"))
  a <- attributes(x)
  out <- x
  attributes(out) <- a[c("names", "row.names")]
  class(out) <- "data.frame"
  out
}

#' Forest plot of the heterogeneity of importance
#'
#' One panel per variable: every data set's importance with its interval
#' (a square whose area grows with its weight in the pooled estimate), and
#' below them the pooled importance as a diamond spanning its interval, with
#' a dotted line through it. The panel's title gives \eqn{I^2},
#' \eqn{\tau^2} and the p-value of the paired omnibus test.
#'
#' @param x The result of \code{\link{importance_heterogeneity}}.
#' @param variables Variables shown (names); by default the \code{top}
#'   with the largest pooled importance.
#' @param top Number of variables shown by default.
#' @param main Title.
#' @param ... Not used.
#' @return \code{x}, invisibly.
#' @export
plot.talvo_heterogeneity <- function(x, variables = NULL, top = 4L, main = NULL, ...) {
  top <- check_count(top, "top")
  per_set <- attr(x, "per_set")
  if (is.null(variables)) {
    ord <- order(x$pooled, decreasing = TRUE, na.last = TRUE)
    variables <- x$variable[ord][seq_len(min(top, nrow(x)))]
  }
  unknown <- setdiff(variables, x$variable)
  if (length(unknown)) talvo_stop("'variables' names unknown variable(s) ", quote_names(unknown), ".")
  if (is.null(main))
    main <- sprintf("%s importance across data sets, %g%% intervals",
                    if (identical(attr(x, "type"), "purity")) "Purity" else "Permutation",
                    100 * attr(x, "level"))
  nv <- length(variables)
  cols <- if (nv <= 1L) 1L else 2L
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  graphics::par(mfrow = c(ceiling(nv / cols), cols), oma = c(0, 0, 2, 0))
  for (v in variables)
    forest_panel(per_set[per_set$variable == v, , drop = FALSE], x[x$variable == v, ], v)
  graphics::mtext(main, side = 3, line = 0.5, outer = TRUE, font = 2)
  invisible(x)
}

# One variable's forest plot: a row per data set, the pooled diamond below.
forest_panel <- function(d, h, variable) {
  k <- nrow(d)
  lab_width <- max(graphics::strwidth(c(d$set, "Pooled"), units = "inches", cex = 0.8))
  graphics::par(mai = c(0.55, lab_width + 0.25, 0.45, 0.15), mgp = c(1.8, 0.5, 0))
  y <- rev(seq_len(k)) + 1
  xr <- range(c(d$lower, d$upper, h$lower, h$upper), finite = TRUE)
  if (!all(is.finite(xr))) xr <- c(0, 1)
  graphics::plot(xr, c(0.4, k + 1.6), type = "n", yaxt = "n", ylab = "",
                 xlab = "Importance", cex.axis = 0.8, cex.lab = 0.85)
  graphics::abline(v = 0, col = "grey70")
  graphics::axis(2, at = c(y, 0.9), labels = c(d$set, "Pooled"), las = 1, tick = FALSE,
                 cex.axis = stacked_cex(k + 1L, graphics::par("pin")[2L]),
                 font.axis = 1)
  graphics::segments(d$lower, y, d$upper, y, lwd = 1.5)
  w <- d$weight
  w[!is.finite(w)] <- 0
  size <- 0.6 + 1.6 * sqrt(w / max(c(w, 1e-12)))
  graphics::points(d$estimate, y, pch = 15, cex = size, col = "#0072B2")
  if (is.finite(h$pooled)) {
    graphics::abline(v = h$pooled, lty = 3, col = "#D55E00")
    graphics::polygon(c(h$lower, h$pooled, h$upper, h$pooled), 0.9 + c(0, 0.22, 0, -0.22),
                      col = "#D55E00", border = "#D55E00")
  }
  graphics::abline(h = 1.5, col = "grey85")
  stats_line <- sprintf("I2 = %.0f%%, tau2 = %s, equal: p = %s",
                        100 * h$I2, format(signif(h$tau2, 2)),
                        format.pval(h$p_value, digits = 2, eps = 1e-4))
  graphics::title(main = variable, line = 1.3, cex.main = 0.95)
  graphics::mtext(stats_line, side = 3, line = 0.25, cex = 0.65)
}

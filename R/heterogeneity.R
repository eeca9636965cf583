#' Heterogeneity of variable importance across data sets
#'
#' For every variable, whether its importance is the same in every data set
#' of a joint forest and how much it varies, in the manner of a
#' meta-analysis of the per-set estimates and their standard errors from
#' \code{\link{importance_ci}}:
#' \itemize{
#'   \item the pooled importance, weighted by the inverse variances
#'     \eqn{w_s = 1/se_s^2}: \eqn{\sum_s w_s \theta_s / \sum_s w_s};
#'   \item Cochran's \eqn{Q = \sum_s w_s (\theta_s - pooled)^2} with its
#'     p-value from the chi-squared distribution on \eqn{S - 1} degrees of
#'     freedom;
#'   \item the between-set variance \eqn{\tau^2} by the DerSimonian-Laird
#'     estimator \eqn{\max(0, (Q - (S - 1)) / (\sum w - \sum w^2 / \sum w))};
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
#' sets, and their correlation estimates that of the estimates. The pooled
#' standard error and the omnibus test use the covariance matrix
#' \eqn{\Sigma_{st} = r_{st}\, se_s\, se_t}, with \eqn{r_{st}} the
#' correlation of the replicates of data sets s and t and \eqn{se_s} the
#' standard error \code{importance_ci()} reports: the pooled variance is
#' \eqn{w' \Sigma w / (\sum w)^2}, and the omnibus test is the Wald test of
#' the \eqn{S - 1} differences \eqn{D\theta} between successive data sets,
#' \eqn{W = (D\theta)' (D \Sigma D')^{-1} D\theta}, referred, because
#' \eqn{\Sigma} is estimated from B replicates, to Hotelling's
#' distribution: \eqn{W (B - q) / (q (B - 1))} with \eqn{q = S - 1} against
#' the F distribution on q and \eqn{B - q} degrees of freedom. It needs
#' more subsamples than data sets. Cochran's Q, \eqn{\tau^2} and
#' \eqn{I^2} are reported as meta-analyses report them, for comparison;
#' their p-value ignores the pairing.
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
#'   \code{correlation} the replicates' correlation matrices (data sets by
#'   data sets by variables). It has \code{plot()} and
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
  z <- stats::qnorm(1 - (1 - level) / 2)
  vars <- unique(own$variable)
  corr <- array(NA_real_, c(length(sets), length(sets), length(vars)),
                dimnames = list(sets, sets, vars))
  rows <- vector("list", length(vars))
  own$weight <- NA_real_
  for (i in seq_along(vars)) {
    at <- match(paste(vars[i], sets), paste(own$variable, own$set))
    r <- replicate_correlation(reps, vars[i], sets)
    corr[, , i] <- r
    m <- heterogeneity_of(own$estimate[at], own$se[at], r, dim(reps)[3L], z)
    own$weight[at] <- m$weights
    rows[[i]] <- data.frame(variable = vars[i], m$row, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  rownames(own) <- NULL
  structure(out, class = c("talvo_heterogeneity", "data.frame"), per_set = own,
            correlation = corr, level = level, type = a$type, B = a$B, by = a$by)
}

# The correlation of the subsample replicates of one variable between the
# data sets (sets by sets); replicates that do not vary correlate with
# nothing.
replicate_correlation <- function(reps, var, sets) {
  m <- matrix(reps[var, sets, ], length(sets))
  sd <- apply(m, 1L, stats::sd)
  r <- diag(length(sets))
  ok <- is.finite(sd) & sd > 0
  if (sum(ok) >= 2L)
    r[ok, ok] <- suppressWarnings(stats::cor(t(m[ok, , drop = FALSE])))
  dimnames(r) <- list(sets, sets)
  r
}

# The pooled estimate, Cochran's Q, tau^2, I^2 and the paired omnibus test
# of one variable from its per-set estimates, standard errors and the
# correlation of the estimates; B subsamples estimated the covariance.
heterogeneity_of <- function(est, se, r, B, z) {
  k <- length(est)
  ok <- is.finite(est) & is.finite(se) & se > 0
  na_row <- data.frame(sets = sum(ok), pooled = NA_real_, se = NA_real_, lower = NA_real_,
                       upper = NA_real_, Q = NA_real_, Q_p_value = NA_real_, tau2 = NA_real_,
                       I2 = NA_real_, statistic = NA_real_, p_value = NA_real_)
  weights <- rep(NA_real_, k)
  if (sum(ok) < 2L) return(list(row = na_row, weights = weights))
  est <- est[ok]; se <- se[ok]; r <- r[ok, ok, drop = FALSE]
  k <- length(est)
  w <- 1 / se^2
  weights[ok] <- w / sum(w)
  pooled <- sum(w * est) / sum(w)
  sigma <- r * outer(se, se)
  pooled_se <- sqrt(max(0, drop(crossprod(w, sigma %*% w))) / sum(w)^2)
  q <- sum(w * (est - pooled)^2)
  df <- k - 1L
  tau2 <- max(0, (q - df) / (sum(w) - sum(w^2) / sum(w)))
  i2 <- if (q > 0) max(0, (q - df) / q) else 0
  # successive differences; the statistic does not depend on the contrasts
  # chosen, only on the space they span
  D <- diag(k)[-k, , drop = FALSE] - cbind(0, diag(k)[-k, -k, drop = FALSE])
  diffs <- drop(D %*% est)
  V <- D %*% sigma %*% t(D)
  stat <- tryCatch(drop(crossprod(diffs, solve(V, diffs))), error = function(e) NA_real_)
  p <- if (is.finite(stat) && B > df)
    stats::pf(stat * (B - df) / (df * (B - 1)), df, B - df, lower.tail = FALSE)
  else NA_real_
  row <- data.frame(sets = k, pooled = pooled, se = pooled_se,
                    lower = pooled - z * pooled_se, upper = pooled + z * pooled_se,
                    Q = q, Q_p_value = stats::pchisq(q, df, lower.tail = FALSE),
                    tau2 = tau2, I2 = i2, statistic = stat, p_value = p)
  list(row = row, weights = weights)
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

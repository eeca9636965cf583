#' Plot the importance of every variable in every data set
#'
#' Draws, with base graphics, the importance of every variable in every data
#' set, the variables ranked by their importance over all data sets, the most
#' important at the top. Two views:
#' \describe{
#'   \item{\code{"dots"}}{a dot chart with one colour and symbol per data set
#'     (colour-blind safe). Up to \code{top} variables (40 by default) are
#'     named; with more variables a second panel shows the importance of all
#'     of them against their rank, with the cut of the first panel marked,
#'     which stays readable for hundreds of variables.}
#'   \item{\code{"heatmap"}}{variables by data sets, the importance as the
#'     colour of each cell (light: low, dark: high), for the \code{top}
#'     leading variables. The default for more than seven data sets.}
#' }
#' All data sets share one scale by default, so that the differences between
#' them show; \code{scale = TRUE} divides each data set's importance by its
#' largest value instead, for data sets whose responses are on very
#' different scales. The legend is titled with the name of the \code{by}
#' column of a forest grown from a formula. Text sizes follow the device:
#' labels shrink to fit the number of variables, the title to fit the
#' width.
#'
#' @param x A \code{joint_forest} or \code{single_forest}.
#' @param type \code{"purity"} (or \code{2}) or \code{"permutation"} (or
#'   \code{1}) importance, as in \code{\link{importance}}.
#' @param scale \code{FALSE} (the default): one scale for all data sets;
#'   \code{TRUE}: each data set's importance divided by its largest value.
#' @param view \code{"dots"} or \code{"heatmap"}; by default dots for up to
#'   seven data sets, else the heatmap.
#' @param top Number of variables named.
#' @param main Title.
#' @param ... Passed to \code{plot()} (dots) or \code{image()} (heatmap).
#' @return \code{x}, invisibly.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' plot(fit)
#' plot(fit, view = "heatmap")
#' plot(fit, scale = TRUE)
#' @export
plot.talvo_forest <- function(x, type = c("purity", "permutation"), scale = FALSE,
                              view = NULL, top = 40L, main = NULL, ...) {
  type <- importance_type(type)
  top <- check_count(top, "top")
  scale <- check_flag(scale, "scale")
  imp <- importance(x, type = type)
  m <- if (is.matrix(imp)) imp else matrix(imp, ncol = 1L,
                                            dimnames = list(names(imp), x$sets))
  if (all(is.na(m)))
    talvo_stop("the ", type, " importance is NA: no case was out of bag in any ",
               "tree. Grow the forest with fewer cases per tree ('sampsize') ",
               "or more trees.")
  if (scale) {
    mx <- apply(abs(m), 2L, max, na.rm = TRUE)
    mx[!is.finite(mx) | mx == 0] <- 1
    m <- sweep(m, 2L, mx, "/")
  }
  m <- m[rank_variables(pmax(m, 0, na.rm = TRUE)), , drop = FALSE]
  if (is.null(view)) view <- if (ncol(m) > length(set_palette)) "heatmap" else "dots"
  if (!is.character(view) || length(view) != 1L || !view %in% c("dots", "heatmap"))
    talvo_stop("'view' must be \"dots\" or \"heatmap\".")
  what <- paste0(if (type == "purity") "Purity importance" else "Permutation importance",
                 if (scale) " (scaled to each data set's maximum)")
  if (is.null(main))
    main <- sprintf("Variable importance, %s, %d trees", method_label[[x$method]], x$ntree)
  set_title <- if (!is.null(x$by)) x$by else "Data set"
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  if (view == "heatmap") plot_heatmap(m, top, what, main, set_title, ...)
  else plot_dots(m, top, what, main, set_title, ...)
  invisible(x)
}

# Colours of the data sets in the dot chart: the Okabe-Ito colours without
# the yellow and the grey, which are faint on white, the lightest two last.
# Symbols differ as well.
set_palette <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#000000",
                 "#E69F00", "#56B4E9")
set_symbols <- c(19L, 17L, 15L, 18L, 8L, 4L, 3L)

set_colours <- function(n) {
  if (n <= length(set_palette)) set_palette[seq_len(n)]
  else grDevices::hcl.colors(n, "Dark 3")
}

# Room of the outer title, in lines of text.
title_lines <- 2

# Text size of 'n' labels stacked in 'inches': at most 'cex', and small
# enough that neighbouring labels do not overlap.
stacked_cex <- function(n, inches, cex = 0.8) {
  max(0.2, min(cex, 0.85 * inches / (n * graphics::par("csi"))))
}

# Text size at which 'text' fits in 'inches' (at most 'cex').
fitting_cex <- function(text, inches, cex, font = 1) {
  w <- max(graphics::strwidth(text, units = "inches", cex = 1, font = font))
  min(cex, 0.95 * inches / w)
}

outer_title <- function(main) {
  graphics::mtext(main, side = 3, line = 0.5, outer = TRUE, font = 2,
                  cex = fitting_cex(main, graphics::par("din")[1], 1.2, font = 2))
}

# Size and width of the variable labels on the left: stacked to fit the
# plot's height, at most 'share' of the device's width.
variable_labels <- function(labels, height, share) {
  cex <- stacked_cex(length(labels), height)
  width <- max(graphics::strwidth(labels, units = "inches", cex = cex))
  limit <- share * graphics::par("din")[1]
  if (width > limit) {
    cex <- cex * limit / width
    width <- limit
  }
  list(cex = cex, width = width)
}

plot_dots <- function(m, top, what, main, set_title, ...) {
  nv <- nrow(m); ns <- ncol(m)
  split <- nv > top
  shown <- min(nv, top)
  cols <- set_colours(ns)
  pchs <- rep_len(set_symbols, ns)
  din <- graphics::par("din")
  graphics::par(oma = c(0, 0, title_lines, 0))
  if (split) graphics::layout(matrix(1:2, 1L), widths = c(3, 2))
  bottom <- 0.9; above <- if (split) 0.35 else 0.15
  height <- din[2] - bottom - above - title_lines * graphics::par("csi")
  d <- m[seq_len(shown), , drop = FALSE]
  lab <- variable_labels(rownames(d), height, if (split) 0.25 else 0.4)
  # the legend sits right of the (last) panel
  legend_width <- 0.2
  if (ns > 1L)
    legend_width <- 0.45 + max(graphics::strwidth(c(colnames(m), set_title),
                                                  units = "inches", cex = 0.8))
  graphics::par(mai = c(bottom, lab$width + 0.2, above, if (split) 0.2 else legend_width))
  yy <- rev(seq_len(shown))
  graphics::plot(range(0, d, na.rm = TRUE), c(0.5, shown + 0.5), type = "n", yaxt = "n",
                 xlab = what, ylab = "", main = "", ...)
  graphics::abline(h = yy, col = "grey90")
  graphics::axis(2, at = yy, labels = rownames(d), las = 1, cex.axis = lab$cex,
                 tick = FALSE, line = -0.6)
  off <- if (ns > 1L) seq(0.25, -0.25, length.out = ns) else 0
  # the filled diamond is drawn smaller than the other symbols
  sym_cex <- ifelse(pchs == 18L, 1.3, 1)
  point_cex <- min(1, max(0.4, 1.5 * lab$cex)) * sym_cex
  for (j in seq_len(ns))
    graphics::points(d[, j], yy + off[j], pch = pchs[j], col = cols[j], cex = point_cex[j])
  if (ns > 1L && !split)
    graphics::legend(graphics::par("usr")[2], shown + 0.5, legend = colnames(m),
                     col = cols, pch = pchs, pt.cex = sym_cex, xpd = NA, bty = "n",
                     title = set_title, cex = 0.8)
  if (split) {
    graphics::mtext(sprintf("top %d of %d variables", shown, nv), side = 3,
                    line = 0.3, cex = 0.8)
    graphics::par(mai = c(bottom, 0.7, above, legend_width))
    graphics::matplot(seq_len(nv), m, type = "p", pch = pchs, cex = 0.5, col = cols,
                      log = "x", xlab = "Rank (log scale)", ylab = "", main = "",
                      las = 1, cex.axis = 0.75)
    graphics::abline(v = shown + 0.5, lty = 2, col = "grey40")
    graphics::mtext(sprintf("all %d variables", nv), side = 3, line = 0.3, cex = 0.8)
    if (ns > 1L)
      graphics::legend(10^graphics::par("usr")[2], graphics::par("usr")[4],  # log x axis
                       legend = colnames(m), col = cols, pch = pchs, pt.cex = sym_cex,
                       xpd = NA, bty = "n", title = set_title, cex = 0.8)
  }
  outer_title(main)
}

# The heatmap: light cells for low importance, dark ones for high, on a
# colour-blind safe sequential scale; a colour bar on the right.
plot_heatmap <- function(m, top, what, main, set_title, ...) {
  nv <- nrow(m); ns <- ncol(m)
  shown <- min(nv, top)
  d <- m[seq_len(shown), , drop = FALSE]
  cols <- grDevices::hcl.colors(64, "YlGnBu", rev = TRUE)
  zlim <- range(0, d, na.rm = TRUE)
  if (zlim[1] == zlim[2]) zlim[2] <- zlim[1] + 1
  din <- graphics::par("din")
  graphics::par(oma = c(0, 0, title_lines, 0))
  graphics::layout(matrix(1:2, 1L), widths = c(din[1] - 1.1, 1.1))
  # data set names across when they fit their columns, else upright
  set_cex <- stacked_cex(ns, 0.6 * din[1])
  set_width <- max(graphics::strwidth(colnames(d), units = "inches", cex = set_cex))
  across <- set_width * ns < 0.5 * din[1]
  bottom <- if (across) 0.9 else min(0.4 * din[2], set_width + 0.6)
  above <- if (shown < nv) 0.35 else 0.15
  height <- din[2] - bottom - above - title_lines * graphics::par("csi")
  lab <- variable_labels(rownames(d), height, 0.35)
  graphics::par(mai = c(bottom, lab$width + 0.2, above, 0.1))
  graphics::image(seq_len(ns), seq_len(shown), t(d[rev(seq_len(shown)), , drop = FALSE]),
                  col = cols, zlim = zlim, axes = FALSE, xlab = "", ylab = "", ...)
  graphics::box()
  graphics::axis(1, at = seq_len(ns), labels = colnames(d), las = if (across) 1 else 2,
                 cex.axis = set_cex, tick = FALSE, line = -0.6)
  graphics::axis(2, at = rev(seq_len(shown)), labels = rownames(d), las = 1,
                 cex.axis = lab$cex, tick = FALSE, line = -0.6)
  graphics::mtext(set_title, side = 1, cex = 0.9,
                  line = if (across) 2 else bottom / graphics::par("csi") - 1.2)
  if (shown < nv)
    graphics::mtext(sprintf("top %d of %d variables", shown, nv), side = 3,
                    line = 0.3, cex = 0.8)
  # the colour bar
  graphics::par(mai = c(bottom, 0.15, above, 0.75))
  steps <- seq(zlim[1], zlim[2], length.out = length(cols) + 1L)
  graphics::plot(c(0, 1), zlim, type = "n", axes = FALSE, xlab = "", ylab = "",
                 xaxs = "i", yaxs = "i")
  graphics::rect(0, steps[-length(steps)], 1, steps[-1L], col = cols, border = NA)
  graphics::box()
  graphics::axis(4, las = 1, cex.axis = 0.7)
  graphics::mtext(what, side = 4, line = 2.6,
                  cex = fitting_cex(what, height, 0.8))
  outer_title(main)
}

#' Plot the out-of-bag error of a forest
#'
#' One bar per data set: the percentage of the response's variance that the
#' out-of-bag predictions explain, with the out-of-bag mean squared error
#' written on the bar.
#'
#' @param x The result of \code{\link{oob_error}}.
#' @param main Title.
#' @param ... Passed to \code{barplot()}.
#' @return \code{x}, invisibly.
#' @export
plot.talvo_oob_error <- function(x, main = "Out-of-bag error", ...) {
  # a classification forest shows its error rate with the Brier score beside,
  # a regression forest the share of variance explained with the MSE
  classes <- !is.null(x$error_rate)
  shown <- if (classes) x$error_rate else x$pct_var_explained
  at <- graphics::barplot(shown, names.arg = rownames(x), col = set_colours(nrow(x)),
                          ylim = range(0, if (classes) 1 else 100, shown, finite = TRUE),
                          ylab = if (classes) "Error rate (out of bag)"
                                 else "% of variance explained (out of bag)",
                          main = main, ...)
  labels <- if (classes) sprintf("Brier %.3g", x$brier) else sprintf("MSE %.3g", x$mse)
  graphics::text(at, pmax(shown, 0, na.rm = TRUE), labels, pos = 3, cex = 0.8, xpd = NA)
  invisible(x)
}

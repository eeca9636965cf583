forest_call <- function(call, name) {
  call[[1L]] <- as.name(name)
  call
}

method_label <- c(joint = "joint forest", weighted = "weighted joint forest",
                  grouped = "grouped joint forest",
                  single = "single-data-set forest (weighted candidate draws)")

# Variables ranked by their importance summed over the data sets, each data
# set's column first divided by its total so that responses on different
# scales weigh alike.
rank_variables <- function(imp) {
  m <- as.matrix(imp)
  tot <- colSums(m)
  tot[tot == 0] <- 1
  order(rowSums(sweep(m, 2L, tot, "/")), decreasing = TRUE)
}

#' Print and summarise a forest
#'
#' \code{print} shows the method, the settings, the data sets with their
#' sizes and the out-of-bag error; \code{summary} adds the top variables with
#' their importance in every data set.
#'
#' @param x,object A \code{joint_forest} or \code{single_forest}.
#' @param top Number of variables to list.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return \code{print} returns \code{x} invisibly; \code{summary} an object
#'   of class \code{summary.talvo_forest} with the pieces it prints.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' print(fit)
#' summary(fit)
#' @name print.talvo_forest
#' @export
print.talvo_forest <- function(x, digits = 4L, ...) {
  cat("Talvo", method_label[[x$method]], "\n")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("Trees: %d, candidates per split: %d of %d variables, terminal node size: %d\n",
              x$ntree, x$mtry, length(x$vars), x$nodesize))
  cat(sprintf("Sampling: %s\n", if (x$replace) "with replacement" else "without replacement"))
  if (x$kind == "single") {
    cat(sprintf("Cases: %d\n", x$set_size))
  } else {
    cat(sprintf("Data sets (%d), cases: %s\n", length(x$sets),
                paste0(x$sets, " (", x$set_size, ")", collapse = ", ")))
  }
  cat("Out-of-bag error:\n")
  e <- oob_error(x)
  e <- data.frame(MSE = signif(e$mse, digits),
                  `% Var explained` = round(e$pct_var_explained, 2),
                  row.names = rownames(e), check.names = FALSE)
  print(e)
  invisible(x)
}

#' @rdname print.talvo_forest
#' @export
summary.talvo_forest <- function(object, top = 10L, ...) {
  imp <- as.matrix(object$importance)
  if (object$kind == "single") colnames(imp) <- "purity"
  ord <- rank_variables(imp)
  top <- min(top, nrow(imp))
  perm <- object$importance_oob
  structure(list(forest = object, top = imp[ord[seq_len(top)], , drop = FALSE],
                 permutation = if (!is.null(perm))
                   as.matrix(perm)[ord[seq_len(top)], , drop = FALSE],
                 n_vars = nrow(imp)),
            class = "summary.talvo_forest")
}

#' @rdname print.talvo_forest
#' @export
print.summary.talvo_forest <- function(x, digits = 4L, ...) {
  print(x$forest, digits = digits)
  cat(sprintf("\nTop %d of %d variables by purity importance (decrease of RSS per tree):\n",
              nrow(x$top), x$n_vars))
  print(signif(x$top, digits))
  if (!is.null(x$permutation)) {
    cat("\nOut-of-bag permutation importance (increase of MSE):\n")
    p <- x$permutation
    if (ncol(p) == 1L) colnames(p) <- "permutation"
    print(signif(p, digits))
  }
  invisible(x)
}

#' Plot the importance of every variable in every data set
#'
#' Draws, with base graphics, the importance of every variable in every data
#' set. Up to 40 variables are shown as a dot chart, variables ranked by
#' their importance over all data sets, one colour per data set. More
#' variables are shown as a heat map of variables (rows, ranked) by data sets
#' (columns), each data set scaled to its largest importance, with the names
#' of the top variables on the axis; this stays readable for hundreds of
#' variables.
#'
#' @param x A \code{joint_forest} or \code{single_forest}.
#' @param type \code{"purity"} or \code{"permutation"} importance.
#' @param style \code{"auto"}, \code{"dots"} or \code{"heat"}.
#' @param scale Divide each data set's importance by its largest value, so
#'   that data sets with responses on different scales can be compared.
#'   Default: \code{TRUE} for several data sets.
#' @param labels Number of variable names written on the heat map's axis.
#' @param main Title.
#' @param ... Passed to the underlying plotting function.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' plot(fit)
#' @export
plot.talvo_forest <- function(x, type = c("purity", "permutation"),
                              style = c("auto", "dots", "heat"), scale = NULL,
                              labels = 40L, main = NULL, ...) {
  type <- match.arg(type)
  style <- match.arg(style)
  imp <- importance(x, type = type)
  m <- if (is.matrix(imp)) imp else matrix(imp, ncol = 1L,
                                            dimnames = list(names(imp), x$sets))
  if (is.null(scale)) scale <- ncol(m) > 1L
  if (scale) {
    mx <- apply(abs(m), 2L, max)
    mx[mx == 0] <- 1
    m <- sweep(m, 2L, mx, "/")
  }
  ord <- rank_variables(pmax(m, 0))
  m <- m[ord, , drop = FALSE]
  nv <- nrow(m); ns <- ncol(m)
  if (style == "auto") style <- if (nv <= 40L) "dots" else "heat"
  xlab <- paste(if (type == "purity") "Purity importance" else "Permutation importance",
                if (scale) "(scaled to each data set's maximum)" else "")
  if (is.null(main))
    main <- sprintf("Variable importance, %s (%d trees)", method_label[[x$method]], x$ntree)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  cols <- if (ns <= 8L) grDevices::palette.colors(max(ns, 2L), "Okabe-Ito")[seq_len(ns)]
          else grDevices::hcl.colors(ns, "Dark 3")
  cols <- unname(cols)
  if (style == "dots") {
    lab_width <- max(graphics::strwidth(rownames(m), units = "inches", cex = 0.8))
    graphics::par(mai = c(1, max(1, lab_width + 0.3), 0.8, if (ns > 1L) 1.6 else 0.3))
    yy <- rev(seq_len(nv))
    graphics::plot(range(0, m), c(0.5, nv + 0.5), type = "n", yaxt = "n",
                   xlab = xlab, ylab = "", main = main, ...)
    graphics::abline(h = yy, col = "grey90", lty = 1)
    graphics::axis(2, at = yy, labels = rownames(m), las = 1, cex.axis = 0.8)
    off <- if (ns > 1L) seq(0.25, -0.25, length.out = ns) else 0
    for (j in seq_len(ns))
      graphics::points(m[, j], yy + off[j], pch = 19, col = cols[j])
    if (ns > 1L)
      graphics::legend(graphics::par("usr")[2], nv + 0.5, legend = colnames(m),
                       col = cols, pch = 19, xpd = NA, bty = "n", title = "Data set",
                       cex = 0.8)
  } else {
    shown <- min(labels, nv)
    graphics::par(mai = c(1.1, 1.6, 0.8, 0.9))
    pal <- grDevices::hcl.colors(64, "YlOrRd", rev = TRUE)
    graphics::image(seq_len(ns), seq_len(nv), t(m[rev(seq_len(nv)), , drop = FALSE]),
                    col = pal, axes = FALSE, xlab = "Data set",
                    ylab = "", main = main, ...)
    graphics::axis(1, at = seq_len(ns), labels = colnames(m), las = if (ns > 6L) 2 else 1,
                   cex.axis = 0.8)
    at <- rev(seq_len(nv))[seq_len(shown)]
    graphics::axis(2, at = at, labels = rownames(m)[seq_len(shown)], las = 1,
                   cex.axis = max(0.35, min(0.8, 30 / shown)), tick = FALSE)
    if (shown < nv)
      graphics::mtext(sprintf("top %d of %d variables named", shown, nv), side = 2,
                      line = 6, cex = 0.7)
    graphics::mtext(xlab, side = 3, line = 0.2, cex = 0.8)
    usr <- graphics::par("usr")
    ys <- seq(usr[3], usr[4], length.out = length(pal) + 1L)
    xk <- usr[2] + c(0.02, 0.06) * diff(usr[1:2])
    graphics::rect(xk[1], ys[-length(ys)], xk[2], ys[-1], col = pal, border = NA, xpd = NA)
    graphics::text(xk[2], c(usr[3], usr[4]), format(signif(range(m), 2)), pos = 4,
                   xpd = NA, cex = 0.7)
  }
  invisible(x)
}

#' Combine forests
#'
#' Merges forests grown on the same data with the same settings into one
#' forest whose trees are those of all of them, in order. The importance
#' tables are weighted by the numbers of trees (that is, the sums of the
#' gains are added and divided by the total number of trees), and the
#' out-of-bag figures are recomputed from the pooled out-of-bag sums.
#'
#' @param ... Forests of the same class, grown on the same data sets and
#'   variables.
#' @return A forest of the same class.
#' @examples
#' aq <- airquality
#' a <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                   na.action = na.omit, ntree = 20, seed = 1)
#' b <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                   na.action = na.omit, ntree = 30, seed = 2)
#' ab <- combine(a, b)
#' ab$ntree
#' @export
combine <- function(...) {
  fs <- list(...)
  if (length(fs) == 1L && is.list(fs[[1]]) && !inherits(fs[[1]], "talvo_forest"))
    fs <- fs[[1]]
  if (!length(fs)) talvo_stop("'combine' needs at least one forest.")
  for (i in seq_along(fs)) if (!inherits(fs[[i]], "talvo_forest"))
    talvo_stop("argument ", i, " of 'combine' is not a Talvo forest.")
  a <- fs[[1]]
  for (i in seq_along(fs)[-1L]) {
    b <- fs[[i]]
    if (!identical(class(a), class(b)) || a$method != b$method)
      talvo_stop("forest ", i, " is a ", method_label[[b$method]], ", forest 1 a ",
                 method_label[[a$method]], ".")
    if (!identical(a$sets, b$sets) || !identical(a$vars, b$vars))
      talvo_stop("forest ", i, " has other data sets or variables than forest 1.")
    if (!identical(a$data$x, b$data$x) || !identical(a$data$y, b$data$y))
      talvo_stop("forest ", i, " was grown on other data than forest 1.")
  }
  kind <- a$kind
  shares <- lapply(fs, function(f) list(
    ntree = f$ntree, tree_size = f$tree_size, imp_sum = f$sums$imp,
    oob_sum = f$sums$oob_sum, oob_n = f$sums$oob_n,
    trees = f$forest, inbag = f$inbag, perm_inc = f$sums$perm_inc,
    perm_used = f$sums$perm_used))
  kept <- vapply(fs, function(f) !is.null(f$forest), TRUE)
  inb <- vapply(fs, function(f) !is.null(f$inbag), TRUE)
  r <- merge_shares(shares, kind)
  if (!all(kept)) r$trees <- NULL
  if (!all(inb)) r$inbag <- NULL
  s <- list(mtry = a$mtry, nodesize = a$nodesize, maxnodes = a$maxnodes,
            replace = a$replace, sampsize = a$sampsize)
  out <- finish_forest(a$data, s, r)
  out$call <- match.call()
  out$formula <- a$formula
  out$by <- a$by
  out
}

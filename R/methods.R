forest_call <- function(call, name) {
  call[[1L]] <- as.name(name)
  if (!is.null(names(call)) && names(call)[2L] == "x") names(call)[2L] <- ""
  call
}

method_label <- c(joint = "joint forest", weighted = "weighted joint forest",
                  grouped = "grouped joint forest", single = "single-data-set forest")

# The method as print() and plot() name it; a single-data-set forest grown
# with selection weights says so.
forest_label <- function(x) {
  label <- method_label[[x$method]]
  if (x$method == "single" && isTRUE(x$training$weighted))
    label <- paste(label, "(weighted candidate draws)")
  label
}

# The response as the call named it: a name or a short expression, else "y".
response_label <- function(expr) {
  label <- deparse(expr, width.cutoff = 500L)
  if (length(label) == 1L && nchar(label) <= 40L) label else "y"
}

# Names the response of a fit (and of its training record, which combine()
# grows the merged forest from).
name_response <- function(fit, name) {
  fit$response <- name
  if (!is.null(fit$training)) fit$training$response <- name
  fit
}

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
  refuse_dots(list(...), "print")
  cat("Talvo", forest_label(x), "\n")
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
  refuse_dots(list(...), "summary")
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
  refuse_dots(list(...), "print")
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
#' set, variables ranked by their importance over all data sets and one
#' colour per data set. Up to \code{top} variables (40 by default) are drawn
#' as one dot chart with every variable named. With more variables the plot
#' has two panels: the dot chart of the \code{top} leading variables, named,
#' and beside it the importance of all variables in every data set against
#' their rank, with the cut of the left panel marked; this stays readable for
#' hundreds of variables.
#'
#' @param x A \code{joint_forest} or \code{single_forest}.
#' @param type \code{"purity"} or \code{"permutation"} importance.
#' @param scale Divide each data set's importance by its largest value, so
#'   that data sets with responses on different scales can be compared.
#'   Default: \code{TRUE} for several data sets.
#' @param top Number of variables named in the dot chart.
#' @param main Title.
#' @param ... Passed to \code{plot()} for the dot chart.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' plot(fit)
#' @export
plot.talvo_forest <- function(x, type = c("purity", "permutation"), scale = NULL,
                              top = 40L, main = NULL, ...) {
  type <- match.arg(type)
  top <- check_count(top, "top")
  imp <- importance(x, type = type)
  m <- if (is.matrix(imp)) imp else matrix(imp, ncol = 1L,
                                            dimnames = list(names(imp), x$sets))
  if (all(is.na(m)))
    talvo_stop("the ", type, " importance is NA: no case was out of bag in any ",
               "tree. Grow the forest with fewer cases per tree ('sampsize') ",
               "or more trees.")
  if (is.null(scale)) scale <- ncol(m) > 1L
  if (scale) {
    mx <- apply(abs(m), 2L, max, na.rm = TRUE)
    mx[!is.finite(mx) | mx == 0] <- 1
    m <- sweep(m, 2L, mx, "/")
  }
  m <- m[rank_variables(pmax(m, 0, na.rm = TRUE)), , drop = FALSE]
  nv <- nrow(m); ns <- ncol(m)
  xlab <- paste(if (type == "purity") "Purity importance" else "Permutation importance",
                if (scale) "(scaled to each data set's maximum)" else "")
  if (is.null(main))
    main <- sprintf("Variable importance, %s (%d trees)", forest_label(x), x$ntree)
  cols <- if (ns <= 8L) grDevices::palette.colors(max(ns, 2L), "Okabe-Ito")[seq_len(ns)]
          else grDevices::hcl.colors(ns, "Dark 3")
  cols <- unname(cols)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  split <- nv > top
  shown <- min(nv, top)
  if (split) graphics::layout(matrix(1:2, 1L), widths = c(3, 2))
  lab_cex <- if (shown > 25L) max(0.45, 0.8 * 25 / shown) else 0.8
  lab_width <- max(graphics::strwidth(rownames(m)[seq_len(shown)], units = "inches",
                                      cex = lab_cex))
  legend_room <- ns > 1L && !split
  graphics::par(mai = c(1, max(0.8, lab_width + 0.3), 0.9, if (legend_room) 1.4 else 0.2))
  d <- m[seq_len(shown), , drop = FALSE]
  yy <- rev(seq_len(shown))
  graphics::plot(range(0, d, na.rm = TRUE), c(0.5, shown + 0.5), type = "n", yaxt = "n",
                 xlab = xlab, ylab = "", main = if (split) "" else main, ...)
  graphics::abline(h = yy, col = "grey90")
  graphics::axis(2, at = yy, labels = rownames(d), las = 1, cex.axis = lab_cex,
                 tick = FALSE)
  off <- if (ns > 1L) seq(0.25, -0.25, length.out = ns) else 0
  for (j in seq_len(ns))
    graphics::points(d[, j], yy + off[j], pch = 19, col = cols[j],
                     cex = if (shown > 25L) 0.7 else 1)
  if (legend_room)
    graphics::legend(graphics::par("usr")[2], shown + 0.5, legend = colnames(m),
                     col = cols, pch = 19, xpd = NA, bty = "n", title = "Data set",
                     cex = 0.8)
  if (split) {
    graphics::mtext(sprintf("top %d of %d variables", shown, nv), side = 3, line = 0.3,
                    cex = 0.8)
    graphics::par(mai = c(1, 0.7, 0.9, 0.2))
    graphics::matplot(seq_len(nv), m, type = "p", pch = 19, cex = 0.4, col = cols,
                      log = "x", xlab = "Rank of variable (log scale)", ylab = "",
                      main = "")
    graphics::abline(v = shown + 0.5, lty = 2, col = "grey40")
    graphics::mtext(sprintf("all %d variables", nv), side = 3, line = 0.3, cex = 0.8)
    if (ns > 1L)
      graphics::legend("topright", legend = colnames(m), col = cols, pch = 19,
                       bty = "n", title = "Data set", cex = 0.8)
    graphics::mtext(main, side = 3, line = -1.5, outer = TRUE, font = 2, cex = 1.2)
  }
  invisible(x)
}

#' Combine forests
#'
#' Merges forests grown on the same data with the same settings into one
#' forest whose trees are those of all of them, in order. The importance
#' tables are weighted by the numbers of trees (that is, the sums of the
#' gains are added and divided by the total number of trees), and the
#' out-of-bag figures are recomputed from the pooled out-of-bag sums. The
#' permutation importance is kept, weighted by trees, when every forest has
#' it; when only some have it, it is dropped with a warning.
#'
#' Forests that differ in their data, variables, data sets, method or
#' settings (\code{mtry}, \code{nodesize}, \code{maxnodes}, \code{replace},
#' \code{sampsize}, \code{set.weight}, \code{var.weight}, \code{groups})
#' are not combined: the error names the difference.
#'
#' \pkg{randomForest} has a \code{combine()} function as well, and whichever
#' package was attached last masks the other's. Talvo's \code{combine()}
#' hands \pkg{randomForest} forests on to \pkg{randomForest}'s, so attaching
#' Talvo last breaks nothing. When \pkg{randomForest} was attached after
#' Talvo, combine Talvo forests with \code{c()}, which works whatever the
#' order of attaching, or call \code{Talvo::combine()}.
#'
#' @param ... Forests of the same class, grown on the same data sets and
#'   variables with the same settings (or one list of them).
#'   \pkg{randomForest} forests are handed on to \pkg{randomForest}'s
#'   \code{combine()}.
#' @param recursive Not used; part of the signature of \code{c()}.
#' @return A forest of the same class.
#' @examples
#' aq <- airquality
#' a <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                   na.action = na.omit, ntree = 20, seed = 1)
#' b <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                   na.action = na.omit, ntree = 30, seed = 2)
#' ab <- combine(a, b)
#' ab$ntree
#' identical(c(a, b)$importance, ab$importance)
#' @export
combine <- function(...) {
  fs <- list(...)
  owners <- unique(unlist(lapply(fs, peer_owner)))
  if (length(owners) == 1L && !any(vapply(fs, inherits, TRUE, what = "talvo_forest")))
    return(peer_function(owners, "combine", "argument 1 of 'combine'")(...))
  if (length(fs) == 1L && is.list(fs[[1]]) && !inherits(fs[[1]], "talvo_forest"))
    fs <- fs[[1]]
  if (!length(fs)) talvo_stop("'combine' needs at least one forest.")
  for (i in seq_along(fs)) {
    if (!inherits(fs[[i]], "talvo_forest"))
      talvo_stop("argument ", i, " of 'combine' is not a Talvo forest.")
    if (!is.null(fs[[i]]$forest))
      check_stored_trees(fs[[i]], paste0("argument ", i, " of 'combine'"))
  }
  a <- fs[[1]]
  for (i in seq_along(fs)[-1L]) check_combinable(a, fs[[i]], i)
  perm <- vapply(fs, function(f) !is.null(f$sums$perm_inc), TRUE)
  if (any(perm) && !all(perm))
    warning("only forest(s) ", paste(which(perm), collapse = ", "), " of ", length(fs),
            " have the permutation importance; the combined forest has none.",
            call. = FALSE)
  shares <- lapply(fs, function(f) list(
    ntree = f$ntree, tree_size = f$tree_size, imp_sum = f$sums$imp,
    oob_sum = f$sums$oob_sum, oob_n = f$sums$oob_n,
    trees = f$forest, inbag = f$inbag, perm_inc = f$sums$perm_inc,
    perm_used = f$sums$perm_used, perm_trees = f$sums$perm_trees,
    tree_gain = if (!is.null(f$importance_trees$purity))
      matrix(f$importance_trees$purity, ncol = f$ntree)))
  kept <- vapply(fs, function(f) !is.null(f$forest), TRUE)
  inb <- vapply(fs, function(f) !is.null(f$inbag), TRUE)
  r <- merge_shares(shares, kind_of(a))
  if (!all(kept)) r$trees <- NULL
  if (!all(inb)) r$inbag <- NULL
  s <- list(mtry = a$mtry, nodesize = a$nodesize, maxnodes = a$maxnodes,
            node_capacity = a$node_capacity, replace = a$replace,
            sampsize = a$sampsize, threads = a$threads, cores = a$cores,
            rng = if (length(unique(lapply(fs, `[[`, "rng"))) == 1L) a$rng else "mixed")
  out <- finish_forest(a$training, s, r)
  out$call <- match.call()
  for (f in c("formula", "terms", "by", "na.action", "data")) out[[f]] <- a[[f]]
  pad_excluded(out)
}

# What two forests must share to be combined; the error names the first
# difference.
check_combinable <- function(a, b, i) {
  differ <- function(what) talvo_stop("forest ", i, " differs from forest 1 in ", what,
                                      "; only forests grown alike can be combined.")
  if (!identical(class(a), class(b)) || a$method != b$method)
    talvo_stop("forest ", i, " is a ", method_label[[b$method]], ", forest 1 a ",
               method_label[[a$method]], ".")
  if (!identical(a$vars, b$vars)) differ("its variables")
  if (!identical(a$sets, b$sets)) differ("its data sets")
  if (!identical(a$training$checksum, b$training$checksum) ||
      !identical(a$training$y, b$training$y))
    talvo_stop("forest ", i, " was grown on other data than forest 1.")
  settings <- c(mtry = "mtry", nodesize = "nodesize", maxnodes = "maxnodes",
                replace = "replace", sampsize = "sampsize", set_weight = "set.weight",
                var_weight = "var.weight", groups = "groups")
  for (f in names(settings))
    if (!identical(a[[f]], b[[f]])) differ(paste0("'", settings[[f]], "'"))
  invisible(TRUE)
}

#' @rdname combine
#' @export
c.talvo_forest <- function(..., recursive = FALSE) {
  out <- combine(...)
  out$call <- match.call()
  out
}

#' Partial dependence per data set
#'
#' Friedman's partial dependence of the prediction on one or two variables,
#' one curve (or surface) per data set: for every grid value the variable is
#' set to that value in every case of the data set, the cases are predicted
#' with that data set's split points and node values, and the predictions
#' are averaged. The curves show how the forest's prediction moves with the
#' variable in each data set, averaged over the other variables as they
#' occur in that data set; they do not separate the variable's own effect
#' from that of variables it is correlated with.
#'
#' @param fit A \code{joint_forest} or \code{single_forest} grown with
#'   \code{keep.forest = TRUE}.
#' @param var The name of one variable, or of two for a surface.
#' @param data The cases to average over, in the form of the training
#'   data (see \code{\link{importance_ci}}): the data frame of the formula
#'   (with the \code{by} column), or \code{list(x = , y = )}; it may be
#'   left out when the forest was grown with \code{keep.data = TRUE}, and
#'   then the training data are used. Any cases with the forest's
#'   predictors may be given, new ones too: the response is not needed,
#'   and every case with all of the forest's predictors counts. (For the
#'   last data set of a grouped forest every member column of the
#'   variable's group is set to the grid value.)
#' @param grid The number of equally spaced grid values over the range of
#'   the variable in each data set (every data set's curve keeps to its own
#'   data; a variable with no more distinct values than this in a data set,
#'   such as a 0/1 variable, is evaluated at those values; every level for
#'   a factor), or the grid values themselves, used for every data set; for
#'   two variables a list with one element per variable, or one number for
#'   both.
#' @param sets Data sets to compute (names); all by default.
#' @param class For a classification forest, the class whose predicted
#'   probability is averaged (its name); by default the last level, the
#'   "case" class of a two-level outcome such as control / case.
#' @return A data frame of class \code{talvo_partial} with columns
#'   \code{set}, the variable(s) and \code{yhat}. It has a \code{plot()}
#'   method.
#' @references Friedman JH (2001). Greedy function approximation: a gradient
#'   boosting machine. \emph{Annals of Statistics} 29, 1189-1232.
#' @examples
#' aq <- na.omit(airquality)
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                     ntree = 50, seed = 1)
#' pd <- partial_dependence(fit, "Temp", aq, grid = 10)
#' head(pd)
#' plot(pd)
#' plot(partial_dependence(fit, c("Temp", "Wind"), aq, grid = 8))
#' @export
partial_dependence <- function(fit, var, data, grid = 20L, sets = NULL,
                               class = NULL) {
  check_forest(fit)
  class <- partial_class(fit, class)
  if (is.null(fit$forest))
    talvo_stop("'fit' was grown with keep.forest = FALSE and cannot predict.")
  if (!is.character(var) || !length(var) || length(var) > 2L || anyNA(var))
    talvo_stop("'var' must name one or two variables of the forest.")
  unknown <- setdiff(var, fit$vars)
  if (length(unknown))
    talvo_stop("'var' names unknown variable(s) ", quote_names(unknown), "; the forest has ",
               quote_names(fit$vars), ".")
  if (anyDuplicated(var)) talvo_stop("'var' names the same variable twice.")
  shown <- shown_sets(fit)
  if (is.null(sets)) sets <- shown
  sets <- as.character(sets)
  bad <- setdiff(sets, shown)
  if (length(bad)) talvo_stop("'sets' names unknown data set(s) ", quote_names(bad), ".")
  if (anyDuplicated(sets))
    talvo_stop("'sets' names data set(s) ", quote_names(unique(sets[duplicated(sets)])),
               " more than once.")
  data_sets <- training_sets(fit, data, training = FALSE)
  # The cases are already in the forest's variables (transformed terms
  # applied), so prediction reads them column by column.
  by_columns <- fit
  by_columns$terms <- NULL
  if (is.list(grid) && length(grid) != length(var))
    talvo_stop("'grid' must have one element per variable in 'var'.")
  grid_of <- function(i) if (is.list(grid)) grid[[i]] else grid
  out <- list()
  for (s in sets) {
    i <- match(s, shown)
    # every data set's own grid: within its own values
    grids <- lapply(seq_along(var), function(k) grid_values(var[k], grid_of(k), data_sets, fit, i))
    points <- expand.grid(stats::setNames(grids, var), KEEP.OUT.ATTRS = FALSE,
                          stringsAsFactors = FALSE)
    cases <- data_sets$x[[i]]
    n <- nrow(cases)
    big <- cases[rep(seq_len(n), nrow(points)), , drop = FALSE]
    for (v in var) {
      value <- rep(points[[v]], each = n)
      cols <- if (identical(fit$method, "grouped") && i == length(fit$sets))
        fit$groups[[v]] else v
      for (cc in cols) big[[cc]] <- if (is.factor(cases[[cc]]))
        factor(value, levels = levels(cases[[cc]])) else value
    }
    rownames(big) <- NULL
    type <- if (is.null(class)) "response" else "prob"
    pred <- if (fit$kind == "single") stats::predict(by_columns, big, type = type)
            else stats::predict(by_columns, stats::setNames(list(big), s), type = type)[[s]]
    if (!is.null(class)) pred <- pred[, class]
    yhat <- colMeans(matrix(unname(pred), n))
    out[[s]] <- data.frame(set = s, points, yhat = yhat, stringsAsFactors = FALSE,
                           check.names = FALSE)
  }
  out <- do.call(rbind, out)
  rownames(out) <- NULL
  structure(out, class = c("talvo_partial", "data.frame"), vars = var,
            response = if (!is.null(class)) paste0("P(", class, ")")
                       else if (!is.null(fit$formula)) deparse(fit$formula[[2L]])
                       else if (!is.null(fit$response)) fit$response else "prediction",
            by = fit$by)
}

# The class of a classification forest whose probability partial
# dependence averages (NULL for a regression forest).
partial_class <- function(fit, class) {
  classes <- fit$training$class_levels
  if (!length(classes)) {
    if (!is.null(class))
      talvo_stop("'class' is for classification forests; this forest has a numeric response.")
    return(NULL)
  }
  if (is.null(class)) return(classes[length(classes)])
  if (!is.character(class) || length(class) != 1L || !class %in% classes)
    talvo_stop("'class' must name one class of the forest (", quote_names(classes), ").")
  class
}

# The grid of variable 'v' in data set i: 'g' values given, or g points
# from the smallest to the largest value of the data set (its values
# themselves when it has no more than g of them), or every level of a
# factor.
grid_values <- function(v, g, data_sets, fit, i) {
  cols <- if (identical(fit$method, "grouped") && i == length(fit$sets)) fit$groups[[v]] else v
  first <- data_sets$x[[i]][[cols[1L]]]
  if (is.factor(first)) {
    if (length(g) == 1L && is.numeric(g)) return(levels(first))
    bad <- setdiff(as.character(g), levels(first))
    if (length(bad)) talvo_stop("'grid' has level(s) ", quote_names(bad), " that '", v,
                                "' does not have.")
    return(as.character(g))
  }
  if (length(g) == 1L) {
    g <- check_count(g, "grid", 2L)
    values <- unlist(lapply(cols, function(cc) data_sets$x[[i]][[cc]]), use.names = FALSE)
    distinct <- sort(unique(values))
    if (length(distinct) <= g) return(distinct)
    return(seq(distinct[1L], distinct[length(distinct)], length.out = g))
  }
  if (!is.numeric(g) || anyNA(g) || any(!is.finite(g)))
    talvo_stop("'grid' for '", v, "' must be finite numbers.")
  sort(unique(as.double(g)))
}

#' Plot partial dependence per data set
#'
#' For one variable, the curves of all data sets overlaid, one colour per
#' data set. For two variables, one panel per data set with the surface as
#' an image with contours, on a common colour scale.
#'
#' @param x The result of \code{\link{partial_dependence}}.
#' @param main Title.
#' @param ... Passed to \code{plot()} (one variable).
#' @return \code{x}, invisibly.
#' @export
plot.talvo_partial <- function(x, main = NULL, ...) {
  vars <- attr(x, "vars")
  sets <- unique(x$set)
  cols <- set_colours(length(sets))
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  if (is.null(main)) main <- paste("Partial dependence on", paste(vars, collapse = " and "))
  if (length(vars) == 1L) {
    v <- vars
    numeric_x <- is.numeric(x[[v]])
    at <- if (numeric_x) x[[v]] else match(x[[v]], unique(x[[v]]))
    graphics::par(mar = c(4.5, 4.5, 3, if (length(sets) > 1L) 7 else 1))
    graphics::plot(range(at), range(x$yhat), type = "n", xlab = v,
                   ylab = paste("Mean prediction of", attr(x, "response")), main = main,
                   xaxt = if (numeric_x) "s" else "n", ...)
    if (!numeric_x) graphics::axis(1, at = seq_along(unique(x[[v]])), labels = unique(x[[v]]))
    for (k in seq_along(sets)) {
      rows <- x$set == sets[k]
      # a variable with few values is drawn at its values, not as a ramp
      few <- length(unique(at[rows])) <= 5L
      graphics::lines(at[rows], x$yhat[rows], col = cols[k], lwd = 2,
                      type = if (numeric_x && !few) "l" else "b", pch = 19)
    }
    if (length(sets) > 1L)
      graphics::legend(graphics::par("usr")[2L], graphics::par("usr")[4L], legend = sets,
                       col = cols, lwd = 2, bty = "n", xpd = NA, cex = 0.8,
                       title = if (is.null(attr(x, "by"))) "Data set" else attr(x, "by"))
    return(invisible(x))
  }
  if (!is.numeric(x[[vars[1L]]]) || !is.numeric(x[[vars[2L]]]))
    talvo_stop("the surface plot needs two numeric variables.")
  nc <- ceiling(sqrt(length(sets)))
  nr <- ceiling(length(sets) / nc)
  graphics::par(mfrow = c(nr, nc), mar = c(4, 4, 2.5, 1), oma = c(0, 0, 2, 0))
  zr <- range(x$yhat)
  pal <- grDevices::hcl.colors(30, "viridis")
  for (s in sets) {
    d <- x[x$set == s, ]
    g1 <- sort(unique(d[[vars[1L]]])); g2 <- sort(unique(d[[vars[2L]]]))
    z <- matrix(NA_real_, length(g1), length(g2))
    z[cbind(match(d[[vars[1L]]], g1), match(d[[vars[2L]]], g2))] <- d$yhat
    graphics::image(g1, g2, z, zlim = zr, col = pal, xlab = vars[1L], ylab = vars[2L],
                    main = s)
    graphics::contour(g1, g2, z, add = TRUE, col = "white", labcex = 0.6)
  }
  graphics::mtext(sprintf("%s (colour: mean prediction, %.3g to %.3g)", main, zr[1L], zr[2L]),
                  outer = TRUE, font = 2)
  invisible(x)
}

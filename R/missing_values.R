#' Grow through missing predictor values
#'
#' The default \code{na.action} of every fit: cases with missing predictor
#' values are kept, and the trees grow through them; cases whose response
#' is missing cannot be grown on and are dropped, with a message.
#'
#' At a split on a variable, the cases whose value of it is missing all go
#' to one side. For a numeric response that is the side where more of the
#' node's observed cases go (the right one on equal counts), as if they
#' took the median of the others, and each cut is scored with them there;
#' for classes, each cut is scored once with them on the left and once on
#' the right, and the better is kept (on equal scores, the right); the
#' argument \code{missing.side} of the fits chooses either rule. The side
#' is stored with the node, in a joint forest for each data set apart, and
#' \code{predict()}, the out-of-bag figures, \code{partial_dependence()} and
#' the permutation importance send a missing value the same way. Where no
#' training case at a node had the variable missing, a missing value goes
#' to the child that received more of its training cases (the right one on
#' equal counts); a variable never missing in the training data sends it to
#' the right child. A missing factor value is missing, not a level,
#' unless the factor has \code{NA} as a level (\code{addNA()}): then it is a
#' level like any other, in fitting and in prediction. Where the fact that
#' a factor's value is missing says something about the response (a test
#' not taken because it was not needed, say), \code{addNA()} lets the trees
#' split on it; the rule above can only send the missing cases along with
#' some of the observed ones. New cases whose value is missing where no
#' training case was (a whole column missing in \code{newdata}, say) are
#' predicted by the sides above; where a column held no missing value in
#' training at all (so every split on it sends them right),
#' \code{predict()} warns once, naming the columns. A column that is
#' missing in every case of a data set never splits there; the fit says so
#' with a warning. Infinite values are not missing values and remain an
#' error.
#'
#' The other choices keep their usual meaning: \code{na.omit} drops every
#' case with a missing value, \code{na.exclude} drops them too but pads
#' the out-of-bag predictions (and \code{predict()}) with \code{NA}, and
#' \code{na.fail} refuses missing values.
#'
#' Called on a model frame, \code{na.grow} returns it without the rows whose
#' response is missing (marked as \code{na.omit} marks them); on anything
#' else it returns its argument.
#'
#' @param object A model frame, or any object.
#' @param ... Not used.
#' @return \code{object}, without the rows of a model frame whose response is
#'   missing.
#' @examples
#' aq <- airquality                    # Ozone and Solar.R have holes
#' fit <- single_forest(Ozone ~ ., data = aq, ntree = 50, seed = 1)
#' fit$na.action                       # the rows without an Ozone value
#' predict(fit, data.frame(Solar.R = NA, Wind = 5, Temp = 90, Month = 7, Day = 1))
#' @export
na.grow <- function(object, ...) {
  if (!is.data.frame(object) || is.null(attr(object, "terms"))) return(object)
  y <- stats::model.response(object)
  if (is.null(y)) return(object)
  drop <- which(is.na(y))
  if (!length(drop)) return(object)
  names(drop) <- rownames(object)[drop]
  out <- object[-drop, , drop = FALSE]
  attr(out, "na.action") <- structure(drop, class = "omit")
  out
}

# The na.action given, as one of "grow", "fail", "omit", "exclude", or
# "other" (a function of the user's own, applied as given).
na_choice <- function(na.action) {
  if (is.null(na.action)) return("grow")
  na.action <- na_function(na.action)
  for (choice in c("grow", "fail", "omit", "exclude"))
    if (identical(na.action, switch(choice, grow = na.grow, fail = stats::na.fail,
                                    omit = stats::na.omit, exclude = stats::na.exclude)))
      return(choice)
  "other"
}

# The na.action as a function: given by name (as model.frame() takes it),
# the function of that name (the package's own, then the user's session).
na_function <- function(na.action) {
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action))
    na.action <- tryCatch(get(na.action, mode = "function"),
                          error = function(e)
                            talvo_stop("'na.action': no function '", na.action, "' found."))
  if (!is.function(na.action))
    talvo_stop("'na.action' must be a function such as na.grow, na.omit, ",
               "na.exclude or na.fail, or its name.")
  na.action
}

# The response positions that na.grow drops: missing (NA or NaN) responses,
# with the message that says how many, of which data set.
missing_responses <- function(y, set = NULL) {
  drop <- which(is.na(y))
  if (length(drop))
    message(length(drop), " case(s)", if (!is.null(set)) paste0(" of ", set_label(set)),
            " without a response (NA) dropped: a case needs a response to grow on.")
  drop
}

# After the layout of one data set whose predictors may be missing: its
# infinite values are an error (they are values, not missing ones), and a
# column missing in every case gets a warning. 'missing' is the layout's
# non-finite count per variable of this data set, 'column(j)' gives column
# j's values, 'n' the cases; 'of_set' names the data set after a column.
check_missing_predictors <- function(missing, vars, column, n, of_set = "") {
  for (j in which(missing > 0L)) {
    inf <- sum(is.infinite(column(j)))
    if (inf)
      talvo_stop("'x': column '", vars[j], "'", of_set, " has ", inf,
                 " infinite value(s); missing values (NA) are grown through, ",
                 "infinite ones are not.")
  }
  empty <- vars[missing >= n]
  if (length(empty))
    warning("'x': column(s) ", quote_names(empty), of_set, " are missing in every ",
            "case; they cannot split", if (nzchar(of_set)) " there" else "", ".",
            call. = FALSE)
  invisible(TRUE)
}

# The na.action a formula method hands its default method once it has
# dropped the rows its own na.action drops: na.fail where no missing value
# is left to grow through, else na.grow.
inner_na_action <- function(na.action) {
  if (na_choice(na.action) %in% c("fail", "omit", "exclude")) stats::na.fail else na.grow
}

# One data set of a default method under 'na.action': the predictors x (a
# matrix or data frame) and responses y without the rows it drops, those
# rows (an "omit" or "exclude" object named by the row names, or NULL) and
# whether the predictors left may be missing. 'set' names the data set of a
# joint forest in the message. With na.fail nothing is dropped: the checks
# name the first column with missing values.
drop_missing_rows <- function(x, y, na.action, set = NULL) {
  choice <- na_choice(na.action)
  if (choice == "other") na.action <- na_function(na.action)
  grow <- choice %in% c("grow", "other")
  n <- NROW(x)
  if (choice == "fail" || length(y) != n || !(is.matrix(x) || is.data.frame(x)))
    return(list(x = x, y = y, dropped = NULL, grow = grow))
  drop <- switch(choice,
    grow = missing_responses(y, set),
    omit = , exclude = which(!stats::complete.cases(x) | is.na(y)),
    other = {
      kept <- na.action(data.frame(.y = y, as.data.frame(x, optional = TRUE),
                                   check.names = FALSE))
      as.integer(attr(kept, "na.action"))
    })
  if (!length(drop)) return(list(x = x, y = y, dropped = NULL, grow = grow))
  if (length(drop) == n)
    talvo_stop("'na.action' drops every case",
               if (!is.null(set)) paste0(" of ", set_label(set)), ".")
  rn <- rownames(x)
  if (is.null(rn)) rn <- as.character(seq_len(n))
  dropped <- structure(drop, names = rn[drop],
                       class = if (choice == "exclude") "exclude" else "omit")
  list(x = x[-drop, , drop = FALSE], y = y[-drop], dropped = dropped, grow = grow)
}

# Whether a forest grows through missing predictor values, and so predicts
# through them.
grows_missing <- function(object) isTRUE(object$training$grows_missing)

# The side a fit's missing values went to, for growing its forest again:
# as recorded, or for a fit that predates the choice (and grows through
# missing values) the score's, as every such fit was grown.
fit_missing_side <- function(fit) {
  if (!is.null(fit$missing_side) || !grows_missing(fit)) fit$missing_side else "score"
}

# The na.action that lays out a fit's own training data again: na.grow where
# the fit grows through missing predictors (its data hold no missing
# response), else na.fail (its data hold no missing value).
fit_na_action <- function(fit) if (grows_missing(fit)) na.grow else stats::na.fail

# Which training columns held a missing value, per data set: a logical
# matrix of variables by data sets, from the laid-out predictors x
# (variables by data sets by cases; a single data set's may be variables by
# cases). Kept with a fit that grows through missing values, so that
# predict() can say where new data hold missing values that no training
# case had. Read in blocks of about 'cells' values, so that no copy of the
# size of x is made (at large n the growers run while such garbage waits
# for R's collector).
missing_columns <- function(x, n_vars, n_sets, cells = 2^20) {
  width <- n_vars * n_sets
  seen <- logical(width)
  if (anyNA(x)) {
    n <- length(x) %/% width
    step <- max(1, cells %/% width)
    for (from in seq(0, n - 1, by = step)) {
      to <- min(n, from + step)
      block <- is.na(x[(from * width + 1):(to * width)])
      dim(block) <- c(width, to - from)
      seen <- seen | rowSums(block) > 0
    }
  }
  matrix(seen, n_vars, n_sets)
}

# One warning per prediction where the laid-out new predictors x (as
# missing_columns() takes them) hold missing values in a column that had
# none in training: every split on such a column sends them to its right
# child, a side no training case chose.
warn_unseen_missing <- function(object, x) {
  had <- object$training$na_columns
  if (!grows_missing(object) || is.null(had)) return(invisible(FALSE))
  unseen <- missing_columns(x, nrow(had), ncol(had)) & !had
  if (!any(unseen)) return(invisible(FALSE))
  at <- which(unseen, arr.ind = TRUE)
  cols <- sprintf("'%s'", object$vars[at[, 1L]])
  if (ncol(had) > 1L) cols <- paste0(cols, " of ", vapply(object$sets[at[, 2L]], set_label, ""))
  warning("'newdata': column(s) ", paste(cols, collapse = ", "), " hold missing values ",
          "(NA) where no training case did; every split on them sends such a case to ",
          "its right child.", call. = FALSE)
  invisible(TRUE)
}

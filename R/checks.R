# Input checks. Every check runs in R before any native call and reports the
# argument, the data set and the column concerned. Nothing here modifies the
# caller's objects: data are copied into new vectors as they are laid out.

talvo_stop <- function(...) stop(paste0(...), call. = FALSE)

# The default methods' errors speak of 'x' and 'y'; in a formula method the
# data came from 'data', so the message is reworded before the user sees it.
# 'y_prefix' is the pattern that opens the method's messages about 'y'.
stop_as_data_error <- function(e, response, y_prefix) {
  msg <- sub("^'x': ", "'data': ", conditionMessage(e))
  msg <- sub(y_prefix, paste0("'data': the response '", response, "' "), msg)
  talvo_stop(msg)
}

quote_names <- function(x, max = 5L) {
  x <- as.character(x)
  more <- length(x) > max
  s <- paste0("'", utils::head(x, max), "'", collapse = ", ")
  if (more) s <- paste0(s, ", ... (", length(x), " in all)")
  s
}

# Other packages' spellings of arguments, for the error about an unknown one.
argument_hints <- c(data = "newdata", num.trees = "ntree",
                    min.node.size = "nodesize", sample.fraction = "sampsize",
                    num.threads = "threads", max.nodes = "maxnodes")

# Arguments that reached '...' but are not understood: an error naming them,
# with the usual spelling where one is known.
refuse_dots <- function(dots, fun) {
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  named <- nm[nzchar(nm)]
  msg <- paste0(fun, "(): ")
  if (length(named)) {
    msg <- paste0(msg, "unknown argument(s) ", quote_names(named), ".")
    hint <- argument_hints[intersect(named, names(argument_hints))]
    if (length(hint))
      msg <- paste0(msg, " Did you mean ", paste0("'", hint, "'", collapse = ", "),
                    " (for ", quote_names(names(hint)), ")?")
  } else {
    msg <- paste0(msg, sum(!nzchar(nm)), " unnamed argument(s) that it does not take.")
  }
  talvo_stop(msg)
}

set_label <- function(set) paste0("data set '", set, "'")

check_count <- function(value, arg, lower = 1L, upper = .Machine$integer.max,
                        what = NULL) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    is.finite(value) && value == round(value) && value >= lower &&
    value <= upper
  if (!ok) {
    range <- if (upper < .Machine$integer.max)
      sprintf("a whole number from %d to %d%s", as.integer(lower),
              as.integer(upper), if (is.null(what)) "" else paste0(" (", what, ")"))
    else sprintf("a whole number of at least %d", as.integer(lower))
    shown <- if (is.numeric(value) && length(value) == 1L) format(value)
             else paste0("a ", class(value)[1], " of length ", length(value))
    talvo_stop("'", arg, "' must be ", range, ", not ", shown, ".")
  }
  as.integer(value)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    talvo_stop("'", arg, "' must be TRUE or FALSE.")
  value
}

# Weights: finite, non-negative, not all zero; returned (normalised to sum 1
# unless asked not to) in the order of 'labels' (matched by name when the weights are named).
check_weights <- function(w, labels, arg, kind, normalise = TRUE) {
  n <- length(labels)
  if (!is.numeric(w) || is.matrix(w))
    talvo_stop("'", arg, "' must be a numeric vector with one weight per ", kind, ".")
  if (!is.null(names(w)) && all(nzchar(names(w)))) {
    unknown <- setdiff(names(w), labels)
    if (length(unknown))
      talvo_stop("'", arg, "' names unknown ", kind, "(s) ", quote_names(unknown), ".")
    missing <- setdiff(labels, names(w))
    if (length(missing))
      talvo_stop("'", arg, "' has no weight for ", kind, "(s) ", quote_names(missing), ".")
    w <- w[labels]
  } else if (length(w) != n) {
    talvo_stop("'", arg, "' has ", length(w), " weights for ", n, " ", kind, "s.")
  }
  bad <- which(is.na(w) | !is.finite(w))
  if (length(bad))
    talvo_stop("'", arg, "': the weight of ", kind, " ", quote_names(labels[bad]),
               " is missing or not finite.")
  neg <- which(w < 0)
  if (length(neg))
    talvo_stop("'", arg, "': the weight of ", kind, " ", quote_names(labels[neg]),
               " is negative.")
  if (all(w == 0)) talvo_stop("'", arg, "': all weights are zero.")
  w <- as.double(w)
  if (normalise) w <- w / sum(w)
  names(w) <- labels
  w
}

# Column-wise check of one joint data set: numeric, finite, not empty.
check_numeric_columns <- function(df, set, arg = "x") {
  for (col in names(df)) {
    v <- df[[col]]
    if (!(is.numeric(v) || is.logical(v)) || is.object(v) && !is.numeric(v))
      talvo_stop("'", arg, "': column '", col, "' of ", set_label(set),
                 " is not numeric (it is ", class(v)[1], "); joint forests take ",
                 "numeric predictors only.")
    bad <- sum(is.na(v) | !is.finite(v))
    if (bad)
      talvo_stop("'", arg, "': column '", col, "' of ", set_label(set), " has ",
                 bad, " missing or non-finite value(s).")
  }
  invisible(TRUE)
}

check_response <- function(y, set, n, arg = "y") {
  if (!is.numeric(y) || is.factor(y))
    talvo_stop("'", arg, "': the response of ", set_label(set),
               " must be numeric, not ", class(y)[1], ".")
  if (length(y) != n)
    talvo_stop("'", arg, "': ", set_label(set), " has ", length(y),
               " responses for ", n, " cases.")
  bad <- sum(is.na(y) | !is.finite(y))
  if (bad)
    talvo_stop("'", arg, "': the response of ", set_label(set), " has ", bad,
               " missing or non-finite value(s).")
  as.double(y)
}

# A matrix or data frame as a data frame with column names, without copying
# the caller's object in place.
as_frame <- function(x, set, arg = "x") {
  if (is.matrix(x)) {
    if (is.null(colnames(x)))
      colnames(x) <- paste0("V", seq_len(ncol(x)))
    x <- as.data.frame(x, stringsAsFactors = FALSE, optional = TRUE)
  } else if (!is.data.frame(x)) {
    talvo_stop("'", arg, "': ", set_label(set), " must be a numeric matrix or ",
               "a data frame, not ", class(x)[1], ".")
  }
  if (anyDuplicated(names(x)))
    talvo_stop("'", arg, "': ", set_label(set), " has duplicated column name(s) ",
               quote_names(unique(names(x)[duplicated(names(x))])), ".")
  if (!ncol(x)) talvo_stop("'", arg, "': ", set_label(set), " has no columns.")
  x
}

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

# "a", "a and b", "a, b and c".
join_words <- function(w) {
  if (length(w) < 2L) return(w)
  paste(paste(utils::head(w, -1L), collapse = ", "), "and", utils::tail(w, 1L))
}

# Other packages' spellings of arguments, for the error about an unknown one.
argument_hints <- c(data = "newdata", num.trees = "ntree",
                    min.node.size = "nodesize", sample.fraction = "sampsize",
                    num.threads = "threads", max.nodes = "maxnodes")

# Arguments that reached '...' but are not understood: an error naming them,
# with the usual spelling where one is known and the calling function takes it.
refuse_dots <- function(dots, fun) {
  if (!length(dots)) return(invisible(NULL))
  taken <- names(formals(sys.function(sys.parent())))
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  named <- nm[nzchar(nm)]
  msg <- paste0(fun, "(): ")
  if (length(named)) {
    msg <- paste0(msg, "unknown argument(s) ", quote_names(named), ".")
    hint <- argument_hints[intersect(named, names(argument_hints))]
    hint <- hint[hint %in% taken]
    if (length(hint))
      msg <- paste0(msg, " Did you mean ", paste0("'", hint, "'", collapse = ", "),
                    " (for ", quote_names(names(hint)), ")?")
  } else {
    msg <- paste0(msg, sum(!nzchar(nm)), " unnamed argument(s) that it does not take.")
  }
  talvo_stop(msg)
}

set_label <- function(set) paste0("data set '", set, "'")

# match.arg() for an argument whose default lists its choices, with an error
# that names the argument.
match_choice <- function(value, arg) {
  choices <- eval(formals(sys.function(sys.parent()))[[arg]])
  if (identical(value, choices)) return(choices[1L])
  hit <- if (is.character(value) && length(value) == 1L && !is.na(value))
           pmatch(value, choices) else NA_integer_
  if (is.na(hit))
    talvo_stop("'", arg, "' must be one of ", paste0('"', choices, '"', collapse = ", "),
               ", not ", if (is.character(value) && length(value) == 1L) paste0('"', value, '"')
               else paste(class(value)[1L], "of length", length(value)), ".")
  choices[hit]
}

check_count <- function(value, arg, lower = 1L, upper = .Machine$integer.max,
                        what = NULL) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    is.finite(value) && value == round(value) && value >= lower &&
    value <= upper
  if (!ok) {
    # a value beyond an upper bound no caller names is told that bound too
    above <- is.numeric(value) && length(value) == 1L && isTRUE(value > upper)
    range <- if (upper < .Machine$integer.max || above)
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
    twice <- unique(names(w)[duplicated(names(w))])
    if (length(twice))
      talvo_stop("'", arg, "' names ", kind, "(s) ", quote_names(twice), " more than once.")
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
  if (normalise) w <- normalise_weights(w)
  names(w) <- labels
  w
}

# Column-wise check of one joint data set: numeric, finite, not empty; with
# missing, missing values (NA) are allowed (infinite ones are not, and a
# column missing in every case gets a warning).
check_numeric_columns <- function(df, set, arg = "x", missing = FALSE) {
  # by position and without method dispatch: a column found by its name
  # costs a search of the names, for every column
  cols <- names(df)
  for (i in seq_along(df)) {
    v <- .subset2(df, i)
    col <- cols[i]
    if (!(is.numeric(v) || is.logical(v)) || is.object(v) && !is.numeric(v))
      talvo_stop("'", arg, "': column '", col, "' of ", set_label(set),
                 " is not numeric (it is ", class(v)[1], "); joint forests take ",
                 "numeric predictors only.")
    bad <- sum(!is.finite(v))  # NA and NaN are not finite either
    if (bad && missing) {
      if (arg == "x")
        check_missing_predictors(bad, col, function(j) v, length(v),
                                 paste0(" of ", set_label(set)))
      else if (any(is.infinite(v)))
        talvo_stop("'", arg, "': column '", col, "' of ", set_label(set), " has ",
                   sum(is.infinite(v)), " infinite value(s).")
    } else if (bad) {
      talvo_stop("'", arg, "': column '", col, "' of ", set_label(set), " has ",
                 bad, " missing or non-finite value(s).")
    }
  }
  invisible(TRUE)
}

check_response <- function(y, set, n, arg = "y") {
  check_response_type(y, paste0("'", arg, "': the response of ", set_label(set)))
  if (is_class_response(y))
    return(check_class_values(class_factor(y, paste0("'", arg, "': the response of ",
                                                     set_label(set))),
                              n, paste0("'", arg, "': ", set_label(set))))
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

# The names a data frame gives the columns of a matrix without names (none
# for no columns: paste0() would give one name).
default_column_names <- function(n) if (n) paste0("V", seq_len(n)) else character(0)

# Every column named, no name twice, and at least one column: 'what' names
# the argument (and data set) for the messages, 'of_set' the data set after a
# column.
check_column_names <- function(cols, what, of_set, arg) {
  unnamed <- which(is.na(cols) | !nzchar(cols))
  if (length(unnamed))
    talvo_stop("'", arg, "': column ", unnamed[1], of_set, " has an empty name; ",
               "give every column a name.")
  if (anyDuplicated(cols))
    talvo_stop(what, " has duplicated column name(s) ",
               quote_names(unique(cols[duplicated(cols)])), ".")
  if (!length(cols)) talvo_stop(what, " has no columns.")
}

# A matrix or data frame as a data frame with column names, without copying
# the caller's object in place. 'set' names the data set in messages (NULL
# for the one data set of a single-data-set forest).
as_frame <- function(x, set, arg = "x") {
  what <- if (is.null(set)) paste0("'", arg, "'") else paste0("'", arg, "': ", set_label(set))
  of_set <- if (is.null(set)) "" else paste0(" of ", set_label(set))
  if (is.matrix(x)) {
    if (is.null(colnames(x))) colnames(x) <- default_column_names(ncol(x))
    x <- as.data.frame(x, stringsAsFactors = FALSE, optional = TRUE)
  } else if (!is.data.frame(x)) {
    talvo_stop(what, " must be a numeric matrix or a data frame, not ", class(x)[1], ".")
  }
  check_column_names(names(x), what, of_set, arg)
  cols <- names(x)
  for (i in seq_along(x)) {
    v <- .subset2(x, i)
    col <- cols[i]
    if (is.matrix(v) || is.data.frame(v))
      talvo_stop("'", arg, "': column '", col, "'", of_set, " is a ",
                 if (is.matrix(v)) "matrix" else "data frame", " with ", NCOL(v),
                 " columns; give each of them as a column of its own.")
  }
  x
}

# A forest has one response, numeric or a class outcome: a matrix of several
# columns or data frame gets an error that says what to do. 'what' opens the
# message.
check_response_type <- function(y, what) {
  if (is.data.frame(y) || is.matrix(y) && ncol(y) > 1L)
    talvo_stop(what, " has ", NCOL(y), " column(s)", if (is.matrix(y))
               " (a cbind() or matrix response)", ": a forest has one numeric ",
               "response. Give one column, and grow one forest per response or ",
               "a joint forest with one data set per response.")
  invisible(TRUE)
}

# Codes of factor or character values by their labels in the training levels
# 'lev' (for an ordered factor, positions in the level order). 'where' names
# the argument and data set in messages. Where NA is a training level
# (addNA()), a missing label is that level; otherwise it is an error, or,
# with missing, a missing code.
label_codes <- function(v, lev, col, where, missing = FALSE) {
  if (!(is.factor(v) || is.character(v)))
    talvo_stop(where, ": column '", col, "' must be a factor with levels ",
               quote_names(lev), ", not ", class(v)[1], ".")
  lab <- as.character(v)
  if (anyNA(lab) && !anyNA(lev) && !missing)
    talvo_stop(where, ": column '", col, "' has missing values.")
  unseen <- setdiff(unique(lab[!is.na(lab)]), lev)
  if (length(unseen))
    talvo_stop(where, ": column '", col, "' has level(s) ", quote_names(unseen),
               " not seen in training.")
  match(lab, lev)
}

# The ordered factors of one joint data set as the codes of their training
# levels; missing values stay missing (the checks that follow report them).
level_codes <- function(f, levels, set, arg = "x") {
  for (col in intersect(names(levels), names(f))) {
    v <- f[[col]]
    ok <- !is.na(v)
    codes <- rep(NA_integer_, length(v))
    codes[ok] <- label_codes(v[ok], levels[[col]], col,
                             paste0("'", arg, "': ", set_label(set)))
    f[[col]] <- codes
  }
  f
}

# Joint forests split numeric predictors only: an ordered factor is used
# through the order of its levels, which must be the same in every data
# set; an unordered one (or characters) has no order to split on. Returns
# the levels of the ordered columns, by column.
joint_levels <- function(frames, sets) {
  levels <- list()
  cols <- names(frames[[1L]])  # every frame has these columns in this order
  for (j in seq_along(cols)) {
    col <- cols[j]
    for (s in seq_along(frames)) {
      v <- .subset2(frames[[s]], j)
      if (is.ordered(v)) {
        if (is.null(levels[[col]])) {
          levels[[col]] <- levels(v)
          first <- s
        } else if (!identical(levels(v), levels[[col]])) {
          talvo_stop("'x': the ordered factor '", col, "' has other levels in ",
                     set_label(sets[s]), " than in ", set_label(sets[first]),
                     "; give it the same levels in every data set.")
        }
      } else if (is.factor(v) || is.character(v)) {
        talvo_stop("'x': column '", col, "' of ", set_label(sets[s]), " is ",
                   if (is.factor(v)) "an unordered factor" else "character",
                   "; joint forests split on numbers and ordered factors only. ",
                   "Make it an ordered factor (factor(..., ordered = TRUE)) if ",
                   "its levels have an order, or give one 0/1 column per level ",
                   "(model.matrix()).")
      }
    }
    if (!is.null(levels[[col]]))
      for (s in seq_along(frames)) if (!is.ordered(.subset2(frames[[s]], j)))
        talvo_stop("'x': column '", col, "' is an ordered factor in ",
                   set_label(sets[first]), " but not in ", set_label(sets[s]), ".")
  }
  levels
}

# The stored trees of a forest, checked before any native code walks them: a
# forest read back after editing may point anywhere. Every tree must have the
# shape the forest's data sets and variables imply; every split node (in any
# data set) must name a variable of the forest and two children further down
# the tree and within its size, and in a joint tree the walk of every data set
# must meet only split nodes and leaves. Categorical splits must hold a valid
# category set.
check_stored_trees <- function(object, label = "'object'") {
  damaged <- function(...)
    talvo_stop(label, ": the stored trees are damaged (", ..., "); grow the ",
               "forest again or use an unedited copy.")
  tr <- object$forest
  if (is_packed(tr)) return(check_packed_trees(object, damaged))
  fields <- c("status", "value", "point", "left", "right", "var")
  if (!is.list(tr) || !all(c("m", fields) %in% names(tr)))
    damaged("fields ", quote_names(setdiff(c("m", fields), names(tr))), " are missing")
  single <- identical(object$kind, "single")
  n_vars <- length(object$vars)
  n_sets <- if (single) 1L else length(object$sets)
  nt <- object$ntree
  m <- tr$m
  if (!is.numeric(m) || length(m) != 1L || is.na(m) || m < 1 || m != round(m))
    damaged("the node count 'm' is not a positive whole number")
  if (!is.numeric(nt) || length(nt) != 1L || is.na(nt) || nt < 1 ||
      length(object$tree_size) != nt)
    damaged("the number of trees does not match the tree sizes")
  for (f in c("status", "left", "right", "var"))
    if (!is.integer(tr[[f]])) damaged("'", f, "' is not an integer array")
  for (f in c("value", "point"))
    if (!is.double(tr[[f]])) damaged("'", f, "' is not a double array")
  shape <- if (single) {
    list(status = c(m, nt), value = c(m, nt), point = c(m, nt), left = c(m, nt),
         right = c(m, nt), var = c(m, nt))
  } else {
    list(status = c(m, n_sets, nt), value = c(m, n_sets, nt),
         point = c(n_sets, m, nt), left = c(m, nt), right = c(m, nt), var = c(m, nt))
  }
  for (f in fields)
    if (!identical(as.numeric(dim(tr[[f]])), as.numeric(shape[[f]])))
      damaged("'", f, "' has dimensions ", paste(dim(tr[[f]]), collapse = " x "),
              " instead of ", paste(shape[[f]], collapse = " x "))
  size <- object$tree_size
  if (!is.numeric(size) || anyNA(size) || any(size < 1 | size > m))
    damaged("tree sizes outside 1 to ", m)
  cc <- object$training$cat_count
  cc_ok <- is.integer(cc) && length(cc) == n_vars && !anyNA(cc) && all(cc >= 1L & cc <= 32L)
  # the links of every node, checked natively; the first kind of damage found
  # in the order of the messages below
  damage <- tree_link_damage(tr, size, c(m, n_sets, n_vars, nt, single),
                             if (single && cc_ok) cc)
  if (damage) damaged(switch(damage,
    "node status values other than split, leaf and empty",
    "a split node whose left child is not a later node of its tree",
    "a split node whose left child is empty in the same data set",
    "a split node whose right child is not a later node of its tree",
    "a split node whose right child is empty in the same data set",
    paste0("split variables outside 1 to ", n_vars),
    "a tree whose root is empty in a data set",
    "the category counts of the variables are not 1 to 32",
    "a categorical split without a valid category set"))
  invisible(TRUE)
}

# The fields of packed trees and their count; the native reader of stored
# trees checks their contents (every link a walk follows) on every call.
check_packed_trees <- function(object, damaged) {
  tr <- object$forest
  fields <- c("m", "sets", "size", "status", "var", "point", "value")
  if (!all(fields %in% names(tr)))
    damaged("fields ", quote_names(setdiff(fields, names(tr))), " are missing")
  if (!is.integer(tr$size) || length(tr$size) != object$ntree ||
      length(object$tree_size) != object$ntree)
    damaged("the number of trees does not match the tree sizes")
  for (f in c("status", "point", "value"))
    if (!is.raw(tr[[f]])) damaged("'", f, "' is not a raw vector")
  invisible(TRUE)
}

# The fields of a forest that every method reads besides its trees, checked
# before any is used (and before check_stored_trees(), which reads the
# kind): a forest read back after editing may hold anything there. Its class
# must be that of its kind and method, its tree count that of its tree
# sizes, and the exponent of its responses a whole number.
check_forest_fields <- function(object, label = "'object'") {
  damaged <- function(...)
    talvo_stop(label, ": the forest is damaged (", ..., "); grow the forest again ",
               "or use an unedited copy.")
  kinds <- c(single = "single_forest", joint = "joint_forest")
  kind <- object$kind
  if (!is.character(kind) || length(kind) != 1L || is.na(kind) || !kind %in% names(kinds))
    damaged("its kind is not \"single\" or \"joint\"")
  method <- object$method
  methods <- if (kind == "single") "single" else c("joint", "weighted", "grouped")
  if (!is.character(method) || length(method) != 1L || is.na(method) || !method %in% methods)
    damaged("its method is not one of ", quote_names(methods), " of its kind")
  if (!inherits(object, kinds[[kind]]) || inherits(object, kinds[names(kinds) != kind]))
    damaged("its class ", quote_names(class(object)), " is not that of a ",
            method_label[[method]], " ('", kinds[[kind]], "')")
  # (with stored trees, check_stored_trees() holds the count to them)
  nt <- object$ntree
  if (is.null(object$forest) &&
      (!is.numeric(nt) || length(nt) != 1L || is.na(nt) || nt < 1 || nt != round(nt) ||
       length(object$tree_size) != nt))
    damaged("'ntree' is ", if (is.numeric(nt) && length(nt) == 1L) format(nt)
            else paste0("a ", class(nt)[1], " of length ", length(nt)),
            ", not the number of its trees (", length(object$tree_size), ")")
  k <- object$training$y_exponent
  # responses are scaled by at most the exponent range of a double
  if (!is.null(k) && (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k != round(k) ||
                      abs(k) > 2200))
    damaged("'training$y_exponent' is not a whole number from -2200 to 2200")
  invisible(TRUE)
}

# Formula methods: the predictors are the terms of the formula, evaluated by
# model.frame() as lm() does, so that '. - x' drops x and transformed terms
# such as log(x) are computed here and again by predict() from the stored
# terms.

# The model frame of 'formula' on 'data': list(terms, formula, response,
# predictors), the predictors one column per term, named by the term as
# written; 'terms' are those of the predictors alone (without the variables
# that '- x' removed), for predict(); 'terms' and 'formula' have the
# environment the fit keeps (kept_environment()).
# 'by_name' is the column that names the data sets of a joint forest: '.'
# never includes it and the formula may not use it.
formula_frame <- function(formula, data, by_name = NULL) {
  if (!inherits(formula, "formula"))
    talvo_stop("'x' must be a formula 'response ~ predictors'.")
  if (!is.null(by_name) && by_name %in% all.vars(formula))
    talvo_stop("'by': column '", by_name, "' names the data sets and cannot also ",
               "appear in the formula; the formula's '.' leaves it out.")
  unnamed <- which(is.na(names(data)) | !nzchar(names(data)))
  if (length(unnamed))
    talvo_stop("'data': column ", unnamed[1], " has an empty name; give every ",
               "column a name.")
  vars <- all.vars(formula)
  check_unique_columns(data, c(if ("." %in% vars) names(data) else vars, by_name))
  frame <- if (is.null(by_name)) data else data[setdiff(names(data), by_name)]
  too_wide <- function(table = "") {
    talvo_stop("'x': the formula has more terms than R's terms() can take ('data' ",
               "has ", ncol(frame), " columns); give the predictors as x and the ",
               "response as y instead of a formula", table, ".")
  }
  # terms() builds a table of terms by variables, 4 bytes a cell: for a '.'
  # over tens of thousands of columns that is many GB, asked for before
  # anything else can fail (70000 columns: 18 GB)
  if ("." %in% vars && ncol(frame) > max_dot_columns)
    too_wide(sprintf(" (terms() would build a table of %d x %d cells, %.1f GB)",
                     ncol(frame), ncol(frame), 4 * ncol(frame)^2 / 1e9))
  tt <- tryCatch(stats::terms(formula, data = frame), error = function(e) {
    # terms() recurses once per term: a '.' over many thousand columns
    # overflows R's protection stack
    if (!grepl("protect|stack", conditionMessage(e))) stop(e)
    too_wide()
  })
  if (attr(tt, "response") != 1L) talvo_stop("'x': the formula needs a response.")
  if (!is.null(attr(tt, "offset")))
    talvo_stop("'x': the formula has an offset(); forests do not use offsets. ",
               "Subtract it from the response instead.")
  labels <- attr(tt, "term.labels")
  if (any(attr(tt, "order") > 1L))
    talvo_stop("'x': the formula has the interaction(s) ",
               quote_names(labels[attr(tt, "order") > 1L]), "; a forest finds ",
               "interactions itself. Give the variables as main effects ",
               "(a + b instead of a * b).")
  if (!length(labels)) talvo_stop("'x': the formula has no predictors.")
  mf <- stats::model.frame(tt, data = frame, na.action = stats::na.pass)
  check_response_type(stats::model.response(mf),
                      paste0("'data': the response '", deparse(formula[[2L]]), "'"))
  env <- kept_environment(formula, names(data))
  environment(formula) <- env
  list(terms = predictor_terms(labels, frame, env), formula = formula,
       response = stats::model.response(mf),
       predictors = term_columns(tt, mf))
}

# The 'data' of a formula method as a data frame: what model.frame() takes
# (a data frame, a list of variables, or an environment holding the
# formula's variables: without 'data', the formula's own), or a matrix, as
# a data frame of its columns; with its names as given.
formula_data <- function(data, formula) {
  if (is.data.frame(data)) return(data)
  if (is.environment(data)) {
    vars <- all.vars(formula)
    if ("." %in% vars)
      talvo_stop("'data' is missing or an environment: a formula with '.' needs the ",
                 "data frame of its variables.")
    found <- vapply(vars, exists, TRUE, envir = data)
    if (!all(found))
      talvo_stop("'data' is missing or an environment, and the formula's variable(s) ",
                 quote_names(vars[!found]), " are not found from it.")
    data <- mget(vars, envir = data, inherits = TRUE)
  }
  if (is.matrix(data) && !is.null(colnames(data)))
    return(as.data.frame(data, optional = TRUE, stringsAsFactors = FALSE))
  if (is.matrix(data)) return(as.data.frame(data, stringsAsFactors = FALSE))
  if (is.list(data) && !is.object(data) && length(data)) {
    if (is.null(names(data))) talvo_stop("'data': give the list's variables names.")
    n <- unique(vapply(data, NROW, 1L))
    if (length(n) != 1L)
      talvo_stop("'data': its variables have different lengths (",
                 paste(vapply(data, NROW, 1L), collapse = ", "), ").")
    # as a data frame holds them: a matrix variable stays one column (which
    # the checks then name)
    return(structure(data, class = "data.frame", row.names = c(NA_integer_, -n)))
  }
  talvo_stop("'data' must be a data frame, a matrix, a list of variables or an ",
             "environment, not ", class(data)[1], ".")
}

# Columns that are selected by name ('used': by the formula, 'by',
# 'clusters' or 'groups') must be named once in 'data': model.frame() and
# [[ would take the first of them without a word.
# The most columns a formula's '.' may stand for: terms()'s table for more
# would exceed 1 GiB; R's protection stack overflows at about that many
# terms anyway (17000 with the default --max-ppsize).
max_dot_columns <- 16384L

check_unique_columns <- function(data, used, arg = "'data'") {
  cols <- names(data)
  twice <- intersect(unique(cols[duplicated(cols)]), used)
  if (length(twice))
    talvo_stop(arg, " has more than one column named ", quote_names(twice),
               "; give every column that is used a name of its own.")
}

# The environment a fit keeps for its formula and terms: what evaluating the
# formula again needs and nothing else. Keeping the formula's own
# environment would keep, in the fit and in every saved copy of it, every
# object of the function it was made in, however large. The local
# environments (the formula's and its parents below the top level, such as a
# function's frame, and those whose parents reach them, such as the frame of
# a function that made a closure) are copied, each with the same parent's
# copy above it and only the objects that the formula names and that are not
# columns of the data; functions among them are copied with what they use in
# turn, made to find it in the copies and without their source references
# (which hold the whole file they were read from). Lookups from the copies
# find what they found before. A formula made at the top level keeps its
# environment.
kept_environment <- function(formula, columns) {
  env <- environment(formula)
  if (is.null(env)) return(env)
  top <- topenv(env)
  if (identical(env, top)) return(env)
  frames <- list()
  e <- env
  while (!identical(e, top) && !identical(e, emptyenv())) {
    frames[[length(frames) + 1L]] <- e
    e <- parent.env(e)
  }
  copies <- new.env(parent = emptyenv())  # old environment -> its copy
  olds <- list()
  index_of <- function(e) {
    for (i in seq_along(olds)) if (identical(olds[[i]], e)) return(i)
    0L
  }
  # an environment is local when its parents reach a frame of the formula
  # before any top level
  is_local <- function(e) {
    while (!identical(e, emptyenv()) && !identical(topenv(e), e)) {
      if (any(vapply(frames, identical, TRUE, e))) return(TRUE)
      e <- parent.env(e)
    }
    FALSE
  }
  copy_of <- function(e) {
    if (!is_local(e)) return(e)
    i <- index_of(e)
    if (i) return(copies[[as.character(i)]])
    copy <- new.env(parent = copy_of(parent.env(e)))
    olds[[length(olds) + 1L]] <<- e
    assign(as.character(length(olds)), copy, envir = copies)
    copy
  }
  # the names the formula uses, of those the frames hold (a formula of many
  # terms names many columns: they are looked at once, not one by one)
  held <- unique(unlist(lapply(frames, ls, all.names = TRUE), use.names = FALSE))
  wanted <- intersect(setdiff(all.names(formula), intersect(all.vars(formula), columns)),
                      held)
  todo <- lapply(wanted, function(n) list(name = n, from = env))
  while (length(todo)) {
    job <- todo[[1L]]
    todo <- todo[-1L]
    home <- job$from
    while (is_local(home) && !exists(job$name, envir = home, inherits = FALSE))
      home <- parent.env(home)
    if (!is_local(home)) next  # found from the top level, or nowhere
    target <- copy_of(home)
    if (exists(job$name, envir = target, inherits = FALSE)) next
    # a missing argument or '...' has no value to keep
    got <- tryCatch(list(get(job$name, envir = home, inherits = FALSE)),
                    error = function(e) NULL)
    if (is.null(got)) next
    obj <- got[[1L]]
    if (is.function(obj) && !is.primitive(obj) && is_local(environment(obj))) {
      uses <- setdiff(c(all.names(body(obj)),
                        unlist(lapply(formals(obj), all.names), use.names = FALSE)),
                      names(formals(obj)))
      own <- environment(obj)
      todo <- c(todo, lapply(unique(uses), function(n) list(name = n, from = own)))
      obj <- utils::removeSource(obj)
      environment(obj) <- copy_of(own)
    }
    assign(job$name, obj, envir = target)
  }
  copy_of(env)
}

# The columns of a model frame that hold the terms of 'tt', named by the
# terms as written (backquotes dropped). Each term is of first order, so it
# is one variable of the frame.
term_columns <- function(tt, mf) {
  # a term's column is the one named as the term; where names differ
  # (backquotes), the variable that the term's column of factors marks
  at <- match(attr(tt, "term.labels"), names(mf))
  if (anyNA(at)) at <- as.integer(apply(attr(tt, "factors") != 0, 2L, which))
  out <- mf[at]
  names(out) <- names(mf)[at]
  out
}

# The terms of the predictors alone: those of reformulate(labels). Where
# every label is the plain (syntactic) name of a column of the frame, they
# are made from '~ .' on those columns, which gives the same terms: a
# formula of many terms written out takes terms() time that grows with the
# square of the terms (6 s at 5000).
predictor_terms <- function(labels, frame, env) {
  if (all(labels %in% names(frame)) && identical(make.names(labels), labels))
    return(stats::terms(stats::as.formula("~ .", env = env),
                        data = frame[0L, labels, drop = FALSE]))
  stats::terms(stats::reformulate(labels, env = env))
}

# Predictors of new data for a forest grown from a formula: the stored terms
# evaluated on 'newdata', in the training order of the variables.
# 'set' names the data set of a joint forest.
new_predictors <- function(terms, newdata, set = NULL) {
  arg <- if (is.null(set)) "'newdata'" else paste0("'newdata': ", set_label(set))
  if (is.matrix(newdata)) newdata <- as.data.frame(newdata, optional = TRUE)
  if (!is.data.frame(newdata))
    talvo_stop(arg, " must be a data frame with the training columns.")
  tt <- terms
  check_unique_columns(newdata, all.vars(tt), arg)
  env <- environment(tt)
  missing <- Filter(function(v) is.null(env) || !exists(v, envir = env),
                    setdiff(all.vars(tt), names(newdata)))
  if (length(missing))
    talvo_stop(arg, " lacks training column(s) ", quote_names(missing), ".")
  mf <- stats::model.frame(tt, data = newdata, na.action = stats::na.pass)
  out <- term_columns(tt, mf)
  rownames(out) <- rownames(newdata)
  out
}

# The rows that 'na.action' drops from 'frame' (response and predictors of
# every row of the data), as an "omit" or "exclude" object named by the
# data's row names, or NULL: with na.grow (the default) the rows without a
# response. With na.fail nothing is dropped here: the checks name the first
# column with missing values.
dropped_rows <- function(frame, na.action, row_names) {
  choice <- na_choice(na.action)
  if (choice == "fail") return(NULL)
  na.action <- na_function(na.action)
  # the response is the frame's first column
  omit <- if (choice == "grow") structure(missing_responses(frame[[1L]]), class = "omit")
          else attr(na.action(frame), "na.action")
  if (!length(omit)) return(NULL)
  names(omit) <- row_names[omit]
  omit
}

# The dropped rows of a joint formula's data, per data set: positions among
# the rows of that data set, of the same class as 'dropped'.
per_set_dropped <- function(dropped, set_of_row, row_names) {
  if (is.null(dropped)) return(NULL)
  out <- lapply(stats::setNames(levels(set_of_row), levels(set_of_row)), function(s) {
    rows <- which(set_of_row == s)
    at <- which(rows %in% dropped)
    structure(at, names = row_names[rows[at]], class = class(dropped))
  })
  out
}

# With na.action = na.exclude, the out-of-bag predictions padded with NA
# back to every row of the data, as lm() pads its residuals.
pad_excluded <- function(fit) {
  drop <- fit$na.action
  if (fit$kind == "single") {
    if (inherits(drop, "exclude")) fit$predicted <- pad_rows(fit$predicted, drop)
  } else if (length(drop) && inherits(drop[[1L]], "exclude")) {
    for (s in names(fit$predicted))
      fit$predicted[[s]] <- pad_rows(fit$predicted[[s]], drop[[s]])
  }
  fit
}

# 'values' of the kept rows with NA at the positions in 'omit'.
pad_rows <- function(values, omit) {
  if (!length(omit)) return(values)
  out <- if (is.factor(values)) factor(rep(NA_character_, length(values) + length(omit)),
                                       levels = levels(values))
         else rep(NA_real_, length(values) + length(omit))
  out[-omit] <- values
  if (!is.null(names(values)) || !is.null(names(omit))) {
    nm <- character(length(out))
    if (!is.null(names(values))) nm[-omit] <- names(values)
    if (!is.null(names(omit))) nm[omit] <- names(omit)
    names(out) <- nm
  }
  out
}

excludes_rows <- function(fit) {
  drop <- fit$na.action
  if (fit$kind == "single") inherits(drop, "exclude")
  else length(drop) > 0L && inherits(drop[[1L]], "exclude")
}

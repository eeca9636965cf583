# The predictors as the growers read them, made natively in one pass that
# also counts the non-finite values of every column.
#   sets     a list of data sets, each a double, integer or logical matrix or
#            a list (data frame) of such columns;
#   orders   for each data set the position of every variable's column in it
#            (NULL: the data set's own order);
#   set_size the cases of each data set.
# joint = FALSE (one data set): x is a matrix with a row per variable, the
# values as doubles. joint = TRUE: x is the array [variables, data sets,
# cases], with zeros beyond each data set's size; the values of the data sets
# flagged in plus_zero are laid out plus zero, as `v + 0` gives them (which
# turns -0 into +0). missing: the non-finite count of every variable (rows)
# in every data set (columns). The layout runs on up to 'threads' threads,
# with the same result for any number.
lay_out_columns <- function(sets, orders, set_size, n_vars, joint,
                            plus_zero = rep(joint, length(sets)), threads = 1L) {
  r <- .Call("Iface_layOutColumns", sets, orders, as.integer(set_size),
             as.integer(n_vars), joint, plus_zero, as.integer(threads),
             PACKAGE = "Talvo")
  list(x = r[[1L]], missing = r[[2L]])
}

# Columns the native layout takes as they are: plain (no class) double,
# integer or logical vectors, all of the data frame's length.
plain_columns <- function(df) {
  n <- nrow(df)
  for (v in df)
    if (is.object(v) || !(is.double(v) || is.integer(v) || is.logical(v)) ||
        !is.null(dim(v)) || length(v) != n)
      return(FALSE)
  TRUE
}

# The first variable with non-finite values in column 'set' of the counts of
# lay_out_columns(), as the 'x' error of a column ('of_set' names the data
# set after the column, "" for a single-data-set forest); nothing when all
# are finite.
stop_if_missing <- function(missing, vars, set = 1L, of_set = "") {
  first <- which(missing[, set] > 0L)[1L]
  if (!is.na(first))
    talvo_stop("'x': column '", vars[first], "'", of_set, " has ",
               missing[first, set], " missing or non-finite value(s).")
}

# The threads a fit will grow on (see grow_settings()), for the layout of its
# data, which comes before the settings are checked: 1 where 'threads' or
# 'cores' is not a valid count (grow_settings() reports it).
layout_threads <- function(threads, cores) {
  count <- function(v) tryCatch(check_count(v, "threads"), error = function(e) 1L)
  if (is.null(threads))
    threads <- getOption("talvo.threads", max(1L, default_threads() %/% count(cores)))
  count(threads)
}

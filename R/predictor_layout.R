# The predictors as the native growers read them: the checks and thread
# count of the layout (the layout itself is lay_out_columns() in native.R).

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

# The predictors reach the growers in the layout the R expressions below
# make, bit for bit (a -0 stays -0 in a single-data-set forest and becomes
# +0 in a joint one, as `v + 0` makes it), whatever the input: numeric,
# integer or logical matrices and data frames, one cell, data sets of
# unequal sizes with their columns in other orders, ordered factors and
# grouped member columns.

# x as a data frame of the shared columns, in their order
shared_frame <- function(x, shared) {
  if (is.matrix(x)) {
    if (is.null(colnames(x))) colnames(x) <- paste0("V", seq_len(ncol(x)))
    x <- as.data.frame(x, optional = TRUE)
  }
  x[shared]
}

# The joint layout: data set s's case i at [, s, i], every value plus zero.
reference_joint <- function(xs, shared) {
  n <- vapply(xs, NROW, 1L)
  xj <- array(0, c(length(shared), length(xs), max(n)))
  for (s in seq_along(xs)) {
    f <- shared_frame(xs[[s]], shared)
    for (j in seq_along(shared)) xj[j, s, seq_len(n[s])] <- .subset2(f, j) + 0
  }
  xj
}

# The single layout: a row per variable, values as doubles.
reference_single <- function(x) {
  m <- t(as.matrix(x))
  dimnames(m) <- NULL
  storage.mode(m) <- "double"
  m
}

expect_bits <- function(actual, expected, label) {
  expect_true(identical(actual, expected, num.eq = FALSE), label = label)
}

layout_inputs <- function() {
  set.seed(7)
  extremes <- c(-0, 0, .Machine$double.xmax, -.Machine$double.xmax, 5e-324, -5e-324,
                -1e-310, 2.2250738585072014e-308, runif(4))
  dbl <- matrix(extremes, 4, dimnames = list(NULL, c("a", "b", "c")))
  int <- matrix(c(3L, -1L, 0L, .Machine$integer.max, 2L, -.Machine$integer.max), 3,
                dimnames = list(NULL, c("a", "b")))
  lgl <- matrix(c(TRUE, FALSE, FALSE, TRUE), 2, dimnames = list(c("r1", "r2"), c("a", "b")))
  df <- data.frame(a = c(-0, 1e-320, 2), b = c(1L, -0L, 3L), c = c(TRUE, FALSE, TRUE))
  list(dbl = dbl, int = int, lgl = lgl, df = df,
       one = matrix(-0, 1, 1, dimnames = list(NULL, "a")),
       rows = `rownames<-`(dbl, c("w", "x", "y", "z")),
       unnamed = unname(dbl),
       # a data frame would mend these names: laid out through one
       repeated_rows = `rownames<-`(dbl, c("w", "w", "y", "z")))
}

test_that("single-data-set predictors are laid out as the transposed doubles", {
  for (k in names(inputs <- layout_inputs())) {
    x <- inputs[[k]]
    kept <- x
    d <- Talvo:::prepare_single(x, seq_len(nrow(x)))
    expect_bits(d$x, reference_single(x), k)
    frame <- Talvo:::as_frame(x, NULL)
    expect_identical(d$case_names, rownames(frame), label = k)
    expect_identical(d$vars, names(frame), label = k)
    expect_bits(x, kept, k)  # the caller's object is untouched
  }
  # a factor beside numbers takes the column-by-column route: the same layout
  f <- data.frame(a = c(-0, 2, 5e-324), g = factor(c("u", "v", "u")))
  expect_bits(Talvo:::prepare_single(f, 1:3)$x,
              rbind(c(-0, 2, 5e-324), c(1, 2, 1)), "factor")
})

test_that("joint predictors are laid out plus zero, per data set and case", {
  inp <- layout_inputs()
  dbl <- inp$dbl
  cases <- list(
    one_set = list(a = dbl),
    unequal = list(a = dbl, b = dbl[2:1, c(3, 1, 2)], c = as.data.frame(dbl[, c(2, 3, 1)])),
    integer = list(p = inp$int, q = inp$int[3:1, 2:1] %/% 2L),
    logical = list(p = inp$lgl, q = inp$lgl[c(2, 1, 2), ]),
    one_cell = list(p = inp$one, q = inp$one + 1),
    frames = list(p = inp$df, q = inp$df[c(3, 1), c(3, 1, 2)]),
    named_rows = list(p = inp$rows, q = inp$unnamed[, 1:3, drop = FALSE]),
    mended_rows = list(p = inp$repeated_rows, q = dbl),
    ordered = list(p = data.frame(a = c(-0, 2), o = factor(c("h", "l"), c("l", "h"), ordered = TRUE)),
                   q = data.frame(o = factor("l", c("l", "h"), ordered = TRUE), a = -0)),
    # numbers of a class of their own, and kept as they are (I())
    classed = list(p = `[[<-`(data.frame(b = 1:3), "a", value = structure(c(-0, 1, 2), class = "measured_in_cm")),
                   q = data.frame(a = I(c(5, -0, 1)), b = 3:1)))
  cases$named_rows$q <- `colnames<-`(cases$named_rows$q, c("a", "b", "c"))
  for (k in names(cases)) {
    xs <- cases[[k]]
    kept <- xs
    ys <- lapply(xs, function(x) as.double(seq_len(nrow(x))))
    d <- Talvo:::prepare_joint(xs, ys)
    frames <- Talvo:::joint_frames(xs, names(xs), NULL)
    shared <- attr(frames, "shared")
    expect_identical(d$vars, shared, label = k)
    ref <- reference_joint(frames, shared)  # ordered factors as their codes
    expect_bits(d$x, ref, k)
    expect_bits(d$xj, ref, k)
    expect_identical(d$case_names, lapply(frames, rownames), label = k)
    expect_identical(d$levels, attr(frames, "levels"), label = k)
    expect_identical(d$set_size, vapply(frames, nrow, 1L), label = k)
    expect_bits(xs, kept, k)
  }
})

test_that("grouped member columns keep their values, their means laid out as they are", {
  dbl <- layout_inputs()$dbl
  # the mean of -5e-324 and 0 rounds to -0, which stays -0
  members <- cbind(m1 = dbl[, 1], m2 = -dbl[, 3], m3 = c(-5e-324, -0, 0, 1),
                   m4 = c(0, -0, 0, 1))
  xs <- list(p = dbl[, 1:2], q = members)
  groups <- list(a = c("m1", "m2"), b = c("m3", "m4"))
  d <- Talvo:::prepare_joint(xs, list(1:4, 4:1), groups = groups)
  plain <- reference_joint(list(dbl[, 1:2]), c("a", "b"))
  means <- cbind(rowMeans(members[, 1:2] + 0), rowMeans(members[, 3:4] + 0))
  expect_identical(1 / means[1, 2], -Inf)
  expect_bits(d$xj[, 1, ], plain[, 1, ], "plain set")
  expect_bits(d$xj[, 2, ], t(means), "means")
  expect_bits(d$x, unname(rbind(plain[, 1, ], t(members + 0))), "member rows")
  # columns of the last data set that no group names are left alone
  q <- data.frame(members, note = factor(c("u", "v", "u", "w")), text = letters[1:4])
  expect_silent(g <- Talvo:::prepare_joint(list(p = dbl[, 1:2], q = q), list(1:4, 4:1),
                                           groups = groups))
  expect_bits(g$x, d$x, "other columns")
})

test_that("the native layout refuses what the R layer never passes it", {
  lay <- function(...) Talvo:::lay_out_columns(...)
  m <- matrix(1, 2, 2)
  expect_error(lay(list(m), list(NULL), 3L, 2L, FALSE), "has 2 rows, not 3")
  expect_error(lay(list(m), list(NULL), 2L, 3L, FALSE), "do not match the variables")
  expect_error(lay(list(m), list(c(1L, 3L)), 2L, 2L, FALSE), "has no column 3")
  expect_error(lay(list(list(1, "a")), list(NULL), 1L, 2L, FALSE), "column 2 of data set 1")
  expect_error(lay(list(list(1, 1:2)), list(NULL), 1L, 2L, FALSE), "column 2 of data set 1")
  expect_error(lay(list("a"), list(NULL), 1L, 1L, FALSE), "neither a matrix nor a list")
  expect_error(lay(list(m, m), list(NULL, NULL), c(2L, 2L), 2L, FALSE), "one data set")
  # counts per variable and data set, in the shared order
  r <- lay(list(cbind(c(NA, 1, Inf), c(1, 2, 3)), list(c(NaN, 1), c(NA, NA))),
           list(2:1, NULL), c(3L, 2L), 2L, TRUE)
  expect_identical(r$missing, matrix(c(0L, 2L, 1L, 2L), 2))
  expect_identical(dim(r$x), c(2L, 2L, 3L))
  expect_identical(r$x[, 2, 3], c(0, 0))
})

test_that("the layout and its counts are the same on any number of threads", {
  set.seed(11)
  # several blocks of cases, data sets of unequal sizes, columns in other orders
  big <- matrix(c(-0, runif(20000 * 7 - 1)), 20000, 7)
  big[sample(length(big), 40)] <- NaN
  big[sample(length(big), 9)] <- -Inf
  codes <- round(big[1:9000, ] * 10)
  codes[!is.finite(codes)] <- NA
  storage.mode(codes) <- "integer"
  sets <- list(big, as.data.frame(big[1:17001, 7:1]), codes)
  orders <- list(NULL, 7:1, NULL)
  lay <- function(threads)
    Talvo:::lay_out_columns(sets, orders, c(20000L, 17001L, 9000L), 7L, joint = TRUE,
                            threads = threads)
  one <- lay(1L)
  expect_identical(sum(one$missing), sum(!is.finite(big)) + sum(!is.finite(big[1:17001, ])) +
                     sum(is.na(sets[[3]])))
  for (threads in c(2L, 3L, 8L, 64L))
    expect_true(identical(lay(threads), one, num.eq = FALSE), label = paste(threads, "threads"))
  single <- function(threads)
    Talvo:::lay_out_columns(list(big), list(NULL), 20000L, 7L, joint = FALSE, threads = threads)
  expect_true(identical(single(8L), single(1L), num.eq = FALSE))
  expect_true(identical(single(8L)$x, t(big), num.eq = FALSE))
  # a forest's layout follows its threads, never its result
  y <- rowSums(big[, 1:2])
  ok <- is.finite(rowSums(big))
  f1 <- single_forest(big[ok, ], y[ok], ntree = 2, seed = 1, threads = 1)
  f8 <- single_forest(big[ok, ], y[ok], ntree = 2, seed = 1, threads = 8)
  expect_identical(f1$forest, f8$forest)
})

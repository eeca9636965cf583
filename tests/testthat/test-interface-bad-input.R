# Bad input: a clear error naming the argument, data set and column, raised
# before any native code runs (the random state is untouched), and the
# caller's objects are left as they were.

expect_clean_error <- function(expr, pattern, objects, info = NULL) {
  before <- objects
  set.seed(99)
  seed <- .Random.seed
  expect_error(expr, pattern, info = info)
  expect_identical(.Random.seed, seed)
  expect_identical(objects, before)
}

test_that("joint forests reject bad data, settings, weights and groupings", {
  jd <- interface_joint_data()
  x <- jd$x; y <- jd$y
  with_x <- function(f) { z <- x; f(z) }
  lacks <- with_x(function(z) { z$b$v3 <- NULL; z })
  extra <- with_x(function(z) { z$c$w <- 1; z })
  factor_col <- with_x(function(z) { z$b$v2 <- factor(z$b$v2 > 0); z })
  na_col <- with_x(function(z) { z$c$v1[3] <- NA; z })
  empty <- with_x(function(z) { z$b <- z$b[0, ]; z })
  inf_y <- y; inf_y$a[2] <- Inf
  short_y <- y; short_y$b <- short_y$b[-1]
  members <- x; members$c <- data.frame(m1 = x$c$v1, m2 = x$c$v2)
  cases <- list(
    list(quote(joint_forest(lacks, y)), "data set 'b' lacks column\\(s\\) 'v3'"),
    list(quote(joint_forest(extra, y)), "data set 'c' has column\\(s\\) 'w'"),
    list(quote(joint_forest(factor_col, y)), "column 'v2' of data set 'b' is an unordered factor"),
    list(quote(joint_forest(na_col, y, na.action = na.fail)),
         "column 'v1' of data set 'c' has 1 missing"),
    list(quote(joint_forest(empty, y)), "data set 'b' is empty"),
    list(quote(joint_forest(x, inf_y, na.action = na.fail)), "response of data set 'a' has 1 missing or non-finite"),
    list(quote(joint_forest(x, short_y)), "data set 'b' has 30 responses for 31 cases"),
    list(quote(joint_forest(x, y, mtry = 6)), "'mtry' must be a whole number from 1 to 5"),
    list(quote(joint_forest(x, y, mtry = 0)), "'mtry'"),
    list(quote(joint_forest(x, y, ntree = 2.5)), "'ntree'"),
    list(quote(joint_forest(x, y, ntree = 3e9)), "'ntree' must be a whole number from 1 to 2147483647, not 3e\\+09"),
    list(quote(joint_forest(x, y, seed = 2^40)),
         "'seed' must be a whole number from -2147483647 to 2147483647, not 1.099512e\\+12"),
    list(quote(joint_forest(x, y, nodesize = -1)), "'nodesize'"),
    list(quote(joint_forest(x, y, var.weight = c(v1 = 1, v2 = -1, v3 = 1, v4 = 1, v5 = 1))),
         "'var.weight'.*'v2' is negative"),
    list(quote(joint_forest(x, y, var.weight = c(1, 1, 1))), "'var.weight' has 3 weights for 5"),
    list(quote(joint_forest(x, y, set.weight = c(1, NaN, 1))), "'set.weight'.*'b' is missing or not finite"),
    list(quote(joint_forest(x, y, set.weight = c(0, 0, 0))), "'set.weight': all weights are zero"),
    list(quote(joint_forest(members, y, groups = list(v1 = "m1", v2 = "m2", v3 = "zz", v4 = "m1", v5 = "m1"))),
         "member column\\(s\\) 'zz' of variable 'v3' are not columns of data set 'c'"),
    list(quote(joint_forest(members, y, groups = list(v1 = "m1", v2 = "m2", v3 = "m1", v4 = "m1"))),
         "leaves variable 'v5' without member columns"),
    list(quote(joint_forest(members, y, groups = list(v1 = "m1", v9 = "m2"))),
         "'groups' names unknown variable\\(s\\) 'v9'"),
    list(quote(joint_forest(members, y, var.weight = rep(1, 5),
                            groups = list(v1 = "m1", v2 = "m1", v3 = "m1", v4 = "m1", v5 = "m1"))),
         "cannot be combined"))
  for (cs in cases)
    expect_clean_error(eval(cs[[1]]), cs[[2]],
                       list(x, y, lacks, extra, factor_col, na_col, empty, members))
})

test_that("the formula interface names the data set and column", {
  aq <- airquality
  expect_clean_error(joint_forest(Ozone ~ Wind + Temp, data = aq, by = "Month",
                                  na.action = na.fail),
                     "'data': the response 'Ozone' of data set '5' has 5 missing", list(aq))
  expect_clean_error(joint_forest(Ozone ~ Solar.R + Wind, data = aq, by = "Month",
                                  na.action = na.fail),
                     "'data': column 'Solar.R' of data set '5' has 4 missing", list(aq))
  expect_clean_error(joint_forest(Ozone ~ Wind, data = aq, by = "Day2"),
                     "'by': 'data' has no column 'Day2'", list(aq))
  fit <- joint_forest(Ozone ~ Wind + Temp, data = aq, by = "Month", na.action = na.omit,
                      ntree = 3, seed = 1)
  expect_identical(aq, airquality)
  new <- data.frame(Wind = 3, Temp = 70, Month = 13)
  expect_clean_error(predict(fit, new), "value\\(s\\) '13' that are not training data sets",
                     list(new))
  expect_clean_error(predict(fit, data.frame(Wind = 3, Month = 5)),
                     "data set '5' lacks training column\\(s\\) 'Temp'", list())
  expect_clean_error(predict(fit, list(`5` = data.frame(Wind = NA, Temp = 1))),
                     "column 'Wind' of data set '5' has 1 missing", list())
})

test_that("single-data-set forests reject bad columns and unseen levels", {
  set.seed(1)
  df <- data.frame(a = rnorm(40), f = factor(sample(c("p", "q", "r"), 40, TRUE)))
  y <- rnorm(40)
  big <- df; big$f <- factor(rep(paste0("l", 1:40), length.out = 40))
  chr <- df; chr$f <- as.character(chr$f)
  cases <- list(
    list(quote(single_forest(big, y)), "factor column 'f' has 40 levels; unordered factors may have at most 32"),
    list(quote(single_forest(df, y[-1])), "'y' has 39 responses for 40 cases"),
    list(quote(single_forest(df, y, var.weight = c(a = 1, g = 1))), "unknown variable\\(s\\) 'g'"),
    list(quote(single_forest(df, y, mtry = 3)), "'mtry' must be a whole number from 1 to 2"),
    list(quote(single_forest(df[0, ], y[0])), "'x' is empty"),
    # matrices without column names, with none or no rows
    list(quote(single_forest(matrix(0, 40, 0), y)), "'x' has no columns"),
    list(quote(single_forest(matrix(0, 0, 2), y[0])), "'x' is empty"),
    list(quote(joint_forest(list(a = matrix(0, 40, 0)), list(y))),
         "'x': data set 'a' has no columns"))
  for (cs in cases) expect_clean_error(eval(cs[[1]]), cs[[2]], list(df, y, big, chr))
  aq <- airquality
  expect_clean_error(single_forest(Ozone ~ Wind, data = aq, na.action = na.fail),
                     "'data': the response 'Ozone' has 37 missing", list(aq))
  expect_clean_error(single_forest(Wind ~ Ozone, data = aq, na.action = na.fail),
                     "'data': column 'Ozone' has 37 missing", list(aq))
  fit <- single_forest(df, y, ntree = 3, seed = 1)
  seen <- df[1:3, ]
  unseen <- data.frame(a = 1, f = factor("s"))
  expect_clean_error(predict(fit, unseen), "column 'f' has level\\(s\\) 's' not seen", list(unseen))
  expect_clean_error(predict(fit, seen["f"]), "lacks training column\\(s\\) 'a'", list(seen))
})

test_that("matrices and data frames get the same messages, first problem first", {
  set.seed(4)
  m <- matrix(round(rnorm(40), 2), 10, 4, dimnames = list(NULL, paste0("v", 1:4)))
  y <- rep(list(rnorm(10)), 3)
  with_cell <- function(x, i, j, v) { x[i, j] <- v; x }
  nan2 <- with_cell(m, 3, 2, NaN)
  na1 <- as.data.frame(with_cell(m, 1, 1, NA))
  chr2 <- na1; chr2$v2 <- letters[1:10]
  date2 <- na1; date2$v2 <- Sys.Date() + 1:10
  date2_na3 <- as.data.frame(with_cell(m, 2, 3, NA)); date2_na3$v2 <- Sys.Date() + 1:10
  cases <- list(
    list(list(a = m, b = nan2, c = m), "column 'v2' of data set 'b' has 1 missing"),
    list(list(a = m, b = with_cell(`storage.mode<-`(m, "integer"), 5, 4, NA), c = m),
         "column 'v4' of data set 'b' has 1 missing"),
    # the checks of a data set's columns run in the shared (first data set's) order
    list(list(a = m, b = nan2[, 4:1], c = m), "column 'v2' of data set 'b' has 1 missing"),
    list(list(a = m, b = with_cell(nan2, 1:2, 4, Inf)[, 4:1], c = m),
         "column 'v2' of data set 'b' has 1 missing"),
    # a factor or character column anywhere before a missing value
    list(list(a = m, b = chr2, c = m), "column 'v2' of data set 'b' is character"),
    list(list(a = m, b = date2, c = m), "column 'v1' of data set 'b' has 1 missing"),
    list(list(a = m, b = date2_na3, c = m), "column 'v2' of data set 'b' is not numeric \\(it is Date\\)"),
    # data sets in order, missing columns before missing values
    list(list(a = with_cell(m, 2, 4, NA), b = nan2, c = m), "column 'v4' of data set 'a' has 1 missing"),
    list(list(a = nan2, b = m, c = m[, 1:3]), "data set 'c' lacks column\\(s\\) 'v4'"),
    list(list(a = m, b = m[0, ], c = `colnames<-`(m, c("v1", "v1", "v3", "v4"))),
         "data set 'b' is empty"),
    list(list(a = `colnames<-`(m, c("v1", "v1", "v3", "v4")), b = m[0, ], c = m),
         "data set 'a' has duplicated column name\\(s\\) 'v1'"),
    list(list(a = m, b = `names<-`(as.data.frame(m), c("v1", "", "v3", "v4")), c = m[0, ]),
         "column 2 of data set 'b' has an empty name"))
  for (cs in cases) {
    x <- cs[[1]]
    expect_clean_error(joint_forest(x, y, na.action = na.fail), cs[[2]], list(x, y))
  }
  # a missing value of the predictors comes before one of the responses
  y_na <- y; y_na[[1]][1] <- NA
  expect_clean_error(joint_forest(list(a = m, b = nan2, c = m), y_na, na.action = na.fail),
                     "column 'v2' of data set 'b'", list(m, nan2, y_na))
  expect_clean_error(joint_forest(list(a = m, b = m, c = m), y_na, na.action = na.fail),
                     "the response of data set 'a' has 1 missing", list(m, y_na))
  # counts in full, however many
  big <- matrix(c(rep(NA, 1e5), 1), dimnames = list(NULL, "v1"))
  expect_clean_error(single_forest(big, seq_len(nrow(big)), na.action = na.fail),
                     "'x': column 'v1' has 100000 missing", list(big))
  expect_clean_error(joint_forest(list(a = big), list(seq_len(nrow(big))), na.action = na.fail),
                     "'x': column 'v1' of data set 'a' has 100000 missing", list(big))
})

test_that("a name that selects something must be given once: duplicates are named", {
  set.seed(1)
  m <- matrix(runif(300), 100, dimnames = list(NULL, c("p", "q", "r")))
  y <- m[, 1]
  jf <- joint_forest(list(A = m, B = m), list(A = y, B = y), ntree = 3, seed = 1)
  # two columns 'a', the second the response: the first would be used silently
  d <- data.frame(a = runif(60), a = 100 * runif(60), g = rep(1:2, 30), check.names = FALSE)
  d$yy <- d[[2]]
  d_by <- cbind(d[c(1, 3, 4)], g = 1)
  names(d_by)[1] <- "b"
  sf <- single_forest(yy ~ g, data = d, ntree = 3, seed = 1)
  jformula <- joint_forest(yy ~ g, data = cbind(d, h = rep(1:2, each = 30)), by = "h",
                           ntree = 3, seed = 1)
  members <- list(A = m, B = data.frame(m1 = m[, 1], m2 = m[, 2]))
  new_d <- d[1:3, c(3, 3, 4)]
  names(new_d) <- c("g", "g", "yy")
  new_by <- cbind(d[1:3, ], h = 1, h = 2)
  d_cl <- data.frame(x = runif(60), id = rep(1:30, 2), id = rep(1:30, each = 2),
                     s = rep(1:2, 30), check.names = FALSE)
  d_cl$yy <- d_cl$x
  cases <- list(
    list(quote(predict(jf, list(A = m[1:3, ], A = m[4:10, ]))),
         "^'newdata' names data set\\(s\\) 'A' more than once"),
    list(quote(single_forest(as.data.frame(m), y, var.weight = c(p = 1, q = 2, r = 3, p = 4))),
         "^'var.weight' names variable\\(s\\) 'p' more than once"),
    list(quote(joint_forest(list(A = m, B = m), list(y, y), set.weight = c(A = 1, A = 2, B = 1))),
         "^'set.weight' names data set\\(s\\) 'A' more than once"),
    list(quote(joint_forest(list(A = m, B = m), list(y, y), sampsize = c(A = 50, A = 60, B = 50))),
         "^'sampsize' names data set\\(s\\) 'A' more than once"),
    list(quote(joint_forest(list(A = m, B = m), list(A = y, A = y))),
         "^'y': duplicated data set name\\(s\\) 'A'"),
    list(quote(joint_forest(members, list(y, y), groups = list(p = c("m1", "m1"), q = "m2", r = "m2"))),
         "^'groups': variable 'p' names member column\\(s\\) 'm1' more than once"),
    list(quote(joint_forest(yy ~ ., data = d, by = "g")),
         "^'data' has more than one column named 'a'"),
    list(quote(single_forest(yy ~ a, data = d)), "^'data' has more than one column named 'a'"),
    list(quote(single_forest(yy ~ ., data = d)), "^'data' has more than one column named 'a'"),
    list(quote(joint_forest(yy ~ b, data = d_by, by = "g")),
         "^'data' has more than one column named 'g'"),
    list(quote(joint_forest(yy ~ x, data = d_cl, by = "s", clusters = "id")),
         "^'data' has more than one column named 'id'"),
    list(quote(joint_forest(list(A = m, B = m), list(y, y),
                            clusters = list(A = rep(1:50, 2), A = rep(1:20, 5), B = rep(1:50, 2)))),
         "^'clusters' names data set\\(s\\) 'A' more than once"),
    list(quote(partial_dependence(jf, "p", list(x = list(A = m, B = m), y = list(A = y, B = y)),
                                  grid = 2, sets = c("A", "A"))),
         "^'sets' names data set\\(s\\) 'A' more than once"),
    list(quote(predict(sf, new_d)), "^'newdata' has more than one column named 'g'"),
    list(quote(predict(jformula, new_by)), "^'newdata' has more than one column named 'h'"),
    list(quote(predict(single_forest(m, y, ntree = 2, seed = 1), m[, c(1, 1:3)])),
         "^'newdata' has duplicated column name\\(s\\) 'p'"))
  for (cs in cases)
    expect_clean_error(eval(cs[[1]]), cs[[2]], list(m, y, d, d_by, d_cl, members, new_d, new_by),
                       info = deparse(cs[[1]]))
  # a repeated name the formula does not use selects nothing
  expect_identical(sf$forest, single_forest(yy ~ g, data = d[3:4], ntree = 3, seed = 1)$forest)
})

test_that("calls that failed obscurely get one clear message naming the argument", {
  set.seed(2)
  m <- matrix(runif(300), 100, dimnames = list(NULL, c("p", "q", "r")))
  y <- m[, 1]
  sf <- single_forest(m, y, ntree = 3, seed = 1)
  jf <- joint_forest(list(A = m, B = m), list(A = y, B = y), ntree = 3, seed = 1)
  # terms() overflows R's protection stack on a '.' over this many columns
  wide <- as.data.frame(matrix(0, 5, 20000))
  wide$y <- 1
  # on more columns terms() asks for its table of many GB before anything
  # else fails (the process is killed where memory is short)
  wider <- as.data.frame(matrix(0, 2, 70000))
  wider$y <- 1
  wider$s <- 1:2
  cases <- list(
    list(quote(single_forest(y ~ ., data = wide)),
         "^'x': the formula has more terms than R's terms\\(\\) can take \\('data' has 20001 columns\\); give the predictors as x"),
    list(quote(joint_forest(y ~ ., data = wider, by = "s")),
         "^'x': .*\\('data' has 70001 columns\\); give the predictors as x .* \\(terms\\(\\) would build a table of 70001 x 70001 cells, 19.6 GB\\)\\.$"),
    list(quote(predict(sf, list(m))), "^'newdata' must be a numeric matrix or a data frame, not list"),
    list(quote(summary(jf, top = -1)), "^'top' must be the number of variables to list.*not -1"),
    list(quote(summary(sf, top = "all")), "^'top' must be .*not a character of length 1"),
    list(quote(single_forest(Sepal.Length ~ ., data = iris$Species)),
         "^'data' must be a data frame, a matrix, a list of variables or an environment, not factor"),
    list(quote(single_forest(Sepal.Length ~ ., data = list(a = 1:3, b = 1:2))),
         "^'data': its variables have different lengths \\(3, 2\\)"))
  for (cs in cases) {
    err <- tryCatch({ eval(cs[[1]]); NULL }, error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), cs[[2]], info = deparse(cs[[1]]))
    expect_length(strsplit(conditionMessage(err), "\n")[[1]], 1L)
  }
  # top = 0 and Inf list none and all
  expect_identical(nrow(summary(jf, top = 0)$top), 0L)
  expect_identical(nrow(summary(jf, top = Inf)$top), 3L)
})

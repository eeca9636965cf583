# Formulas read as lm() reads them: the predictors are the terms, '- x'
# drops x, transformed terms are computed at fit and again by predict(),
# and what a forest cannot use is an error instead of being dropped.

test_that("the predictors are the formula's terms, in single and joint forests", {
  aq <- na.omit(airquality)
  aq_log <- data.frame(Ozone = aq$Ozone, `log(Wind)` = log(aq$Wind), Temp = aq$Temp,
                       Month = aq$Month, check.names = FALSE, row.names = rownames(aq))
  mt_log <- data.frame(mpg = mtcars$mpg, `log(hp)` = log(mtcars$hp),
                       `I(wt^2)` = mtcars$wt^2, check.names = FALSE,
                       row.names = rownames(mtcars))
  # formula, data, the same forest from the columns it should select
  cases <- list(
    list(grow = function(...) single_forest(mpg ~ . - cyl - disp, mtcars, ...),
         vars = setdiff(names(mtcars), c("mpg", "cyl", "disp")),
         plain = function(...) single_forest(mtcars[setdiff(names(mtcars), c("mpg", "cyl", "disp"))],
                                             mtcars$mpg, ...),
         newdata = mtcars),
    list(grow = function(...) single_forest(mpg ~ log(hp) + I(wt^2), mtcars, ...),
         vars = c("log(hp)", "I(wt^2)"),
         plain = function(...) single_forest(mt_log[-1], mt_log$mpg, ...),
         newdata = mtcars, plain_newdata = mt_log),
    list(grow = function(...) joint_forest(Ozone ~ . - Day - Solar.R, aq, by = "Month", ...),
         vars = c("Wind", "Temp"),
         plain = function(...) joint_forest(split(aq[c("Wind", "Temp")], aq$Month),
                                            split(aq$Ozone, aq$Month), ...),
         newdata = aq),
    list(grow = function(...) joint_forest(Ozone ~ log(Wind) + Temp, aq, by = "Month", ...),
         vars = c("log(Wind)", "Temp"),
         plain = function(...) joint_forest(split(aq_log[2:3], aq_log$Month),
                                            split(aq_log$Ozone, aq_log$Month), ...),
         newdata = aq, plain_newdata = aq_log))
  for (cs in cases) {
    fit <- cs$grow(ntree = 12, seed = 4)
    ref <- cs$plain(ntree = 12, seed = 4)
    expect_identical(fit$vars, cs$vars)
    expect_identical(fit$importance, ref$importance)
    expect_identical(fit$mse, ref$mse)
    plain_new <- if (is.null(cs$plain_newdata)) cs$newdata else cs$plain_newdata
    if (fit$kind == "joint") {
      new <- split(cs$newdata, cs$newdata$Month)
      ref_new <- lapply(split(plain_new, plain_new$Month), function(d) d[cs$vars])
    } else {
      new <- cs$newdata
      ref_new <- plain_new[cs$vars]
    }
    expect_identical(predict(fit, new), predict(ref, ref_new))
  }
})

test_that("interactions, offsets and the by column in a formula are clear errors", {
  aq <- airquality
  cases <- list(
    list(quote(single_forest(mpg ~ hp * wt, mtcars)), "interaction.*'hp:wt'.*finds interactions itself"),
    list(quote(single_forest(mpg ~ hp + hp:wt, mtcars)), "interaction.*'hp:wt'"),
    list(quote(single_forest(mpg ~ hp + offset(wt), mtcars)), "offset"),
    list(quote(joint_forest(Ozone ~ Wind * Temp, aq, by = "Month", na.action = na.omit)),
         "interaction.*'Wind:Temp'"),
    list(quote(joint_forest(Ozone ~ Wind + offset(Temp), aq, by = "Month", na.action = na.omit)),
         "offset"),
    list(quote(joint_forest(Ozone ~ Wind + Month, aq, by = "Month", na.action = na.omit)),
         "'by': column 'Month' names the data sets and cannot also appear in the formula"),
    list(quote(joint_forest(Month ~ Wind, aq, by = "Month")), "'by': column 'Month'"),
    list(quote(single_forest(mpg ~ 1, mtcars)), "no predictors"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # '.' never includes the by column
  fit <- joint_forest(Ozone ~ ., aq, by = "Month", na.action = na.omit, ntree = 3, seed = 1)
  expect_identical(fit$vars, c("Solar.R", "Wind", "Temp", "Day"))
})

test_that("predict() evaluates the stored terms on new data and names what is missing", {
  fit <- single_forest(mpg ~ log(hp) + wt, mtcars, ntree = 10, seed = 1)
  expect_length(predict(fit, mtcars), nrow(mtcars))
  expect_named(predict(fit, mtcars[3:1, ]), rownames(mtcars)[3:1])
  # only the variables that the terms use are needed
  expect_identical(predict(fit, mtcars[c("hp", "wt")]), predict(fit, mtcars))
  expect_error(predict(fit, mtcars["hp"]), "'newdata' lacks training column\\(s\\) 'wt'")
  drop <- single_forest(mpg ~ . - cyl, mtcars, ntree = 5, seed = 1)
  expect_identical(predict(drop, mtcars[names(mtcars) != "cyl"]), predict(drop, mtcars))
})

test_that("the stored terms are those of the predictors written out, for every kind of formula", {
  # Plain column names take a quicker way to the same terms ('~ .' on the
  # columns); transformed, backquoted and factor terms the written-out one.
  set.seed(2)
  df <- as.data.frame(matrix(stats::runif(40 * 6), 40))
  names(df) <- paste0("x", 1:6)
  df$`my col` <- stats::runif(40)
  df$f <- factor(sample(letters[1:3], 40, TRUE))
  df$y <- df$x1 + stats::rnorm(40)
  for (fo in list(y ~ ., y ~ . - x3, y ~ x5 + x2, y ~ log(x1) + x2, y ~ `my col` + x4,
                  y ~ f + x1)) {
    fit <- single_forest(fo, df, ntree = 2, seed = 1)
    labels <- attr(stats::terms(fo, data = df), "term.labels")
    # in the environment the fit keeps for them (see the test of a fit made
    # inside a function)
    expect_identical(fit$terms, stats::terms(stats::reformulate(labels,
                                                                env = environment(fit$terms))),
                     info = deparse(fo))
  }
})

test_that("a fit made inside a function keeps what its formula uses, not the function's frame", {
  make <- function() {
    big <- stats::runif(1e6)
    k <- 3
    tf <- function(v) log1p(v) * k
    set.seed(3)
    df <- data.frame(a = stats::runif(60), b = stats::runif(60), g = rep(1:2, 30))
    df$y <- df$a + stats::rnorm(60, sd = 0.1)
    list(plain = single_forest(y ~ a + b, data = df, ntree = 5, seed = 1),
         transformed = single_forest(y ~ tf(a) + b, data = df, ntree = 5, seed = 1),
         joint = joint_forest(y ~ tf(a) + b, data = df, by = "g", ntree = 5, seed = 1),
         # a formula object in the call itself
         called = do.call(single_forest, list(y ~ tf(a) + b, data = df, ntree = 5, seed = 1)),
         frame = environment(), df = df)
  }
  made <- make()
  df <- made$df
  for (kind in c("plain", "transformed", "joint", "called")) {
    fit <- made[[kind]]
    # the frame's 1e6 doubles would take 8 MB
    expect_lt(length(serialize(fit, NULL)), 1e5, label = kind)
    expect_false(exists("big", envir = environment(fit$terms), inherits = FALSE))
    expect_false(exists("big", envir = environment(fit$formula), inherits = FALSE))
    new <- if (kind == "joint") df[c("a", "b", "g")] else df[c("a", "b")]
    # as forests made before kept them: the function's whole frame
    old <- fit
    environment(old$terms) <- environment(old$formula) <- made$frame
    expect_identical(predict(fit, new), predict(old, new), label = kind)
  }
  expect_identical(ls(environment(made$plain$terms)), character(0))
  # tf() is found, and finds k, in what the fit keeps
  expect_identical(sort(ls(environment(made$transformed$terms))), c("k", "tf"))
  by_hand <- single_forest(y ~ ta + b, data = data.frame(ta = log1p(df$a) * 3, b = df$b, y = df$y),
                           ntree = 5, seed = 1)
  expect_identical(made$transformed$forest, by_hand$forest)
  expect_identical(unname(predict(made$transformed, df[1:7, ])),
                   unname(predict(by_hand, data.frame(ta = log1p(df$a[1:7]) * 3, b = df$b[1:7]))))
  # the formula is evaluated again on the data by the methods that grow again
  pd <- partial_dependence(made$transformed, "b", df, grid = 3)
  expect_identical(nrow(pd), 3L)
})

test_that("what the fit keeps of its formula's environment finds what the formula found", {
  # a closure made by a function in the frame, a name shadowed between two
  # frames, and a function of the outer frame that reads the outer value
  outer <- function() {
    big <- stats::runif(1e6)
    k <- 2
    scale_by <- function(m) function(v) v * m + k
    twice <- function(v) v * k
    inner <- function() {
      k <- 100  # shadows the outer k for the formula, not for twice() or scale_by()
      tf <- scale_by(10)
      set.seed(4)
      df <- data.frame(a = stats::runif(40), b = stats::runif(40))
      df$y <- df$a + stats::rnorm(40, sd = 0.1)
      list(fit = single_forest(y ~ tf(a) + twice(b) + I(a * k), data = df, ntree = 4, seed = 1),
           df = df)
    }
    inner()
  }
  made <- outer()
  df <- made$df
  expect_lt(length(serialize(made$fit, NULL)), 1e5)
  by_hand <- data.frame(t1 = df$a * 10 + 2, t2 = df$b * 2, t3 = df$a * 100, y = df$y)
  ref <- single_forest(y ~ t1 + t2 + t3, data = by_hand, ntree = 4, seed = 1)
  expect_identical(made$fit$forest, ref$forest)
  expect_identical(unname(predict(made$fit, df[1:5, ])), unname(predict(ref, by_hand[1:5, ])))
})

test_that("'data' may be what model.frame() takes (a list, an environment, none) or a matrix", {
  ref <- single_forest(Sepal.Length ~ ., data = iris[1:4], ntree = 3, seed = 1)
  for (data in list(data.matrix(iris[1:4]), as.list(iris[1:4])))
    expect_identical(single_forest(Sepal.Length ~ ., data = data, ntree = 3, seed = 1)$forest,
                     ref$forest)
  # without 'data', the formula's variables from its environment, as lm() finds them
  sl <- iris$Sepal.Length
  pw <- iris$Petal.Width
  by_frame <- single_forest(sl ~ log(pw), data = data.frame(sl, pw), ntree = 3, seed = 1)
  expect_identical(single_forest(sl ~ log(pw), ntree = 3, seed = 1)$forest, by_frame$forest)
  env <- list2env(list(sl = sl, pw = pw))
  expect_identical(single_forest(sl ~ pw, data = env, ntree = 3, seed = 1)$forest,
                   single_forest(sl ~ pw, data = data.frame(sl, pw), ntree = 3, seed = 1)$forest)
  expect_error(single_forest(sl ~ ., ntree = 3),
               "^'data' is missing or an environment: a formula with '.' needs the data frame")
  expect_error(single_forest(sl ~ nowhere_to_be_found, ntree = 3),
               "variable\\(s\\) 'nowhere_to_be_found' are not found from it")
  aq <- na.omit(airquality)
  ref <- joint_forest(Ozone ~ ., data = aq, by = "Month", ntree = 3, seed = 1)
  expect_identical(joint_forest(Ozone ~ ., data = as.matrix(aq), by = "Month", ntree = 3,
                                seed = 1)$forest, ref$forest)
})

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
    expect_identical(fit$terms, stats::terms(stats::reformulate(labels, env = environment(fo))),
                     info = deparse(fo))
  }
})

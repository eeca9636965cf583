# Labels: the out-of-bag row is named after the response, the method line
# mentions weighted draws only when weights were given, and out-of-bag
# predictions are named by the data's row names.

quick <- function(f, ..., first.tree = 1L)
  f(..., ntree = 6, seed = 1, first.tree = first.tree, progress = FALSE)

test_that("the out-of-bag row of a single-data-set forest is named after the response", {
  resp <- mtcars$mpg
  a_rather_long_name_for_the_response_of_this_forest <- resp
  cases <- list(
    list(quote(quick(single_forest, mpg ~ ., data = mtcars)), "mpg"),
    list(quote(quick(single_forest, log(mpg) ~ wt + hp, data = mtcars)), "log(mpg)"),
    list(quote(quick(single_forest, mtcars[-1], mtcars$mpg)), "mtcars$mpg"),
    list(quote(quick(single_forest, mtcars[-1], resp)), "resp"),
    list(quote(quick(single_forest, mtcars[-1],
                     a_rather_long_name_for_the_response_of_this_forest)), "y"))
  for (case in cases) {
    fit <- eval(case[[1]])
    expect_identical(rownames(oob_error(fit)), case[[2]], info = case[[2]])
    expect_match(paste(utils::capture.output(print(fit)), collapse = "\n"),
                 paste0("\n", gsub("([()$])", "\\\\\\1", case[[2]]), " +[0-9.]+ +[-0-9.]+$"),
                 info = case[[2]])
    later <- eval(as.call(c(as.list(case[[1]]), first.tree = 7L)))
    expect_identical(rownames(oob_error(c(fit, later))), case[[2]], info = case[[2]])
  }
})

test_that("only a forest grown with selection weights says it drew by weights", {
  cases <- list(
    list(quote(quick(single_forest, mpg ~ ., data = mtcars)), FALSE),
    list(quote(quick(single_forest, mtcars[-1], mtcars$mpg)), FALSE),
    list(quote(quick(single_forest, mpg ~ ., data = mtcars, var.weight = c(4, rep(1, 9)))), TRUE),
    list(quote(quick(single_forest, mtcars[-1], mtcars$mpg, var.weight = rep(1, 10))), TRUE))
  for (case in cases) {
    fit <- eval(case[[1]])
    first <- utils::capture.output(print(fit))[1]
    expect_identical(grepl("(weighted candidate draws)", first, fixed = TRUE), case[[2]],
                     info = deparse(case[[1]]))
    expect_match(first, "^Talvo single-data-set forest")
  }
})

test_that("out-of-bag predictions are named by the data's row names", {
  aq <- airquality
  aq$Ozone[c(1, 40)] <- NA
  plain <- matrix(rnorm(60), 20, 3, dimnames = list(NULL, c("a", "b", "c")))
  named <- as.data.frame(plain, row.names = paste0("case", 1:20))
  fit <- quick(single_forest, mpg ~ ., data = mtcars)
  expect_named(fit$predicted, rownames(mtcars))
  expect_named(quick(single_forest, plain[, 2:3], plain[, 1])$predicted, as.character(1:20))
  expect_named(quick(single_forest, named[2:3], named$a)$predicted, rownames(named))
  omitted <- quick(single_forest, Ozone ~ Wind + Temp, data = aq, na.action = na.omit)
  expect_named(omitted$predicted, rownames(aq)[!is.na(aq$Ozone)])
  excluded <- quick(single_forest, Ozone ~ Wind + Temp, data = aq, na.action = na.exclude)
  expect_named(excluded$predicted, rownames(aq))
  joint <- quick(joint_forest, Ozone ~ Wind + Temp, data = aq, by = "Month",
                 na.action = na.omit)
  for (m in names(joint$predicted))
    expect_named(joint$predicted[[m]], rownames(aq)[aq$Month == m & !is.na(aq$Ozone)], info = m)
  lists <- quick(joint_forest, list(p = named[1:12, 2:3], q = named[13:20, 2:3]),
                 list(p = named$a[1:12], q = named$a[13:20]))
  expect_named(lists$predicted$q, paste0("case", 13:20))
  expect_identical(predict(fit), fit$predicted)
})

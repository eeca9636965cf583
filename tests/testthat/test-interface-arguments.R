# No argument is silently ignored: an argument a function does not take is
# an error naming it, with the usual spelling when another package's is
# recognised.

test_that("every function refuses arguments it does not know", {
  fit <- single_forest(mpg ~ ., mtcars, ntree = 5, seed = 1)
  jfit <- joint_forest(Ozone ~ Wind + Temp, airquality, by = "Month",
                       na.action = na.omit, ntree = 5, seed = 1)
  new <- mtcars[1:3, ]
  cases <- list(
    list(quote(predict(fit, data = new)), "predict\\(\\): unknown argument\\(s\\) 'data'.*'newdata'"),
    list(quote(predict(jfit, data = airquality)), "unknown argument\\(s\\) 'data'.*'newdata'"),
    list(quote(predict(fit, new, se.fit = TRUE)), "unknown argument\\(s\\) 'se.fit'"),
    list(quote(importance(fit, class = "a")), "importance\\(\\): unknown argument\\(s\\) 'class'"),
    list(quote(summary(fit, digits = 2)), "summary\\(\\): unknown argument\\(s\\) 'digits'"),
    list(quote(print(fit, top = 3)), "print\\(\\): unknown argument\\(s\\) 'top'"),
    list(quote(single_forest(mpg ~ ., mtcars, num.trees = 10)), "'num.trees'.*'ntree'"),
    list(quote(single_forest(mtcars[-1], mtcars$mpg, min.node.size = 3)), "'min.node.size'.*'nodesize'"),
    list(quote(joint_forest(Ozone ~ Wind, airquality, by = "Month", na.action = na.omit,
                            sample.fraction = 0.5)), "'sample.fraction'.*'sampsize'"),
    list(quote(joint_forest(Ozone ~ Wind, airquality, by = "Month", na.action = na.omit,
                            ntrees = 10)), "unknown argument\\(s\\) 'ntrees'"),
    # a spelling is suggested only where the function takes it
    list(quote(predict(fit, new, num.threads = 2)), "'num.threads'.*'threads'"),
    list(quote(summary(fit, num.threads = 2)), "unknown argument\\(s\\) 'num.threads'\\.$"),
    list(quote(single_forest(mtcars[-1], mtcars$mpg, data = mtcars)),
         "unknown argument\\(s\\) 'data'\\.$"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # arguments that are taken still work
  expect_length(predict(fit, newdata = new), 3L)
  expect_output(print(fit, digits = 3), "Out-of-bag")
})

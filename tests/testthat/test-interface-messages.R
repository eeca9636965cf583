# Inputs that a regression forest cannot take: one clear error that names the
# argument (and the data set and column) and says what to do.

test_that("inputs a forest cannot take get one clear message each", {
  aq <- na.omit(airquality)
  aq$month <- factor(month.abb[aq$Month])
  with_matrix <- mtcars[1:3]
  with_matrix$m <- matrix(seq_len(64), 32)
  aq_matrix <- aq
  aq_matrix$m <- matrix(seq_len(2 * nrow(aq)), nrow(aq))
  unnamed <- mtcars[1:3]
  names(unnamed)[3] <- ""
  aq_unnamed <- aq[c("Ozone", "Wind", "Temp", "Month")]
  names(aq_unnamed)[2] <- ""
  split_unnamed <- split(aq_unnamed[2:3], aq_unnamed$Month)
  one_response <- "has 2 column\\(s\\) \\(a cbind\\(\\) or matrix response\\): a forest has one numeric response"
  cases <- list(
    list("class response of one level, formula",
         quote(single_forest(Species ~ ., data = iris[1:50, ])),
         "^'data': the response 'Species' has level\\(s\\) 'versicolor', 'virginica' with no case"),
    list("class response of one class",
         quote(single_forest(iris[1:50, 1:4], droplevels(iris$Species[1:50]))),
         "^'y' has one class \\('setosa'\\): a classification forest needs at least two"),
    list("class response beside numeric ones, joint lists",
         quote(joint_forest(list(a = aq[1:30, 3:4], b = aq[31:60, 3:4]),
                            list(a = aq$month[1:30], b = aq$Ozone[31:60]))),
         "^'y': the responses of 'a' are class outcomes but those of 'b' are numeric"),
    list("matrix column, formula", quote(single_forest(mpg ~ ., data = with_matrix)),
         "^'data': column 'm' is a matrix with 2 columns; give each of them as a column of its own"),
    list("matrix column", quote(single_forest(with_matrix[-1], with_matrix$mpg)),
         "^'x': column 'm' is a matrix with 2 columns"),
    list("matrix column, joint formula", quote(joint_forest(Ozone ~ ., data = aq_matrix[-7], by = "Month")),
         "^'data': column 'm' of data set '5' is a matrix with 2 columns"),
    list("empty column name", quote(single_forest(unnamed[-1], unnamed$mpg)),
         "^'x': column 2 has an empty name; give every column a name"),
    list("empty column name, formula", quote(single_forest(mpg ~ ., data = unnamed)),
         "^'data': column 3 has an empty name"),
    list("empty column name, joint formula", quote(joint_forest(Ozone ~ ., data = aq_unnamed, by = "Month")),
         "^'data': column 2 has an empty name"),
    list("empty column name, joint lists",
         quote(joint_forest(split_unnamed, split(aq_unnamed$Ozone, aq_unnamed$Month))),
         "^'x': column 1 of data set '5' has an empty name"),
    list("by names the response", quote(joint_forest(Ozone ~ Wind + Temp, data = aq, by = "Ozone")),
         "^'by': column 'Ozone' names the data sets and cannot also appear in the formula"),
    list("by names a predictor", quote(joint_forest(Ozone ~ Wind + Temp, data = aq, by = "Wind")),
         "^'by': column 'Wind' names the data sets"),
    list("sampsize beyond the node slots", quote(single_forest(mpg ~ ., data = mtcars, sampsize = 2e9)),
         # the memory check or the node-slot check speaks first, both of 'sampsize'
         "^'sampsize': (this fit needs at least [0-9.]+ [GTP]B of memory|trees of 2000000000 cases would need more than 2147483647 node slots)"),
    list("cbind() response", quote(single_forest(cbind(mpg, hp) ~ wt, data = mtcars)),
         paste0("^'data': the response 'cbind\\(mpg, hp\\)' ", one_response)),
    list("cbind() response, joint", quote(joint_forest(cbind(Ozone, Temp) ~ Wind, data = aq, by = "Month")),
         paste0("^'data': the response 'cbind\\(Ozone, Temp\\)' ", one_response)),
    list("matrix response", quote(single_forest(mtcars[3:4], as.matrix(mtcars[1:2]))),
         paste0("^'y' ", one_response)),
    list("data frame response", quote(single_forest(mtcars[3:4], mtcars[1])),
         "^'y' has 1 column\\(s\\): a forest has one numeric response"))
  before <- list(aq, with_matrix, unnamed, aq_unnamed)
  for (case in cases) {
    err <- tryCatch({ eval(case[[2]]); NULL }, error = function(e) e)
    expect_s3_class(err, "error")
    if (!is.null(err)) {
      expect_match(conditionMessage(err), case[[3]], info = case[[1]])
      # one message: not a chain of wrapped errors
      expect_length(strsplit(conditionMessage(err), "\n")[[1]], 1L)
    }
  }
  expect_identical(list(aq, with_matrix, unnamed, aq_unnamed), before)
  # a one-column matrix response is a response
  expect_s3_class(single_forest(mtcars[3:4], as.matrix(mtcars[1]), ntree = 3, seed = 1,
                                progress = FALSE), "single_forest")
})

# The split statistic of class responses: the Gini decrease of one node's best
# cut, on the kernel's sort and on R's, against the plain model
# (model_gini_scan), bit for bit.

class_scan <- function(x, y, nClasses, plain = FALSE) {
  load_talvo_hooks()
  r <- .Call("Test_classScan", as.double(x), as.double(y), as.integer(nClasses),
             plain, PACKAGE = "Talvo")
  list(ok = r[1] == 1, gain = r[2], split = if (is.nan(r[3])) NA_real_ else r[3])
}

expect_scan_as_model <- function(x, y, nClasses, info) {
  want <- model_gini_scan(x, y, nClasses)
  for (plain in c(FALSE, TRUE)) {
    got <- class_scan(x, y, nClasses, plain)
    where <- paste(info, if (plain) "(R's sort)" else "(kernel)")
    expect_identical(got$ok, want$ok, info = where)
    expect_identical(got$gain, want$gain, info = where)
    expect_identical(got$split, want$split, info = where)
  }
}

test_that("the Gini decrease of a worked node", {
  # classes 0 0 1 1 by value: the middle cut leaves both children pure, and
  # the node's 4 * (1 - 1/2) = 2 is the whole decrease
  expect_identical(class_scan(c(3, 1, 4, 2), c(1, 0, 1, 0), 2),
                   list(ok = TRUE, gain = 2, split = 2.5))
  # three classes 2, 1, 1: N G = 3 (1 - 1/9 - 4/9) = 4/3; the best cut
  # isolates the single case of class 0, leaving a pure pair
  r <- class_scan(c(1, 2, 3), c(0, 1, 1), 3)
  expect_identical(r$gain, (4 / 2 + 1 / 1) - 5 / 3)
  expect_identical(r$split, 1.5)
})

test_that("small nodes with ties, one class and empty classes scan as the model does", {
  cases <- list(
    "two cases" = list(x = c(2, 1), y = c(0, 1), k = 2),
    "one case" = list(x = 5, y = 1, k = 2),
    "one value" = list(x = c(3, 3, 3), y = c(0, 1, 2), k = 3),
    "one class" = list(x = c(1, 4, 2, 3), y = c(1, 1, 1, 1), k = 3),
    "ties mixing classes" = list(x = c(1, 1, 2, 2, 2, 3, 3), y = c(0, 1, 1, 0, 2, 2, 0), k = 3),
    "ties of one class" = list(x = c(5, 5, 5, 1, 1, 9), y = c(2, 2, 2, 0, 0, 1), k = 3),
    "empty classes" = list(x = c(0.5, 0.1, 0.9, 0.3), y = c(4, 0, 4, 0), k = 6),
    "equal gains: lowest gap" = list(x = 1:4, y = c(0, 1, 0, 1), k = 2),
    "both zeros" = list(x = c(-0, 0, 1, -1), y = c(1, 0, 1, 0), k = 2),
    "huge values" = list(x = c(-1.7e308, 1.7e308, 1.6e308), y = c(0, 1, 1), k = 2))
  for (name in names(cases)) {
    cs <- cases[[name]]
    expect_scan_as_model(cs$x, cs$y, cs$k, name)
  }
})

test_that("large nodes through the kernel's buckets scan as the model does", {
  set.seed(27)
  for (k in c(2L, 5L, 40L)) {
    for (n in c(33L, 200L, 3000L)) {
      # rounded values: many ties, each mixing classes
      x <- round(rnorm(n), 1)
      y <- sample.int(k, n, replace = TRUE) - 1L
      expect_scan_as_model(x, y, k, sprintf("k %d, n %d, ties", k, n))
      x <- runif(n)
      y <- as.integer(x > 0.3) + as.integer(x > 0.8 & k > 2)
      expect_scan_as_model(x, y, k, sprintf("k %d, n %d, separable", k, n))
    }
  }
})

test_that("the hook refuses codes that are no class", {
  expect_error(class_scan(1:3, c(0, 1, 2), 2), "'y' element 3 is not a class code from 0 to 1")
  expect_error(class_scan(1:3, c(0, 0.5, 1), 2), "'y' element 2 is not a class code")
  expect_error(class_scan(1:2, c(0, 1), 0), "'nClasses' must be one integer from 1")
})

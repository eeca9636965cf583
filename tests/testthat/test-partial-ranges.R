# Partial dependence keeps every data set's curve within that data set's own
# values, and a variable with few values is evaluated at those values.

jd <- interface_joint_data()
# data set 'b' covers only part of the range of v1; v5 takes the values 0
# and 1 (and in 'c' only 0, 1 and 2)
jd$x$b$v1 <- jd$x$b$v1 / 10
for (s in names(jd$x)) jd$x[[s]]$v5 <- rep_len(c(0, 1), nrow(jd$x[[s]]))
jd$x$c$v5 <- rep_len(c(0, 1, 2), nrow(jd$x$c))
fit <- joint_forest(jd$x, jd$y, ntree = 5, seed = 1)

test_that("every data set's grid spans its own values, and few values are used as they are", {
  cases <- list(
    list(var = "v1", grid = 6, expect = function(x) seq(min(x), max(x), length.out = 6)),
    list(var = "v5", grid = 20, expect = function(x) sort(unique(x))),
    # as many values as grid points: the values themselves
    list(var = "v5", grid = 3, expect = function(x) sort(unique(x))),
    # a grid given as values is used for every data set
    list(var = "v1", grid = c(-1, 0, 1), expect = function(x) c(-1, 0, 1)))
  for (case in cases) {
    pd <- partial_dependence(fit, case$var, jd, grid = case$grid)
    for (s in names(jd$x))
      expect_equal(pd[[case$var]][pd$set == s], case$expect(jd$x[[s]][[case$var]]),
                   label = paste(case$var, s, paste(case$grid, collapse = ",")))
  }
  # the value at a grid point is still the mean prediction of that data set
  pd <- partial_dependence(fit, "v1", jd, grid = 4, sets = "b")
  b <- jd$x$b; b$v1 <- pd$v1[3]
  expect_equal(pd$yhat[3], mean(predict(fit, list(b = b))$b))
  two <- partial_dependence(fit, c("v5", "v1"), jd, grid = 3)
  expect_equal(nrow(two[two$set == "c", ]), 9L)
  expect_equal(nrow(two[two$set == "a", ]), 6L)
  expect_equal(range(two$v1[two$set == "b"]), range(jd$x$b$v1))
})

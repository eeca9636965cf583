# The functions that grow a fitted forest again (importance_ci(),
# importance_test()) need the data it was grown on: they refuse other data
# with an error that says what differs, while partial_dependence() averages
# over whatever cases it is given.

jd <- interface_joint_data()
jfit <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 4)
aq <- na.omit(airquality)
early <- aq[aq$Month <= 7, ]
sub_fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = early, by = "Month",
                        ntree = 6, importance = TRUE, seed = 1)
sfit <- single_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, ntree = 6,
                      importance = TRUE, seed = 2)

# jd with one change: data set 'what' of x or y replaced by f() of it
altered <- function(part, set, f) {
  d <- jd
  d[[part]][[set]] <- f(d[[part]][[set]])
  d
}

test_that("data other than the training data are refused, saying what differs", {
  shuffled <- aq[sample(nrow(aq)), ]
  less_y <- altered("y", "b", function(y) y[-1])
  more_y <- altered("y", "b", function(y) c(y, 1))
  other_y <- altered("y", "c", function(y) { y[3] <- y[3] + 1; y })
  rev_y <- altered("y", "a", rev)
  other_x <- altered("x", "a", function(x) { x$v4[2] <- x$v4[2] + 1; x })
  rev_xy <- altered("y", "a", rev)
  rev_xy$x$a <- rev_xy$x$a[nrow(rev_xy$x$a):1, ]
  cases <- list(
    # a forest of the first three months given every month: an unknown data set
    list(sub_fit, aq, "value\\(s\\) '8', '9'"),
    # the first three months with a month's rows left out
    list(sub_fit, early[early$Month != 6 | seq_len(nrow(early)) %% 2 == 0, ],
         "data set '6' has 4 cases; the forest was grown on 9"),
    list(sfit, aq[-1, ], "has 110 cases; the forest was grown on 111"),
    list(sfit, shuffled, "in another row order"),
    list(jfit, less_y, "data set 'b' has 30 responses for 31 cases"),
    list(jfit, more_y, "data set 'b' has 32 responses for 31 cases"),
    list(jfit, other_y, "the response of data set 'c' differs from the one the forest"),
    list(jfit, rev_y, "response of data set 'a' is in another row order"),
    list(jfit, other_x, "the predictors differ from those the forest was grown on"),
    list(jfit, rev_xy, "response of data set 'a' is in another row order"))
  for (case in cases) {
    fit <- case[[1]]
    expect_error(importance_ci(fit, case[[2]], B = 2, seed = 1, threads = 1), case[[3]])
    expect_error(importance_test(fit, case[[2]], S = 1, seed = 1, threads = 1), case[[3]])
  }
})

test_that("the training data itself is accepted, and so is a copy without extra columns", {
  lean <- aq[c("Ozone", "Solar.R", "Wind", "Temp")]
  expect_identical(importance_ci(sfit, lean, B = 2, seed = 3, threads = 1),
                   importance_ci(sfit, aq, B = 2, seed = 3, threads = 1))
  # rows of months the forest does not know, when their response is missing,
  # were never part of the training data
  padded <- rbind(early, transform(aq[aq$Month == 8, ][1:2, ], Ozone = NA))
  expect_identical(importance_test(sub_fit, padded, S = 1, seed = 1, threads = 1,
                                   sets = "5"),
                   importance_test(sub_fit, early, S = 1, seed = 1, threads = 1,
                                   sets = "5"))
})

test_that("partial dependence averages over the cases it is given, which may be new", {
  late <- aq[aq$Month > 7, ]
  pd <- partial_dependence(sfit, "Temp", late, grid = 3)
  cases <- late[c("Solar.R", "Wind", "Temp")]
  cases$Temp <- pd$Temp[2]
  expect_equal(pd$yhat[2], mean(predict(sfit, cases)))
  # the response is not needed for that
  no_response <- late
  no_response$Ozone <- NULL
  expect_identical(partial_dependence(sfit, "Temp", no_response, grid = 3), pd)
})

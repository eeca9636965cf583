# Factors as randomForest and ranger users expect them: an ordered factor
# splits on its level order (any number of levels), characters are factors,
# and a joint forest explains what to do with an unordered factor.

test_that("an ordered factor grows the forest of its level codes", {
  co2 <- as.data.frame(CO2)                      # Plant is an ordered factor
  codes <- transform(co2, Plant = as.integer(Plant))
  set.seed(2)
  many <- data.frame(u = rnorm(120),
                     o = factor(sample(sprintf("l%02d", 1:40), 120, TRUE), ordered = TRUE))
  many$y <- many$u + as.integer(many$o) / 10
  aq <- na.omit(airquality)
  aq$Wind_band <- cut(aq$Wind, c(0, 6, 9, 12, 15, 25), ordered_result = TRUE)
  aq_codes <- transform(aq, Wind_band = as.integer(Wind_band))
  cases <- list(
    list(quote(single_forest(uptake ~ Plant + conc, co2, ntree = 20, seed = 1)),
         quote(single_forest(uptake ~ Plant + conc, codes, ntree = 20, seed = 1)), co2, codes),
    list(quote(single_forest(y ~ u + o, many, ntree = 10, seed = 3)),
         quote(single_forest(y ~ u + o, transform(many, o = as.integer(o)), ntree = 10, seed = 3)),
         many, transform(many, o = as.integer(o))),
    list(quote(joint_forest(Ozone ~ Wind_band + Temp, aq, by = "Month", ntree = 10, seed = 4)),
         quote(joint_forest(Ozone ~ Wind_band + Temp, aq_codes, by = "Month", ntree = 10, seed = 4)),
         aq, aq_codes))
  for (cs in cases) {
    fit <- eval(cs[[1]])
    ref <- eval(cs[[2]])
    expect_identical(fit$forest, ref$forest)
    expect_identical(fit$mse, ref$mse)
    # predict() maps the labels to their codes
    expect_identical(predict(fit, cs[[3]]), predict(ref, cs[[4]]))
  }
  expect_error(predict(eval(cases[[1]][[1]]), transform(co2[1:2, ], Plant = c("Qn1", "Zz9"))),
               "column 'Plant' has level\\(s\\) 'Zz9' not seen in training")
})

test_that("character predictors are factors in a single-data-set forest", {
  df <- data.frame(a = 1:30, g = rep(c("x", "y", "z"), 10), stringsAsFactors = FALSE)
  y <- df$a + 5 * (df$g == "y")
  chr <- single_forest(df, y, ntree = 5, seed = 1)
  fac <- single_forest(transform(df, g = factor(g)), y, ntree = 5, seed = 1)
  expect_identical(chr$forest, fac$forest)
  expect_identical(predict(chr, df), predict(fac, df))
})

test_that("joint forests explain what to do with factors they cannot split", {
  jd <- interface_joint_data(sizes = c(a = 20, b = 18))
  band <- function(v, lev = c("lo", "mid", "hi"))
    factor(lev[cut(v, c(-Inf, -0.5, 0.5, Inf), labels = FALSE)], levels = lev, ordered = TRUE)
  with_col <- function(fa, fb) { x <- jd$x; x$a$v5 <- fa; x$b$v5 <- fb; x }
  cases <- list(
    list(with_col(factor(jd$x$a$v5 > 0), factor(jd$x$b$v5 > 0)),
         "column 'v5' of data set 'a' is an unordered factor.*ordered = TRUE.*model.matrix"),
    list(with_col(as.character(jd$x$a$v5 > 0), as.character(jd$x$b$v5 > 0)),
         "column 'v5' of data set 'a' is character"),
    list(with_col(band(jd$x$a$v5), band(jd$x$b$v5, c("hi", "mid", "lo"))),
         "ordered factor 'v5' has other levels in data set 'b' than in data set 'a'"),
    list(with_col(band(jd$x$a$v5), jd$x$b$v5),
         "column 'v5' is an ordered factor in data set 'a' but not in data set 'b'"))
  for (cs in cases) expect_error(joint_forest(cs[[1]], jd$y, ntree = 2), cs[[2]])
  ok <- joint_forest(with_col(band(jd$x$a$v5), band(jd$x$b$v5)), jd$y, ntree = 3, seed = 1)
  expect_identical(ok$training$levels, list(v5 = c("lo", "mid", "hi")))
  new <- with_col(band(jd$x$a$v5), band(jd$x$b$v5))
  codes <- with_col(as.integer(band(jd$x$a$v5)), as.integer(band(jd$x$b$v5)))
  ref <- joint_forest(codes, jd$y, ntree = 3, seed = 1)
  expect_identical(predict(ok, new), predict(ref, codes))
})

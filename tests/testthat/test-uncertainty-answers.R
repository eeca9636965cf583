# The uncertainty functions' answers: whole or not at all when interrupted,
# in one unit for extreme responses, comparisons of data sets at equal size,
# the test of one variable, and results that keep their labels and print
# after subsetting.

jd <- interface_joint_data()
jfit <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 4, chunk.size = 2)
seq_fit <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 4, chunk.size = 2,
                        rng = "sequential")

test_that("an interrupt stops importance_ci() and importance_test() whole, random state kept", {
  # where an interrupt can arrive while a replicate forest grows: between
  # chunks of trees on either random stream, and in the permutation phase
  cases <- list(list(jfit, "add_chunk"), list(seq_fit, "grow_chunk"),
                list(seq_fit, "perm_joint"))
  calls <- list(
    function(fit) importance_ci(fit, jd, B = 3, seed = 1, threads = 1, progress = FALSE),
    function(fit) importance_test(fit, jd, S = 2, sets = "a", seed = 1, threads = 1,
                                  progress = FALSE))
  for (case in cases) for (call in calls) {
    set.seed(7); before <- .Random.seed
    got <- with_interrupt_at(case[[2]], tryCatch(
      withCallingHandlers(call(case[[1]]), warning = function(w) stop("warned: ", conditionMessage(w))),
      interrupt = function(e) "interrupted"), k = 2L)
    expect_identical(got, "interrupted", label = case[[2]])
    expect_identical(.Random.seed, before, label = case[[2]])
  }
  # a forest grown directly still returns the trees grown so far
  with_interrupt_at("add_chunk", expect_warning(
    part <- joint_forest(jd$x, jd$y, ntree = 6, chunk.size = 2, seed = 4), "interrupted after"))
  expect_identical(part$ntree, 4L)
})

test_that("a response scaled by a power of two scales every importance figure alike", {
  plain <- joint_forest(jd$x, jd$y, ntree = 5, importance = TRUE, seed = 2)
  for (k in c(-450, 450)) {
    y <- lapply(jd$y, function(v) v * 2^k)
    fit <- joint_forest(jd$x, y, ntree = 5, importance = TRUE, seed = 2)
    label <- paste("2 ^", k)
    for (type in c("purity", "permutation")) {
      expect_identical(fit$importance_trees[[type]],
                       plain$importance_trees[[type]] * 2^(2 * k), label = label)
      expect_identical(importance(fit, type, se = TRUE)$se,
                       importance(plain, type, se = TRUE)$se * 2^(2 * k), label = label)
    }
    expect_identical(importance(fit, "permutation", scale = TRUE),
                     importance(plain, "permutation", scale = TRUE), label = label)
    # the subsample intervals too, without overflowing on the way
    ci <- importance_ci(fit, list(x = jd$x, y = y), B = 2, seed = 3, threads = 1,
                        progress = FALSE)
    ci_plain <- importance_ci(plain, jd, B = 2, seed = 3, threads = 1, progress = FALSE)
    for (col in c("estimate", "se", "lower", "upper"))
      expect_identical(ci[[col]], ci_plain[[col]] * 2^(2 * k), label = paste(label, col))
    # combining keeps the unit: the per-tree gains are not scaled twice
    both <- combine(fit, joint_forest(jd$x, y, ntree = 5, importance = TRUE, seed = 2,
                                      first.tree = 6))
    expect_identical(both$importance_trees$purity[, , 1:5], fit$importance_trees$purity,
                     label = label)
    expect_identical(both$importance, joint_forest(jd$x, y, ntree = 10, importance = TRUE,
                                                   seed = 2)$importance, label = label)
  }
})

test_that("results keep their labels, print after subsetting, plot and report progress", {
  aq <- na.omit(airquality)
  single <- single_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, ntree = 5,
                          importance = TRUE, seed = 1)
  # a single forest's data set is named by its response everywhere
  labelled <- list(importance(single, se = TRUE)$set, as.data.frame(single)$set,
                   importance_ci(single, aq, B = 2, seed = 1, threads = 1, progress = FALSE)$set,
                   importance_test(single, aq, S = 1, seed = 1, threads = 1, progress = FALSE)$set,
                   partial_dependence(single, "Temp", aq, grid = 3)$set)
  for (l in labelled) expect_identical(unique(l), "Ozone")
  # a forest of x and y names its response as the call wrote it
  ozone <- aq$Ozone
  xy <- single_forest(aq[c("Wind", "Temp")], ozone, ntree = 3, seed = 1)
  expect_identical(attr(partial_dependence(xy, "Temp", list(x = aq[c("Wind", "Temp")], y = ozone),
                                           grid = 2), "response"), "ozone")
  ci <- importance_ci(jfit, jd, B = 2, seed = 1, threads = 1, progress = FALSE)
  tt <- importance_test(jfit, jd, S = 1, sets = "a", seed = 1, threads = 1, progress = FALSE)
  for (x in list(subset(ci, variable == "v1"), ci[c("variable", "estimate")], ci[1:2, ],
                 subset(tt, p_value < 2), tt["p_value"])) {
    out <- capture.output(print(x))
    expect_true(length(out) > 1L)
  }
  expect_match(capture.output(print(ci))[1], "intervals from 2 subsamples")
  expect_match(capture.output(print(summary(jfit))), "ranked by", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(tt), tt)
  expect_identical(plot(oob_error(jfit)), oob_error(jfit))
  # progress of a long run, as a forest's fit reports it
  expect_message(importance_test(jfit, jd, S = 2, sets = "a", seed = 1, threads = 1,
                                 progress = 0), "Growing null forests.*Progress")
  expect_silent(importance_test(jfit, jd, S = 2, sets = "a", seed = 1, threads = 1,
                                progress = FALSE))
})

test_that("differences between data sets are taken on subsamples of one size in every data set", {
  ci <- importance_ci(jfit, jd, B = 4, pairs = list(c("a", "b")), seed = 5, threads = 1,
                      progress = FALSE)
  expect_identical(attr(ci, "equal_size"), 15L)  # half of the smallest, 31 cases
  eq <- attr(ci, "difference_replicates")
  expect_equal(dim(eq), c(5L, 3L, 4L))
  d <- ci[ci$versus %in% "b", ]
  theta <- eq[, "a", ] - eq[, "b", ]
  expect_equal(d$estimate, unname(rowMeans(theta)))
  # the delete-d jackknife's factor m/(n - m), averaged over the two data
  # sets, plus 1/B
  f <- mean(15 / c(25, 16))
  expect_equal(d$se, unname(sqrt((f + 1 / 4) * apply(theta, 1, var))))
  # every data set's own interval: the factor b/(n - b) around the
  # subsample mean
  reps <- attr(ci, "replicates")
  fb <- 20 / 20
  expect_equal(ci$se[is.na(ci$versus) & ci$set == "a"],
               unname(sqrt(fb * rowMeans((reps[, "a", ] - rowMeans(reps[, "a", ]))^2))))
  # the first equal-size replicate by hand: its seeds follow the B seeds of
  # the subsamples of every data set's own size
  seeds <- local({ set.seed(5); matrix(sample.int(.Machine$integer.max, 2 * 8), 2) })
  rows <- local({ set.seed(seeds[1, 5]); lapply(c(40, 31, 36), function(n) sort(sample.int(n, 15))) })
  sub_x <- Map(function(x, r) x[r, ], jd$x, rows)
  sub_y <- Map(function(y, r) y[r], jd$y, rows)
  by_hand <- joint_forest(sub_x, sub_y, ntree = 6, importance = TRUE, seed = seeds[2, 5],
                          chunk.size = 2, sampsize = c(15, 15, 15))
  expect_equal(as.vector(eq[, , 1]), as.vector(by_hand$importance_oob))
  # the per-data-set intervals are those of the full-size subsamples either way
  full <- importance_ci(jfit, jd, B = 4, pairs = list(c("a", "b")), seed = 5, threads = 1,
                        progress = FALSE, difference = "full")
  own <- is.na(ci$versus)
  expect_identical(ci$se[own], full$se[is.na(full$versus)])
  expect_identical(ci$estimate[own], full$estimate[is.na(full$versus)])
  expect_null(attr(full, "difference_replicates"))
  expect_match(capture.output(print(ci))[2], "subsamples of 15 cases of every data set")
})

test_that("the test of one variable permutes that variable's column in one data set", {
  tt <- importance_test(jfit, jd, S = 3, sets = c("b", "a"), null = "variable",
                        var = c("v3", "v1"), seed = 2, threads = 1, progress = FALSE)
  expect_identical(tt$variable, c("v3", "v1", "v3", "v1"))
  expect_identical(tt$set, c("b", "b", "a", "a"))
  null <- attr(tt, "null")
  expect_equal(dim(null), c(2L, 2L, 3L))
  expect_identical(tt$importance, unname(c(jfit$importance_oob[c("v3", "v1"), "b"],
                                           jfit$importance_oob[c("v3", "v1"), "a"])))
  obs <- jfit$importance_oob[c("v3", "v1"), c("b", "a")]
  expect_equal(tt$p_value, as.vector((1 + apply(sweep(null, 1:2, obs, ">="), 1:2, sum)) / 4))
  # jobs run permutations fastest, then variables, then data sets: job 4
  # is the first permutation of v1 in b
  seeds <- local({ set.seed(2); matrix(sample.int(.Machine$integer.max, 2 * 12), 2) })
  perm <- jd
  o <- local({ set.seed(seeds[1, 4]); sample.int(31) })
  perm$x$b$v1 <- perm$x$b$v1[o]
  by_hand <- joint_forest(perm$x, perm$y, ntree = 6, importance = TRUE, seed = seeds[2, 4],
                          chunk.size = 2)
  expect_equal(null["v1", "b", 1], unname(by_hand$importance_oob["v1", "b"]))
  expect_identical(attr(tt, "null_hypothesis"), "variable")
  # the conditional null permutes the residuals of the variable's linear fit
  # on the other predictors of that data set
  ct <- importance_test(jfit, jd, S = 3, sets = c("b", "a"), null = "conditional",
                        var = c("v3", "v1"), seed = 2, threads = 1, progress = FALSE)
  ls <- lm(v1 ~ ., data = jd$x$b)
  cond <- jd
  cond$x$b$v1 <- unname(fitted(ls) + residuals(ls)[o])
  by_hand <- joint_forest(cond$x, cond$y, ntree = 6, importance = TRUE, seed = seeds[2, 4],
                          chunk.size = 2)
  expect_equal(attr(ct, "null")["v1", "b", 1], unname(by_hand$importance_oob["v1", "b"]))
  expect_identical(ct$importance, tt$importance)
  aq <- na.omit(airquality)
  aq$Kind <- factor(aq$Day %% 3, ordered = TRUE)
  kind_fit <- joint_forest(Ozone ~ Wind + Temp + Kind, data = aq, by = "Month", ntree = 3,
                           importance = TRUE, seed = 1)
  cases <- list(list(quote(importance_test(jfit, jd, null = "variable")), "'var'.*name at least one"),
                list(quote(importance_test(jfit, jd, null = "conditional")),
                     "null = \"conditional\" tests the variables named in 'var'"),
                list(quote(importance_test(jfit, jd, null = "variable", var = "w")),
                     "unknown variable.*'w'"),
                list(quote(importance_test(kind_fit, aq, null = "conditional", var = "Kind")),
                     "conditional null needs numeric variables; 'Kind' is ordered"),
                # a choice not offered names its argument
                list(quote(importance_test(jfit, jd, null = "residual")),
                     "'null' must be one of \"response\", \"variable\", \"conditional\", not \"residual\""),
                list(quote(importance_test(jfit, jd, type = "brier")), "'type' must be one of"),
                list(quote(importance_ci(jfit, jd, method = "boot")),
                     "'method' must be one of \"centred\", \"jackknife\", \"subsample\""),
                list(quote(importance_ci(jfit, jd, difference = c("full", "equal-size"))),
                     "'difference' must be one of"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # a forest grown through missing predictors: its data are recognised as
  # the training data, and the conditional null, which needs complete
  # predictors, says so
  gappy <- airquality[!is.na(airquality$Ozone), ]
  na_fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = gappy, by = "Month",
                         na.action = na.grow, ntree = 3, importance = TRUE, seed = 1)
  expect_identical(nrow(importance_test(na_fit, gappy, S = 1, sets = "6", seed = 1,
                                        threads = 1, progress = FALSE)), 3L)
  expect_error(importance_test(na_fit, gappy, S = 1, null = "conditional", var = "Wind"),
               "needs complete predictors; data set '5' has missing values in 'Solar.R'")
  # a single-data-set forest's data set is named by its response (not 'y')
  na_single <- single_forest(Ozone ~ Solar.R + Wind + Temp, data = gappy, ntree = 3,
                             importance = TRUE, seed = 1)
  expect_error(importance_test(na_single, gappy, S = 1, null = "conditional", var = "Wind"),
               "needs complete predictors; data set 'Ozone' has missing values in 'Solar.R'")
  expect_error(importance_ci(single_forest(Ozone ~ Wind, data = gappy[1:2, ], ntree = 3,
                                           importance = TRUE, seed = 1), gappy[1:2, ]),
               "'data': data set 'Ozone' has fewer than 3 cases")
  xy_single <- single_forest(gappy[c("Wind", "Temp")], gappy$Ozone, ntree = 3, seed = 1)
  expect_error(importance_ci(xy_single, list(x = gappy["Wind"], y = gappy$Ozone), type = "purity"),
               "'data': data set 'gappy\\$Ozone' lacks the forest's column\\(s\\) 'Temp'")
  # a factor among the other predictors enters the linear fit as indicators
  expect_silent(importance_test(kind_fit, aq, S = 1, sets = "5", null = "conditional",
                                var = "Wind", seed = 1, threads = 1, progress = FALSE))
})

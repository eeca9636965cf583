# predict() as R users expect it: a joint forest grown from a formula
# predicts one data frame row by row, and na.exclude pads predictions back
# to every row.

test_that("joint predict() on one data frame follows its rows", {
  aq <- na.omit(airquality)
  fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, aq, by = "Month", ntree = 15, seed = 3)
  set.seed(1)
  new <- aq[sample(nrow(aq)), ]          # months mixed, rows shuffled
  rownames(new) <- paste0("r", seq_len(nrow(new)))
  p <- predict(fit, new)
  expect_true(is.numeric(p) && !is.list(p))
  expect_named(p, rownames(new))
  for (s in fit$sets) {
    rows <- new$Month == as.integer(s)
    expect_identical(p[rows], predict(fit, stats::setNames(list(new[rows, ]), s))[[1]])
  }
  all <- predict(fit, new, predict.all = TRUE)
  expect_identical(all$aggregate, p)
  expect_identical(dim(all$individual), c(nrow(new), 15L))
  expect_equal(unname(rowMeans(all$individual)), unname(p))
  # a list of data sets still gives a list
  expect_named(predict(fit, list(`6` = aq[aq$Month == 6, ])), "6")
  cases <- list(
    list(transform(aq[1:3, ], Month = c(5, 13, 14)), "value\\(s\\) '13', '14' that are not training data sets"),
    list(aq[1:3, names(aq) != "Month"], "lacks the column 'Month'"),
    list(transform(aq[1:2, ], Month = c(5, NA)), "column 'Month' has missing values"))
  for (cs in cases) expect_error(predict(fit, cs[[1]]), cs[[2]])
})

test_that("na.exclude pads out-of-bag and new predictions back to every row", {
  aq <- airquality
  incomplete <- !stats::complete.cases(aq[c("Ozone", "Solar.R", "Wind", "Temp")])
  single <- single_forest(Ozone ~ Solar.R + Wind + Temp, aq, na.action = na.exclude,
                          ntree = 10, seed = 1)
  omitted <- single_forest(Ozone ~ Solar.R + Wind + Temp, aq, na.action = na.omit,
                           ntree = 10, seed = 1)
  joint <- joint_forest(Ozone ~ Solar.R + Wind + Temp, aq, by = "Month",
                        na.action = na.exclude, ntree = 10, seed = 1)
  joint_omit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, aq, by = "Month",
                             na.action = na.omit, ntree = 10, seed = 1)
  # the same forests, padded
  expect_identical(single$forest, omitted$forest)
  expect_identical(joint$forest, joint_omit$forest)
  expect_length(predict(single), nrow(aq))
  expect_true(all(is.na(predict(single)[incomplete])))
  expect_identical(unname(predict(single)[!incomplete]), unname(omitted$predicted))
  for (s in joint$sets) {
    rows <- aq$Month == as.integer(s)
    expect_length(joint$predicted[[s]], sum(rows))
    expect_identical(unname(joint$predicted[[s]][!incomplete[rows]]),
                     unname(joint_omit$predicted[[s]]))
    expect_true(all(is.na(joint$predicted[[s]][incomplete[rows]])))
  }
  # new data: rows with missing predictors are NA with na.exclude, an error otherwise
  new <- aq[1:10, ]
  na_rows <- !stats::complete.cases(new[c("Solar.R", "Wind", "Temp")])
  p <- predict(single, new)
  expect_identical(unname(is.na(p)), na_rows)
  expect_identical(p[!na_rows], predict(omitted, new[!na_rows, ]))
  pj <- predict(joint, new)
  expect_identical(unname(is.na(pj)), na_rows)
  expect_identical(pj[!na_rows], predict(joint_omit, new[!na_rows, ]))
  expect_error(predict(omitted, new), "missing")
  expect_error(predict(joint_omit, new), "missing")
  # combine() keeps the padding
  expect_length(combine(single, update(single, first.tree = 11))$predicted, nrow(aq))
})

test_that("predictions are the same for any number of threads", {
  # Each tree is walked by one thread: the per-tree predictions, and so the
  # averages, cannot depend on how the trees are shared out.
  set.seed(5)
  jd <- interface_joint_data()
  df <- data.frame(a = rnorm(60), b = rnorm(60),
                   f = factor(sample(c("p", "q", "r"), 60, TRUE)))
  y <- df$a + (df$f == "q") + rnorm(60)
  members <- jd$x
  members$c <- data.frame(m1 = jd$x$c$v1, m2 = jd$x$c$v2 + 1, m3 = jd$x$c$v3, m4 = jd$x$c$v4,
                          m5 = jd$x$c$v5)
  groups <- list(v1 = c("m1", "m2"), v2 = "m2", v3 = c("m3", "m1"), v4 = "m4", v5 = "m5")
  fits <- list(
    single = list(single_forest(df, y, ntree = 37, seed = 2), df[c(3, 1, 40:60), ]),
    joint = list(joint_forest(jd$x, jd$y, ntree = 37, seed = 2), jd$x[c("b", "a")]),
    grouped = list(joint_forest(members, jd$y, groups = groups, ntree = 37, seed = 2),
                   members))
  for (k in names(fits)) {
    fit <- fits[[k]][[1]]
    new <- fits[[k]][[2]]
    one <- predict(fit, new, predict.all = TRUE, threads = 1)
    for (th in c(2, 3, 8, 40))
      expect_identical(predict(fit, new, predict.all = TRUE, threads = th), one,
                       label = sprintf("%s, %d threads", k, th))
    agg <- if (k == "single") one$aggregate else lapply(one, `[[`, "aggregate")
    expect_identical(predict(fit, new, threads = 5), agg, label = k)
  }
  expect_error(predict(fits$single[[1]], df, threads = 0), "'threads' must be a whole number")
})

test_that("predictions summed as the walk goes are the row sums of the per-tree predictions", {
  # predict() no longer holds cases x trees: each case's sum is formed tree
  # by tree as R's row sums form it (long double, one rounding; the joint
  # forest in runs of 50 trees). The leaf values are then set so that a sum
  # in double, or runs cut elsewhere, round differently.
  set.seed(12)
  n <- 240
  x <- matrix(stats::runif(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
  y <- x[, 1] * 5 + stats::rnorm(n)
  new <- matrix(stats::runif(90 * 4), 90, dimnames = list(NULL, colnames(x)))
  rough <- function(fit) {
    # leaf values 1, then tiny ones, then -1 in the last tree: the tiny
    # ones vanish in double sums but not in long double
    fit <- with_grown_trees(fit)
    v <- fit$forest$value
    nt <- ncol(fit$forest$left)
    per <- length(v) / nt  # the cells of one tree, trees last
    v[] <- 1e-17 * (1 + (seq_along(v) %% 7))
    v[seq_len(per)] <- 1
    v[(nt - 1) * per + seq_len(per)] <- -1
    fit$forest$value <- v
    fit
  }
  single <- single_forest(x, y, ntree = 23, seed = 1)
  joint <- joint_forest(list(a = x[1:120, ], b = x[121:240, ]), list(a = y[1:120], b = y[121:240]),
                        ntree = 113, seed = 2)
  for (tweak in list(identity, rough)) {
    s <- tweak(single)
    per_tree <- Talvo:::tree_predictions("single", s$forest, t(new), 90L, 4L,
                                         cat_count = s$training$cat_count)
    all <- predict(s, new, predict.all = TRUE, threads = 3)
    expect_identical(unname(all$aggregate), rowSums(per_tree) / 23)
    expect_identical(all$individual, per_tree)
    expect_identical(predict(s, new, threads = 1), all$aggregate)

    j <- tweak(joint)
    xj <- array(0, c(4, 2, 90))
    xj[, 1, 1:40] <- t(new[1:40, ])
    xj[, 2, ] <- t(new)
    per_tree <- Talvo:::tree_predictions("joint", j$forest, xj, 90L, 4L, 2L)
    runs <- split(seq_len(113), (seq_len(113) - 1) %/% 50)
    sums <- Reduce(`+`, lapply(runs, function(r) rowSums(per_tree[, , r, drop = FALSE], dims = 2)))
    got <- predict(j, list(a = new[1:40, ], b = new), predict.all = TRUE, threads = 4)
    expect_identical(unname(got$a$aggregate), sums[1, 1:40] / 113)
    expect_identical(unname(got$b$aggregate), sums[2, ] / 113)
    expect_identical(got$b$individual, per_tree[2, , ])
    expect_identical(predict(j, list(b = new), threads = 1)$b, got$b$aggregate)
  }
  # the fixture does tell the sums apart
  r <- rough(single)
  per_tree <- Talvo:::tree_predictions("single", r$forest, t(new), 90L, 4L,
                                       cat_count = r$training$cat_count)
  double_sums <- Reduce(`+`, lapply(seq_len(23), function(t) per_tree[, t]))
  expect_false(identical(rowSums(per_tree), double_sums))
})

test_that("predict.all refuses, naming it, a table of every tree that the machine cannot hold", {
  with_machine_memory <- function(bytes, expr) {
    ns <- asNamespace("Talvo")
    real <- get("machine_memory", envir = ns)
    unlockBinding("machine_memory", ns)
    assign("machine_memory", function() bytes, envir = ns)
    on.exit({
      assign("machine_memory", real, envir = ns)
      lockBinding("machine_memory", ns)
    })
    expr
  }
  jd <- interface_joint_data()
  sf <- single_forest(jd$x$a, jd$y$a, ntree = 4, seed = 1)
  jf <- joint_forest(jd$x, jd$y, ntree = 4, seed = 1)
  with_machine_memory(1000, {
    expect_error(predict(sf, jd$x$a, predict.all = TRUE),
                 "^'predict.all': the predictions of every tree \\(40 cases x 4 trees\\) need at least 2.5 KB of memory, more than the machine's 1e\\+03 bytes")
    expect_error(predict(jf, jd$x, predict.all = TRUE),
                 "^'predict.all': .*\\(40 cases x 4 trees x 3 data sets\\)")
    # the averages alone need no table of every tree
    expect_length(predict(sf, jd$x$a), 40L)
  })
  expect_identical(predict(sf, jd$x$a, predict.all = TRUE)$aggregate, predict(sf, jd$x$a))
})

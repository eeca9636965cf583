# Missing predictor values: the trees grow through them. At a cut, the cases
# missing the variable all go to one side, the better one (right on equal
# scores); the side is kept in the node's status (-4: missing goes left) and
# every walk follows it. The interface's growers against the reference
# model, bit for bit; the R layer's na.action choices; prediction.

single_fields <- c("treeSize", "nodeStatus", "leftChild", "rightChild",
                   "nodeMean", "splitVar", "splitPoint", "importance", "inBag")

# x with a share of its cells missing, by column: share[v] of variable v.
with_holes <- function(x, share, byrow = TRUE) {
  for (v in seq_along(share)) {
    n <- ncol(x)
    x[v, sample.int(n, round(share[v] * n))] <- NA
  }
  x
}

test_that("the missing cases go with the larger child of the observed ones, right on equal counts", {
  load_talvo_hooks()
  # One variable, a root split only (maxNodes 3), every case once (no
  # replacement): the cut, its side and the children's means.
  root <- function(x, y, catCount = 1L) {
    args <- single_args(matrix(x, 1), y, nTrees = 1L, maxNodes = 3L,
                        withReplacement = 0L, catCount = catCount)
    set.seed(1)
    out <- grow_single_threaded(args)
    list(status = out$nodeStatus[1], point = out$splitPoint[1],
         means = out$nodeMean[2:3])
  }
  cases <- list(
    # the missing cases' responses are those of the low values, but the cut
    # at 2.5 would leave them on its larger (right) side; the best cut with
    # them on its larger side is 3.5 (left)
    list(x = c(1, 2, 3, 4, 5, NA, NA), y = c(0, 0, 10, 10, 10, 0, 0), status = -4L,
         point = 3.5, means = c(2, 10)),
    # two observed on either side of 2.5: right, which scores worse than 3.5
    list(x = c(1, 2, 3, 4, NA, NA), y = c(0, 0, 10, 10, 0, 0), status = -4L,
         point = 3.5, means = c(2, 10)),
    # ... and the missing cases' responses those of the high values
    list(x = c(1, 2, 3, 4, NA, NA), y = c(0, 0, 10, 10, 10, 10), status = -3L,
         point = 2.5, means = c(0, 10)),
    # all but one case missing: no cut between observed values, no split
    list(x = c(NA, 5, NA, NA), y = c(1, 2, 3, 4), status = -1L),
    # every case missing
    list(x = c(NA, NA, NA), y = c(1, 2, 3), status = -1L),
    # ties among the observed values: cuts between distinct values only, two
    # cases on each side, so right
    list(x = c(1, 1, 2, 2, NA), y = c(0, 0, 6, 6, 0), status = -3L, point = 1.5,
         means = c(0, 4)),
    # a missing category: the categories ordered by their means (0, 1, 9),
    # three observed cases left of the best cut, so the levels 1 and 3 go
    # left with it
    list(x = c(1, 1, 2, 2, 3, NA), y = c(0, 0, 9, 9, 1, 0), catCount = 3L,
         status = -4L, point = 1 + 4, means = c(0.25, 9)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    r <- root(cs$x, cs$y, if (is.null(cs$catCount)) 1L else cs$catCount)
    expect_identical(r$status, cs$status, info = paste("case", i))
    if (cs$status == -1L) next
    expect_identical(r$point, cs$point, info = paste("case", i))
    expect_equal(r$means, cs$means, info = paste("case", i))
  }
})

test_that("single-data-set forests with missing values match the model bit for bit", {
  load_talvo_hooks()
  set.seed(7)
  n <- 40L
  fixtures <- list(
    numeric = list(x = with_holes(matrix(stats::runif(3 * n), 3), c(0.1, 0.3, 0)),
                   cat = c(1L, 1L, 1L)),
    # few distinct values (ties of mixed responses) and a mostly missing one,
    # which leaves nodes with one observed case or none
    ties = list(x = with_holes(matrix(as.double(sample(1:3, 3 * n, TRUE)), 3),
                               c(0.2, 0.9, 0.5)), cat = c(1L, 1L, 1L)),
    categorical = list(x = with_holes(rbind(as.double(sample(1:4, n, TRUE)),
                                            stats::runif(n)), c(0.25, 0.1)),
                       cat = c(4L, 1L)))
  for (name in names(fixtures)) {
    fx <- fixtures[[name]]
    y <- 3 * ifelse(is.na(fx$x[1, ]), 0.5, fx$x[1, ] > stats::median(fx$x[1, ], na.rm = TRUE)) +
      stats::rnorm(n)
    for (replace in 0:1) {
      args <- single_args(fx$x, y, nTrees = 3L, nTry = 2L, terminalSize = 2L,
                          catCount = fx$cat, withReplacement = replace,
                          varWeight = rep(1 / nrow(fx$x), nrow(fx$x)))
      set.seed(11)
      out <- grow_single_threaded(args)
      state <- .Random.seed
      set.seed(11)
      ref <- model_single_forest(fx$x, y, n, 2L, args$maxNodes, 3L, 2L, fx$cat,
                                 args$varWeight, withReplacement = replace,
                                 missing = TRUE)
      info <- paste(name, replace)
      expect_identical(out[single_fields], ref[single_fields], info = info)
      expect_identical(.Random.seed, state, info = info)
      expect_true(any(out$nodeStatus == -4L), info = info)
      # every number of threads grows the same forest
      set.seed(11)
      expect_identical(grow_single_threaded(args, 4L)[single_fields], out[single_fields],
                       info = info)
    }
  }
})

test_that("joint, weighted and grouped forests keep a side per data set, as the model does", {
  load_talvo_hooks()
  set.seed(3)
  nVars <- 3L; nSets <- 2L; nCases <- 30L
  x <- array(stats::runif(nVars * nSets * nCases), c(nVars, nSets, nCases))
  # data set 1 misses variable 1 often, data set 2 never; variable 2 in both
  x[1, 1, sample(nCases, 10)] <- NA
  x[2, , ][sample(nSets * nCases, 12)] <- NA
  y <- matrix(stats::rnorm(nSets * nCases), nSets)
  y[1, ] <- y[1, ] + 4 * ifelse(is.na(x[1, 1, ]), 0, x[1, 1, ] > 0.5)
  check <- function(args, method, extra) {
    set.seed(5)
    out <- grow_joint_threaded(args, method, extra)
    set.seed(5)
    ref <- model_joint_forest(args, method, extra, missing = TRUE)
    fields <- c("treeSize", "nodeStatus", "leftChild", "rightChild", "splitVar",
                "splitPoint", "importance", "inBag")
    expect_identical(out[fields], ref[fields], info = method)
    set.seed(5)
    expect_identical(grow_joint_threaded(args, method, extra, 3L)[fields], out[fields],
                     info = method)
    out
  }
  args <- joint_args(x, y, nVars, nSets, setSize = c(30L, 24L), nTrees = 3L,
                     nTry = 2L, terminalSize = 2L)
  out <- check(args, "Kovin", list())
  status <- matrix(out$nodeStatus, ncol = nSets * 3L)
  expect_true(any(status == -4L))
  check(args, "Talvo", list(varWeight = c(0.5, 0.3, 0.2)))
  # grouped: the last data set's members of variable 2 have holes
  width <- nVars * (nSets - 1L) + 4L
  xg <- matrix(stats::runif(width * nCases), width)
  xg[1, sample(nCases, 8)] <- NA
  xg[nVars + 2L, sample(nCases, 9)] <- NA
  ga <- joint_args(xg, y, nVars, nSets, setSize = c(30L, 24L), nTrees = 3L, nTry = 2L,
                   terminalSize = 2L, dims = c(nCases, nVars, 4L))
  check(ga, "Begolm", list(groupSize = c(1L, 2L, 2L), groupStart = c(1L, 2L, 3L)))
})

test_that("complete data never take the missing path: the forest is the public driver's", {
  load_talvo_hooks()
  set.seed(9)
  x <- matrix(round(stats::runif(4 * 50), 1), 4)
  y <- x[1, ] * 3 + stats::rnorm(50)
  args <- single_args(x, y, nTrees = 4L, nTry = 2L, terminalSize = 3L)
  set.seed(2); pub <- run_single(args)
  set.seed(2); got <- grow_single_threaded(args)
  expect_identical(got[single_fields], pub[single_fields])
  expect_false(any(got$nodeStatus == -4L))
})

test_that("predict() and the out-of-bag figures send a missing value where the node says", {
  set.seed(4)
  n <- 200
  d <- data.frame(a = stats::runif(n), b = stats::runif(n))
  d$y <- 10 * (d$a > 0.5) + stats::rnorm(n, sd = 0.1)
  # the cases missing 'a' have high responses: they travel with a > 0.5
  d$a[d$y > 5][1:30] <- NA
  fit <- single_forest(y ~ ., data = d, ntree = 30, seed = 1, importance = TRUE)
  p <- predict(fit, data.frame(a = c(NA, 0.1, 0.9), b = 0.5))
  expect_gt(p[1], 8)
  expect_lt(p[2], 2)
  # the walk of a stored tree, by hand: every missing value to the status's side
  walk <- function(tr, t, row) {
    k <- 1L
    while (tr$status[k, t] %in% c(-3L, -4L)) {
      v <- row[[tr$var[k, t]]]
      left <- if (is.na(v)) tr$status[k, t] == -4L else v <= tr$point[k, t]
      k <- if (left) tr$left[k, t] else tr$right[k, t]
    }
    tr$value[k, t]
  }
  rows <- data.frame(a = c(NA, 0.3, NA), b = c(0.2, NA, NA))
  # b had no missing value in training: the walk sends it right, with a warning
  expect_warning(every <- predict(fit, rows, predict.all = TRUE)$individual,
                 "column\\(s\\) 'b' hold missing values")
  for (i in seq_len(nrow(rows)))
    for (t in seq_len(fit$ntree))
      expect_identical(every[i, t], walk(with_grown_trees(fit)$forest, t, rows[i, ]))
  # missing values neither break nor drop the out-of-bag figures
  expect_false(anyNA(fit$predicted))
  expect_false(anyNA(fit$importance_oob))
})

test_that("na.action: grow through (default), omit, exclude and fail keep their meanings", {
  aq <- airquality
  grown <- single_forest(Ozone ~ ., data = aq, ntree = 10, seed = 1)
  # cases without a response are dropped, with a message; the others kept
  expect_message(single_forest(Ozone ~ ., data = aq, ntree = 5, seed = 1),
                 "37 case\\(s\\) without a response")
  expect_identical(length(grown$predicted), sum(!is.na(aq$Ozone)))
  expect_identical(as.integer(grown$na.action), which(is.na(aq$Ozone)))
  omitted <- single_forest(Ozone ~ ., data = aq, ntree = 10, seed = 1, na.action = na.omit)
  expect_identical(length(omitted$predicted), sum(stats::complete.cases(aq)))
  excluded <- single_forest(Ozone ~ ., data = aq, ntree = 10, seed = 1, na.action = na.exclude)
  expect_identical(length(excluded$predicted), nrow(aq))
  expect_error(single_forest(Ozone ~ ., data = aq, ntree = 5, na.action = na.fail),
               "missing")
  # the default method takes the same choices
  x <- aq[-1]; y <- aq$Ozone
  expect_message(g <- single_forest(x, y, ntree = 5, seed = 1), "without a response")
  expect_identical(g$forest, suppressMessages(single_forest(Ozone ~ ., data = aq,
                                                            ntree = 5, seed = 1))$forest)
  expect_error(single_forest(x, y, ntree = 5, na.action = na.fail), "missing")
  # joint: per data set
  j <- suppressMessages(joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq,
                                     by = "Month", ntree = 10, seed = 1))
  expect_identical(vapply(j$predicted, length, 1L),
                   c(`5` = 26L, `6` = 9L, `7` = 26L, `8` = 26L, `9` = 29L))
  expect_error(joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
                            ntree = 5, na.action = na.fail), "missing")
})

test_that("na.action given by name is the function of that name, as model.frame() takes it", {
  aq <- airquality
  drop_hot <- function(object, ...) {
    out <- object[object$Temp < 90, , drop = FALSE]
    attr(out, "na.action") <- structure(which(object$Temp >= 90), class = "omit")
    out
  }
  assign("qa_drop_hot", drop_hot, envir = globalenv())
  on.exit(rm("qa_drop_hot", envir = globalenv()))
  fits <- list(
    single = function(na) suppressMessages(single_forest(Ozone ~ ., data = aq, ntree = 5,
                                                         seed = 1, na.action = na)),
    joint = function(na) suppressMessages(joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq,
                                                       by = "Month", ntree = 5, seed = 1,
                                                       na.action = na)),
    default = function(na) suppressMessages(single_forest(aq[-1], aq$Ozone, ntree = 5, seed = 1,
                                                          na.action = na)))
  choices <- list(na.omit = na.omit, na.exclude = na.exclude, na.grow = na.grow,
                  qa_drop_hot = drop_hot)
  for (method in names(fits)) for (name in names(choices)) {
    # drop_hot keeps the cases without a response, which the default method refuses
    if (method == "default" && name == "qa_drop_hot") next
    by_name <- fits[[method]](name)
    by_function <- fits[[method]](choices[[name]])
    info <- paste(method, name)
    expect_identical(by_name$forest, by_function$forest, info = info)
    expect_identical(by_name$predicted, by_function$predicted, info = info)
    expect_identical(by_name$na.action, by_function$na.action, info = info)
  }
  expect_error(fits$single("na.fail"), "'Solar.R' has 7 missing")
  expect_error(fits$single("no_such_action"), "'na.action': no function 'no_such_action' found")
  expect_error(fits$single(3), "'na.action' must be a function such as na.grow")
})

test_that("a column missing in every case is reported; infinite values stay errors", {
  x <- data.frame(a = stats::runif(30), b = NA_real_)
  y <- x$a + stats::runif(30)
  expect_warning(single_forest(x, y, ntree = 5, seed = 1), "'b' are missing in every case")
  xs <- list(s1 = data.frame(a = stats::runif(20), b = stats::runif(20)),
             s2 = data.frame(a = stats::runif(20), b = NA_real_))
  ys <- list(s1 = stats::runif(20), s2 = stats::runif(20))
  expect_warning(joint_forest(xs, ys, ntree = 5, seed = 1), "'b' of data set 's2'")
  x$b <- c(Inf, stats::runif(29))
  expect_error(single_forest(x, y, ntree = 5), "'b' has 1 infinite value")
})

test_that("a factor with NA as a level (addNA) is a level, in fitting and in prediction", {
  set.seed(8)
  d <- data.frame(f = factor(sample(c("u", "v", NA), 60, TRUE), exclude = NULL),
                  z = stats::runif(60))
  na_level <- is.na(as.character(d$f))  # is.na() of such a factor is FALSE
  d$y <- ifelse(na_level, 5, 0) + d$z
  expect_true(anyNA(levels(d$f)))
  fit <- single_forest(y ~ ., data = d, ntree = 20, seed = 1)
  # the forest predicts the data it was grown on (it refused them before)
  p <- predict(fit, d)
  expect_length(p, 60)
  expect_gt(mean(p[na_level]) - mean(p[!na_level]), 3)
  # NA is not missing there: no split sends it by its status side
  expect_false(any(fit$forest$status == -4L))
})

test_that("class and regression forests send the missing cases as missing.side says, as the model does", {
  set.seed(12)
  n <- 60
  x <- data.frame(v1 = round(stats::rnorm(n), 1), v2 = stats::runif(n),
                  f = factor(sample(letters[1:4], n, TRUE)))
  classes <- factor(ifelse(x$v1 + x$v2 > 0.5, "hi", "lo"))
  numbers <- 2 * x$v1 + x$v2 + stats::rnorm(n)
  x$v1[sample(n, 15)] <- NA
  x$f[sample(n, 10)] <- NA
  ntree <- 3L
  # the response, missing.side, and the rule the model follows
  cases <- list(list(classes, NULL, "score"), list(classes, "larger", "larger"),
                list(numbers, NULL, "larger"), list(numbers, "score", "score"))
  for (cs in cases) {
    y <- cs[[1]]
    info <- paste(class(y)[1], format(cs[[2]]))
    fit <- with_grown_trees(single_forest(x, y, ntree = ntree, seed = 5, threads = 2L,
                                         nodesize = 2L, progress = FALSE,
                                         missing.side = cs[[2]]))
    expect_identical(fit$missing_side, cs[[3]], info = info)
    d <- Talvo:::prepare_single(x, y, missing = TRUE)
    streams <- Talvo:::tree_streams(5, ntree)
    m <- fit$forest$m
    old <- options(talvo.model.missing_side = cs[[3]])
    for (t in seq_len(ntree)) {
      ref <- from_lecuyer_state(streams[, t], model_single_forest(
        d$x, d$y, fit$sampsize, fit$nodesize, fit$node_capacity, 1L, fit$mtry,
        d$cat_count, d$var_weight, withReplacement = 1L,
        nClasses = if (is.factor(y)) 2L else 0L, missing = TRUE))
      expect_identical(fit$forest$status[, t], ref$nodeStatus[seq_len(m)], info = info)
      inner <- fit$forest$status[, t] %in% c(-3L, -4L)
      expect_identical(fit$forest$point[inner, t], ref$splitPoint[seq_len(m)][inner],
                       info = info)
      expect_identical(fit$forest$var[inner, t], ref$splitVar[seq_len(m)][inner], info = info)
    }
    options(old)
    expect_true(any(fit$forest$status == -4L), info = info)
  }
  expect_error(single_forest(x, numbers, ntree = 2L, progress = FALSE, missing.side = "left"),
               "'missing.side' must be \"larger\" or \"score\"")
  # importance_ci() grows its forests with the fit's rule
  fit <- single_forest(x, numbers, ntree = 4L, seed = 5, progress = FALSE,
                       missing.side = "score")
  expect_identical(Talvo:::fit_missing_side(fit), "score")
  fit$missing_side <- NULL  # as a fit grown before the choice existed
  expect_identical(Talvo:::fit_missing_side(fit), "score")
  # such a fit joins parts grown by its rule only
  part <- function(side) single_forest(x, numbers, ntree = 3L, seed = 6, progress = FALSE,
                                       missing.side = side)
  expect_error(c(fit, part("larger")), "differs from forest 1 in 'missing.side'")
  expect_identical(c(fit, part("score"))$ntree, 7L)
})

test_that("the kernel's pair sort grows the trees R's sort grows, missing values and ties included", {
  set.seed(21)
  n <- 400L
  fixtures <- list(
    continuous = function() stats::rnorm(n),
    # tie groups of mixed responses: the kernel gives way to R's sort
    few_values = function() as.double(sample(1:5, n, TRUE)),
    # ties whose responses agree: the kernel's order serves
    copies = function() rep(stats::rnorm(n / 4), 4))
  for (name in names(fixtures)) {
    x <- rbind(fixtures[[name]](), fixtures[[name]](), stats::runif(n))
    # the third variable complete: its order is carried down the trees
    x <- with_holes(x, c(0.1, 0.3, 0))
    # copies of a value share a response in the first variable's copies
    y <- if (name == "copies") rep(seq_len(n / 4) %% 7, 4) + 0.5
         else 2 * ifelse(is.na(x[1, ]), 1, x[1, ]) + stats::rnorm(n)
    args <- single_args(x, y, nTrees = 3L, nTry = 2L, terminalSize = 3L)
    scans <- expect_same_as_plain(function() grow_single_threaded(args)[single_fields],
                                  info = name)
    if (name == "continuous") expect_gt(scans[["carried"]], 0)
    jx <- array(rbind(x, x[c(2, 1, 3), ]), c(3L, 2L, n))
    ja <- joint_args(jx, rbind(y, rev(y)), 3L, 2L, nTrees = 2L, nTry = 2L, terminalSize = 3L)
    expect_same_as_plain(function() grow_joint_threaded(ja)[c("nodeStatus", "splitPoint",
                                                              "splitVar", "importance")],
                         info = paste("joint", name))
  }
})

test_that("variables with missing values carry lists of their observed cases: the trees R's sort grows", {
  set.seed(23)
  cases <- function(n) matrix(stats::runif(3 * n), n, 3)
  holes <- function(x, share) t(with_holes(t(x), share))
  # every variable has holes, so that only their lists are carried
  fixtures <- list(
    # missing cases beside tie groups of mixed responses (a sample small
    # enough to keep lists of such variables)
    ties = holes(matrix(as.double(sample(1:3, 3 * 45, TRUE)), 45), c(0.2, 0.5, 0.1)),
    # copies of values that share a response, a tenth missing in each
    copies = holes(cases(120)[rep(1:120, 3), ], rep(0.1, 3)),
    # the least and the greatest values missing, the others observed
    extremes = apply(cases(360), 2, function(v) ifelse(v < 0.1 | v > 0.9, NA, v)),
    # all cases but one missing, all but two equal ones, and most missing
    nearly_empty = local({
      x <- cases(200)
      x[-7, 1] <- NA
      x[-c(3, 9), 2] <- NA
      x[3, 2] <- x[9, 2]
      holes(x, c(0, 0, 0.9))
    }))
  for (name in names(fixtures)) {
    x <- fixtures[[name]]
    n <- nrow(x)
    colnames(x) <- c("a", "b", "c")
    y <- 4 * ifelse(is.na(x[, 3]), 0.2, x[, 3]) + 2 * ifelse(is.na(x[, 1]), 1, x[, 1]) +
      stats::rnorm(n)
    if (name == "copies") y <- rep(y[1:120], 3)
    half <- seq_len(n %/% 2)
    xs <- list(p = x[half, ], q = x[-half, ])
    ys <- list(p = y[half], q = y[-half])
    # the gains, summed per tree, show the order the responses were added in
    figures <- c("forest", "predicted", "importance_trees")
    for (rng in c("per-tree", "sequential")) {
      grow <- function() suppressWarnings(list(
        single = single_forest(x, y, ntree = 4L, seed = 5L, rng = rng, threads = 1L,
                               nodesize = 1L, progress = FALSE)[figures],
        joint = joint_forest(xs, ys, ntree = 4L, seed = 5L, rng = rng, threads = 1L,
                             nodesize = 1L, progress = FALSE)[figures]))
      info <- paste(name, rng)
      scans <- expect_same_as_plain(grow, info = info)
      expect_gt(scans[["carried"]], 0, label = info)
      if (name == "ties") expect_gt(scans[["fallback"]], 0, label = info)
    }
  }
})

# The split on missingness (observed cases on one side, missing on the
# other), switched on natively and in the model for expr; off by default.
with_missingness_split <- function(expr) {
  load_talvo_hooks()
  was <- .Call("Test_missingnessSplit", -1L, PACKAGE = "Talvo")
  .Call("Test_missingnessSplit", 1L, PACKAGE = "Talvo")
  old <- options(talvo.model.missingness_split = TRUE)
  on.exit({
    .Call("Test_missingnessSplit", as.integer(was), PACKAGE = "Talvo")
    options(old)
  })
  force(expr)
}

test_that("the split on missingness, where switched on, is one more cut, as in the model", {
  expect_false(.Call("Test_missingnessSplit", -1L, PACKAGE = "Talvo"))
  # missingness itself carries the signal: observed left (threshold +Inf)
  args <- single_args(matrix(c(1, 2, 3, 4, NA, NA), 1), c(0, 0, 0, 0, 10, 10),
                      nTrees = 1L, maxNodes = 3L, withReplacement = 0L)
  set.seed(1)
  plain <- grow_single_threaded(args)
  with_missingness_split({
    set.seed(1)
    apart <- grow_single_threaded(args)
  })
  expect_true(is.finite(plain$splitPoint[1]))
  expect_identical(apart$splitPoint[1], Inf)
  expect_identical(apart$nodeStatus[1], -3L)
  expect_identical(apart$nodeMean[2:3], c(0, 10))
  # forests against the model, numeric and categorical, single and joint
  set.seed(17)
  n <- 50L
  x <- with_holes(rbind(stats::runif(n), as.double(sample(1:3, n, TRUE)),
                        stats::runif(n)), c(0.2, 0.2, 0.4))
  y <- ifelse(is.na(x[1, ]), 3, 0) + stats::rnorm(n)
  for (cat in list(c(1L, 1L, 1L), c(1L, 3L, 1L))) {
    a <- single_args(x, y, nTrees = 2L, nTry = 2L, terminalSize = 2L, catCount = cat)
    with_missingness_split({
      set.seed(3)
      out <- grow_single_threaded(a)
      set.seed(3)
      ref <- model_single_forest(x, y, n, 2L, a$maxNodes, 2L, 2L, cat, a$varWeight,
                                 missing = TRUE)
    })
    expect_identical(out[single_fields], ref[single_fields], info = paste(cat, collapse = ""))
    expect_true(any(out$splitPoint[out$nodeStatus %in% c(-3L, -4L)] %in%
                      c(Inf, 2^3 - 1, 7)), info = paste(cat, collapse = ""))
  }
  jx <- array(rbind(x, x[c(3, 1, 2), ]), c(3L, 2L, n))
  ja <- joint_args(jx, rbind(y, rev(y)), 3L, 2L, nTrees = 2L, nTry = 2L, terminalSize = 2L)
  with_missingness_split({
    set.seed(4)
    out <- grow_joint_threaded(ja)
    set.seed(4)
    ref <- model_joint_forest(ja, missing = TRUE)
  })
  fields <- c("treeSize", "nodeStatus", "splitVar", "splitPoint", "importance")
  expect_identical(out[fields], ref[fields])
})

test_that("importance_ci(), importance_test() and partial_dependence() take a forest grown through missing values", {
  aq <- airquality
  fit <- suppressMessages(joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
                                       ntree = 30, seed = 1, importance = TRUE,
                                       progress = FALSE))
  ci <- suppressMessages(importance_ci(fit, aq, B = 5, seed = 2))
  expect_true(all(is.finite(as.data.frame(ci)$estimate)))
  tt <- suppressMessages(importance_test(fit, aq, S = 5, seed = 3))
  expect_true(all(is.finite(as.data.frame(tt)$p_value)))
  pd <- as.data.frame(partial_dependence(fit, "Solar.R", aq))
  expect_false(anyNA(pd$yhat))
  s <- suppressMessages(single_forest(Ozone ~ ., data = aq, ntree = 30, seed = 1,
                                      progress = FALSE))
  expect_false(anyNA(as.data.frame(partial_dependence(s, "Solar.R", aq))$yhat))
})

test_that("forests grown through missing values are the same for any threads, chunks and workers", {
  set.seed(31)
  holes <- function(n, share) {
    x <- data.frame(a = stats::runif(n), b = stats::rnorm(n),
                    f = factor(sample(letters[1:4], n, TRUE)), c = stats::runif(n))
    for (j in 1:3) x[[j]][stats::runif(n) < share] <- NA
    x
  }
  x <- holes(150, 0.15)
  y <- 3 * ifelse(is.na(x$a), 0.5, x$a) + stats::rnorm(150)
  xs <- list(p = holes(70, 0.1)[c("a", "b", "c")], q = holes(80, 0.3)[c("a", "b", "c")])
  ys <- lapply(xs, function(d) 2 * ifelse(is.na(d$b), 0, d$b) + stats::rnorm(nrow(d)))
  grow <- function(...) list(
    single = single_forest(x, y, ntree = 13L, seed = 3L, progress = FALSE, ...),
    joint = joint_forest(xs, ys, ntree = 13L, seed = 3L, progress = FALSE, ...))
  figures <- function(fits) lapply(fits, function(f)
    f[c("forest", "importance", "importance_trees", "predicted", "mse", "tree_size",
        "importance_oob")])
  fits <- grow(threads = 1L, chunk.size = 13L, importance = TRUE)
  ref <- figures(fits)
  expect_true(any(with_grown_trees(fits$single)$forest$status == -4L))
  runs <- list("threads 4" = list(threads = 4L),
               "chunks of 2" = list(threads = 3L, chunk.size = 2L))
  if (.Platform$OS.type == "unix" && !nzchar(Sys.getenv("TALVO_TSAN_LIB")))
    runs[["two workers"]] <- list(cores = 2L, threads = 2L, chunk.size = 3L)
  for (name in names(runs))
    expect_identical(figures(do.call(grow, c(runs[[name]], importance = TRUE))), ref,
                     info = name)
  # R's stream: the same for any threads
  seq1 <- single_forest(x, y, ntree = 5L, seed = 3L, rng = "sequential", threads = 1L,
                        progress = FALSE)
  seq3 <- single_forest(x, y, ntree = 5L, seed = 3L, rng = "sequential", threads = 3L,
                        progress = FALSE)
  expect_identical(seq1$forest, seq3$forest)
})

test_that("predict() warns once where new data miss a column that no training case missed", {
  set.seed(41)
  x <- data.frame(a = stats::runif(60), b = stats::runif(60), c = stats::runif(60))
  x$a[c(1:3, 31:33)] <- NA
  y <- 2 * x$b + stats::rnorm(60)
  xs <- list(p = x[1:30, ], q = x[31:60, ])
  xs$q$c[1] <- NA
  ys <- list(p = y[1:30], q = y[31:60])
  single <- single_forest(x, y, ntree = 5L, progress = FALSE)
  joint <- joint_forest(xs, ys, ntree = 5L, progress = FALSE)
  complete <- single_forest(x[-c(1:3, 31:33), ], y[-c(1:3, 31:33)], ntree = 5L,
                            progress = FALSE)
  holes <- function(d, cols) { for (v in cols) d[[v]][2:3] <- NA; d }
  cases <- list(
    # missing where training cases were: no warning
    list(single, holes(x, "a"), NULL),
    list(joint, lapply(xs, holes, "a"), NULL),
    list(joint, list(q = holes(xs$q, "c")), NULL),
    # never missing in training: named, each once
    list(single, holes(x, c("a", "b", "c")), "column\\(s\\) 'b', 'c' hold missing"),
    list(joint, lapply(xs, holes, "c"), "'c' of data set 'p' hold missing"),
    list(complete, holes(x, "a"), "column\\(s\\) 'a' hold missing"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    if (is.null(cs[[3]])) {
      expect_silent(predict(cs[[1]], cs[[2]]))
    } else {
      w <- character()
      p <- withCallingHandlers(predict(cs[[1]], cs[[2]]),
                               warning = function(cond) {
                                 w <<- c(w, conditionMessage(cond))
                                 invokeRestart("muffleWarning")
                               })
      expect_length(w, 1L)
      expect_match(w, cs[[3]], info = paste("case", i))
      # the prediction itself is the one without the warning's check
      expect_false(anyNA(unlist(p)), info = paste("case", i))
    }
  }
  # a forest grown without missing values refuses them, as before
  strict <- single_forest(x[-c(1:3, 31:33), ], y[-c(1:3, 31:33)], ntree = 5L,
                          progress = FALSE, na.action = na.fail)
  expect_error(predict(strict, holes(x, "b")), "missing")
})

test_that("missing values of integer and logical columns are missing, as in their doubles", {
  set.seed(43)
  n <- 80L
  x <- data.frame(i = sample(1:20, n, TRUE), l = stats::runif(n) < 0.5, r = stats::runif(n))
  x$i[1:8] <- NA
  x$l[9:14] <- NA
  y <- x$r + ifelse(is.na(x$i), 5, x$i / 10) + stats::rnorm(n)
  doubles <- x
  doubles[] <- lapply(x, as.double)
  figures <- function(f) f[c("forest", "predicted", "importance")]
  grow <- function(d) figures(single_forest(d, y, ntree = 6L, seed = 2L, progress = FALSE))
  ref <- grow(doubles)
  expect_identical(grow(x), ref)
  im <- matrix(c(x$i, x$l), n, dimnames = list(NULL, c("i", "l")))  # an integer matrix
  expect_identical(grow(im), grow(doubles[c("i", "l")]))
  half <- seq_len(n / 2)
  jgrow <- function(d) figures(joint_forest(list(a = d[half, ], b = d[-half, ]),
                                            list(a = y[half], b = y[-half]),
                                            ntree = 6L, seed = 2L, progress = FALSE))
  expect_identical(jgrow(x), jgrow(doubles))
  # they were grown through as missing values: no warning where new cases miss them
  fit <- single_forest(x, y, ntree = 6L, seed = 2L, progress = FALSE)
  expect_silent(predict(fit, x[1:14, ]))
})

test_that("the columns that held a missing value are found block by block", {
  # Laid-out predictors (variables by data sets by cases) with NA or NaN at
  # the first and last case, on either side of a block's end and nowhere in
  # some columns; read in blocks of a few cases, of one case and whole, the
  # figure of is.na() over all cells.
  direct <- function(x, nv, ns)
    rowSums(array(is.na(x), c(nv, ns, length(x) %/% (nv * ns))), dims = 2L) > 0
  nv <- 3L
  ns <- 2L
  n <- 11L
  cell <- function(v, s, case) v + nv * (s - 1L) + nv * ns * (case - 1L)
  places <- list(none = list(), first_case = list(c(1, 1, 1)), last_case = list(c(3, 2, 11)),
                 block_ends = list(c(2, 1, 4), c(2, 2, 5), c(1, 2, 9)),
                 nan = list(c(3, 1, 6)))
  for (name in names(places)) {
    x <- stats::rnorm(nv * ns * n)
    for (at in places[[name]]) x[cell(at[1], at[2], at[3])] <- if (name == "nan") NaN else NA
    for (cells in c(4 * nv * ns, 1, 1e6)) {
      expect_identical(Talvo:::missing_columns(x, nv, ns, cells = cells), direct(x, nv, ns),
                       info = paste(name, cells))
    }
    # a single data set's predictors, variables by cases
    one <- matrix(x, nv * ns)
    expect_identical(Talvo:::missing_columns(one, nv * ns, 1L, cells = 5), direct(one, nv * ns, 1L),
                     info = name)
  }
})

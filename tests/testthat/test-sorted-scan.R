# The split search against the plain path that sorts every candidate's
# values with R's sort, and against the split kernel without the lists that
# trees carry down: every method, every way in, bit for bit. The fixtures are
# chosen so that the lists and the kernel's own order are used where they
# can be (ties only from bootstrap copies, or tie groups that share a
# response) and the plain sort is redone where a tie group mixes responses;
# the counts show which.

# Predictor values: function(n) returning n values.
value_fixtures <- list(
  continuous = list(x = function(n) stats::rnorm(n), fallback = "never"),
  # Many tie groups of mixed responses at the root: no carried lists.
  integer_coded = list(x = function(n) as.double(sample(1:4, n, TRUE)),
                       fallback = "often", lists = "none"),
  rounded = list(x = function(n) round(stats::rnorm(n), 1), fallback = "often"),
  # Twenty distinct values (the benchmark's tie-heavy data): the call's order
  # keeps no variable and obtains no lists, and every tree reads that none
  # has one; with a NaN among the cases too, which no list could follow.
  twenty_values = list(x = function(n) round(stats::runif(n) * 19) / 19,
                       fallback = "often", lists = "none"),
  twenty_values_and_nan = list(
    x = function(n) { v <- round(stats::runif(n) * 19) / 19; v[sample.int(n, 3)] <- NaN; v },
    fallback = "often", lists = "none"),
  # Some columns tie-heavy, the others continuous: the call's order keeps
  # lists for some keys only, each at its own place among the kept.
  twenty_values_and_continuous = list(
    x = function(n) if (stats::runif(1) < 0.5) round(stats::runif(n) * 19) / 19
                    else stats::rnorm(n),
    fallback = "often", lists = "some"),
  # A few values drawn twice among continuous ones: the carried lists are
  # kept, and the nodes that hold both copies are scanned after R's sort.
  few_ties = list(x = function(n) { v <- stats::rnorm(n); v[1:4] <- v[5:8]; v[sample.int(n)] },
                  fallback = "often", lists = "some"),
  # The grouped method draws each case's value from one member column of the
  # group, so a constant member shares its value among cases of different
  # responses there.
  constant_and_continuous = list(
    x = function(n) if (stats::runif(1) < 0.5) rep(2.5, n) else stats::rnorm(n),
    fallback = "never", Begolm = "often"),
  signed_zeros = list(
    x = function(n) sample(c(-0, 0, -1, 1, 0.5), n, TRUE), fallback = "often"),
  extreme = list(
    x = function(n) sample(c(-Inf, Inf, -.Machine$double.xmax, .Machine$double.xmax,
                             -5e-324, 5e-324, stats::rnorm(20)), n, TRUE),
    fallback = "often"),
  # Values spread over many orders of magnitude crowd into the lowest
  # buckets of equal width: buckets are spread again, down to the depth
  # where the comparison sort takes over.
  skewed = list(x = function(n) exp(stats::rnorm(n, sd = 12)), fallback = "never"),
  # (Values without repeats in a column; the grouped method's draws of member
  # columns repeat some of them across cases.)
  powers_of_two = list(x = function(n) 2^-sample.int(1000, n), fallback = "never",
                       Begolm = "often"),
  # One far value puts every other one into the first bucket.
  outlier = list(x = function(n) c(stats::runif(n - 1), 1e300)[sample.int(n)],
                 fallback = "never"),
  # Distinct values one unit in the last place apart; subnormal values, whose
  # range is too narrow for buckets of a finite scale: the comparison sort.
  close_values = list(x = function(n) 1 + sample.int(n) * .Machine$double.eps,
                      fallback = "never", Begolm = "often"),
  subnormal = list(x = function(n) sample.int(4 * n, n) * 5e-324, fallback = "never",
                   Begolm = "often"))

fixture_values <- function(fx, nCols, n) {
  t(vapply(seq_len(nCols), function(j) fx$x(n), numeric(n)))
}

# lists: "all" fast scans read from carried lists, "some", "none", or "any".
expect_fallback <- function(scans, expected, info, lists) {
  expect_gt(scans[["fast"]], 0)
  if (expected == "never") expect_identical(scans[["fallback"]], 0, info = info)
  else expect_gt(scans[["fallback"]], 0, label = info)
  if (lists == "all") expect_identical(scans[["carried"]], scans[["fast"]], info = info)
  if (lists %in% c("all", "some")) expect_gt(scans[["carried"]], 0, label = info)
  if (lists == "none") expect_identical(scans[["carried"]], 0, info = info)
}

test_that("forests of every driver equal the plain path's, and the plain sort is redone only where ties mix responses", {
  # setSize 260 and 150 with sampleCap 260: the first data set's root is a
  # node at sampleCap; terminal size 1 grows down to nodes of two cases, so
  # the insertion sort, the bucket sort and both paths between them are used.
  nVars <- 4L
  nSets <- 2L
  n <- 260L
  sizes <- c(260L, 150L)
  nGroupCols <- 6L
  for (name in names(value_fixtures)) {
    fx <- value_fixtures[[name]]
    set.seed(11)
    x <- array(fixture_values(fx, nVars * nSets, n), c(nVars, nSets, n))
    members <- rbind(matrix(x[, 1, ], nVars), fixture_values(fx, nGroupCols, n))
    y <- matrix(stats::rnorm(nSets * n), nSets, n)
    joint <- joint_args(x, y, nVars, nSets, setSize = sizes, nTry = 2L,
                        nTrees = 2L, impFlags = c(1L, 0L))
    grouped <- joint_args(members, y, nVars, nSets, setSize = sizes, nTry = 2L,
                          nTrees = 2L, dims = c(n, nVars, nGroupCols))
    single <- single_args(matrix(x[, 1, ], nVars), y[1, ], nTry = 2L,
                          nTrees = 2L, impFlags = c(1L, 0L))
    runs <- list(
      Kovin = function() run_joint(joint, "Kovin"),
      Talvo = function() run_joint(joint, "Talvo",
                                   list(varWeight = c(0.4, 0.3, 0.2, 0.1))),
      Begolm = function() run_joint(grouped, "Begolm", list(
        groupSize = c(1L, 2L, 2L, 1L), groupStart = c(1L, 2L, 4L, 6L))),
      Dulmoc = function() run_single(single))
    for (method in names(runs)) {
      info <- paste(name, method)
      scans <- expect_same_as_plain(runs[[method]], seed = 3, info = info)
      expected <- if (is.null(fx[[method]])) fx$fallback else fx[[method]]
      # Without ties of mixed responses every fast scan comes from the
      # carried lists, except those of the grouped method's member columns.
      lists <- if (!is.null(fx$lists)) fx$lists else if (expected != "never") "any"
               else if (method == "Begolm") "some" else "all"
      expect_fallback(scans, expected, info, lists)
    }
  }
})

test_that("the by-value searches and growers equal the plain path's", {
  # Predictors on four values and responses on a few: ties that mix responses
  # and ties that share them, at the root (sampleCap) and in every node below.
  set.seed(5)
  nVars <- 3L
  nSets <- 2L
  n <- 120L
  sizes <- c(120L, 90L)
  x <- array(as.double(sample(-1:2, nVars * nSets * n, TRUE)), c(nVars, nSets, n))
  y <- matrix(as.double(sample(0:3, nSets * n, TRUE)), nSets, n)
  members <- rbind(matrix(x[, 1, ], nVars), matrix(as.double(sample(1:3, 4 * n, TRUE)), 4))
  grouped <- list(groupSize = c(1L, 2L, 1L), groupStart = c(1L, 2L, 4L), nGroupCols = 4L)
  plainRoot <- root_fixture(x, y, nVars, nSets, sizes)
  groupRoot <- root_fixture(members, y, nVars, nSets, sizes)
  runs <- list(
    Kovin_search = function() native_search(0, plainRoot, nTry = 2L),
    Talvo_search = function() native_search(1, plainRoot, nTry = 2L,
                                             varWeight = c(0.5, 0.3, 0.2)),
    Begolm_search = function() do.call(native_search,
                                       c(list(2, groupRoot, nTry = 2L), grouped)),
    Dulmoc_search = function() native_single_search(matrix(x[, 1, ], nVars), y[1, ],
                                                   nTry = 2L, rep(1 / 3, 3)),
    Kovin_tree = function() native_tree(0, x, y, nVars, nSets, sizes, n, 2L * n + 1L,
                                        1L, 2L),
    Talvo_tree = function() native_tree(1, x, y, nVars, nSets, sizes, n, 2L * n + 1L,
                                        1L, 2L, varWeight = c(0.5, 0.3, 0.2)),
    Begolm_tree = function() do.call(native_tree, c(list(2, members, y, nVars, nSets,
                                                         sizes, n, 2L * n + 1L, 1L, 2L),
                                                    grouped)),
    Dulmoc_tree = function() single_tree(matrix(x[, 1, ], nVars), y[1, ], nTry = 2L))
  for (name in names(runs)) {
    scans <- expect_same_as_plain(runs[[name]], seed = 9, info = name)
    expect_gt(scans[["fallback"]], 0, label = name)
  }
})

test_that("the by-value growers carry their lists as the plain path sorts", {
  # Continuous predictors, a constant column and bootstrap copies (cases
  # repeated in the sample, with their responses): every grower keeps lists
  # and never needs R's sort. Three values shared by other cases add ties of
  # mixed responses: the lists are kept, and the nodes holding such a tie
  # are scanned after R's sort.
  set.seed(12)
  nVars <- 3L
  nSets <- 2L
  n <- 140L
  sizes <- c(140L, 100L)
  copies <- c(seq_len(100L), sample.int(100L, 40L))
  x <- array(stats::rnorm(nVars * nSets * n), c(nVars, nSets, n))[, , copies]
  x[3, 2, ] <- 1.5
  members <- rbind(matrix(x[, 1, ], nVars), matrix(stats::rnorm(4 * n), 4))
  y <- matrix(stats::rnorm(nSets * n), nSets, n)[, copies]
  for (ys in c("continuous", "a few ties")) {
    if (ys == "a few ties") {
      x[1, 1, 1:3] <- x[1, 1, 4:6]
      members[1, ] <- x[1, 1, ]
    }
    runs <- list(
      Kovin_tree = function() native_tree(0, x, y, nVars, nSets, sizes, n, 2L * n + 1L,
                                          1L, 2L),
      Talvo_tree = function() native_tree(1, x, y, nVars, nSets, sizes, n, 2L * n + 1L,
                                          1L, 2L, varWeight = c(0.5, 0.3, 0.2)),
      Begolm_tree = function() native_tree(2, members, y, nVars, nSets, sizes, n,
                                           2L * n + 1L, 1L, 2L, groupSize = c(1L, 2L, 1L),
                                           groupStart = c(1L, 2L, 4L), nGroupCols = 4L),
      Dulmoc_tree = function() single_tree(matrix(x[, 1, ], nVars), y[1, ], nTry = 2L))
    for (name in names(runs)) {
      info <- paste(name, ys)
      scans <- expect_same_as_plain(runs[[name]], seed = 4, info = info)
      expect_gt(scans[["carried"]], 0, label = info)
      if (ys == "continuous") expect_identical(scans[["fallback"]], 0, info = info)
      else expect_gt(scans[["fallback"]], 0, label = info)
    }
  }
})

test_that("a search over NaN values finds the plain path's cut", {
  # NaN compares false with everything: only R's sort knows where it goes, so
  # such nodes are always scanned after R's sort.
  set.seed(4)
  n <- 80L
  xs <- matrix(ifelse(stats::runif(3 * n) < 0.1, NaN, stats::rnorm(3 * n)), 3)
  y <- stats::rnorm(n)
  run <- function() native_single_search(xs, y, 3L, rep(1 / 3, 3))[
    c("splitVar", "bestGain", "splitPoint", "noSplit")]
  scans <- expect_same_as_plain(run)
  expect_identical(scans[["fallback"]], 3)
})

test_that("signed zeros are equal values, and ties in the last group need no R's sort", {
  # Only zeros of both signs: no cut, as under R's sort. Zeros of both signs
  # beside other values, responses a function of the value: one tie group of
  # zeros, scanned from the kernel's own order. Mixed responses only among
  # the largest values: no cut depends on their order.
  zeros <- c(-0, 0, 0, -0, -0, 0)
  cases <- list(
    only_zeros = list(x = zeros, y = c(1, 4, 2, 8, 5, 7)),
    zeros_and_others = list(x = c(zeros, 1, -1, 2, 1)),
    mixed_last_group = list(x = c(5, 1, 5, 2, 3, 5, 4), y = c(7, 1, 9, 2, 2, 8, 3)))
  cases$zeros_and_others$y <- abs(cases$zeros_and_others$x) * 3 +
    (cases$zeros_and_others$x > 1)
  for (name in names(cases)) {
    cs <- cases[[name]]
    xs <- rbind(cs$x, if (name == "mixed_last_group") cs$x else -cs$x)
    scans <- expect_same_as_plain(function() native_single_search(xs, cs$y, 2L, c(0.5, 0.5)),
                                  info = name)
    expect_identical(scans[["fallback"]], 0, info = name)
    expect_same_as_plain(function() single_tree(xs, cs$y, nTry = 2L), info = name)
  }
  r <- native_single_search(rbind(zeros, zeros), cases$only_zeros$y, 2L, c(0.5, 0.5))
  expect_true(r$noSplit)
})

test_that("the interface grows the same forests on the kernel, sequential and threaded", {
  # Rounded values: ties of mixed responses, no carried lists at the root of
  # most variables. Continuous values: the carried lists, in trees grown one
  # after another and side by side on per-tree streams; the kernel alone
  # where the nodes of one tree are searched by several workers (rng =
  # "sequential").
  jd <- interface_joint_data(nVars = 4, sizes = c(a = 300, b = 220, c = 260))
  # Mixed: the first two variables of every data set on a few values, the
  # others continuous, so that the call's order keeps lists for some keys.
  halves <- function(d) { d[1:2] <- lapply(d[1:2], function(v) round(v * 2) / 2); d }
  kinds <- list(rounded = lapply(jd$x, function(d) as.data.frame(lapply(d, round, 1))),
                continuous = jd$x, mixed = lapply(jd$x, halves))
  for (kind in names(kinds)) {
    xs <- kinds[[kind]]
    last <- xs$c
    members <- data.frame(m1 = last$v1, m2 = round(last$v2 * 2), m3 = last$v3,
                          m4 = last$v4, m5 = round(stats::rnorm(nrow(last)), 1))
    grouped_x <- xs
    grouped_x$c <- members
    groups <- list(v1 = c("m1", "m2"), v2 = "m2", v3 = c("m3", "m5"), v4 = "m4")
    fits <- list(
      joint = function(threads, rng) joint_forest(xs, jd$y, ntree = 4, seed = 2,
                                                  threads = threads, rng = rng,
                                                  importance = TRUE),
      weighted = function(threads, rng) joint_forest(xs, jd$y, ntree = 4, seed = 2,
                                                     var.weight = c(0.4, 0.3, 0.2, 0.1),
                                                     threads = threads, rng = rng),
      grouped = function(threads, rng) joint_forest(grouped_x, jd$y, groups = groups,
                                                    ntree = 4, seed = 2,
                                                    threads = threads, rng = rng),
      single = function(threads, rng) single_forest(xs$a, jd$y$a, ntree = 4, seed = 2,
                                                    threads = threads, rng = rng,
                                                    importance = TRUE))
    settings <- list(c(1, "per-tree"), c(3, "per-tree"), c(3, "sequential"))
    for (name in names(fits)) {
      for (setting in settings) {
        threads <- as.integer(setting[1])
        info <- paste(kind, name, threads, "threads", setting[2])
        run <- function() {
          f <- fits[[name]](threads, setting[2])
          f[c("forest", "importance", "mse")]
        }
        scans <- expect_same_as_plain(run, info = info)
        # The within-tree threaded search keeps no lists.
        threaded_nodes <- threads > 1L && setting[2] == "sequential"
        if (kind != "continuous") expect_gt(scans[["fallback"]], 0, label = info)
        if (kind == "rounded") next
        if (threaded_nodes) expect_identical(scans[["carried"]], 0, info = info)
        else expect_gt(scans[["carried"]], 0, label = info)
      }
    }
  }
})

test_that("a tree whose sample holds a NaN keeps no carried lists", {
  # Such a tree is grown without lists, exactly as by the kernel alone and,
  # since a winner's partition sends a NaN right as the tree walk does (it
  # used to put such cases into neither child, leaving their slots to
  # whatever the search's buffer held), exactly as by the plain path. NaN
  # only in cases outside the sample changes nothing.
  set.seed(8)
  n <- 150L
  xs <- matrix(stats::rnorm(3 * n), 3)
  xs[2, sample.int(n, 12)] <- NaN
  y <- xs[1, ] + stats::rnorm(n)
  x3 <- array(rbind(xs, xs), c(3, 2, n))
  y2 <- rbind(y, rev(y))
  joint_tree <- function() native_tree(0, x3, y2, 3L, 2L, c(n, 100L), n,
                                       2L * n + 1L, 1L, 3L)
  runs <- list(Dulmoc_tree = function() single_tree(xs, y, nTry = 3L),
               Kovin_tree = joint_tree)
  for (name in names(runs)) {
    set.seed(2)
    carried <- with_scan_counts(runs[[name]]())
    expect_identical(attr(carried, "scans")[["carried"]], 0, info = name)
    attr(carried, "scans") <- NULL
    set.seed(2)
    expect_identical(carried, with_scan_mode("kernel", runs[[name]]()), info = name)
    expect_same_as_plain(runs[[name]], seed = 2, info = name)
  }
  # The second data set's sample is its first 100 cases.
  x3[2, , ] <- stats::rnorm(2 * n)
  x3[2, 2, 101:n] <- NaN
  scans <- expect_same_as_plain(joint_tree, seed = 2)
  expect_gt(scans[["carried"]], 0)
})

test_that("a tie of mixed responses is seen across the list scan's runs of cases", {
  # The list scan walks a node in runs of 64 cases. The root's list here holds
  # one pair of equal values of different responses at the given 0-based
  # places in ascending order: on either side of the end of the first run,
  # just inside it, or as the last group (after which no cut follows, so no
  # R's sort is needed). The pair's responses differ so much in size that the
  # order in which they enter the running sums changes their rounding, and
  # the cases are shuffled with several seeds, so that R's sort puts the
  # pair in the other order than the list in some of them.
  cases <- list(across_runs = list(at = 63, n = 200L),
                before_end = list(at = 62, n = 200L),
                second_run = list(at = 64, n = 200L),
                last_group = list(at = 63, n = 65L))
  for (name in names(cases)) {
    cs <- cases[[name]]
    counts <- 0
    for (seed in 1:16) {
      set.seed(seed)
      values <- seq_len(cs$n - 1L)
      values <- sort(c(values, values[cs$at + 1]))
      y <- stats::rnorm(cs$n)
      y[cs$at + 1:2] <- c(1e15, 0.3)
      order <- sample.int(cs$n)
      xs <- rbind(values[order], stats::rnorm(cs$n))
      run <- function() single_tree(xs, y[order], nTry = 1L)
      counts <- counts + expect_same_as_plain(run, seed = 3, info = paste(name, seed))
    }
    expect_gt(counts[["carried"]], 0, label = name)
    if (name == "last_group") expect_identical(counts[["fallback"]], 0, info = name)
    else expect_gt(counts[["fallback"]], 0, label = name)
  }
})

test_that("a tie of mixed responses needs R's sort only where its order changes the running sums", {
  # One node of one variable: cases before a group of equal values, the
  # group, and cases after it, whose responses jump so that the best cut
  # lies after the group (so the group's sums reach the best gain). The
  # group's order decides nothing where the sums in front of it are large
  # beside its responses (each is rounded to the sums' last place alone), or
  # where every order is tried; it decides the sums where responses of very
  # different sizes meet, and where a response lies exactly halfway between
  # two doubles of the sum (the rounding to even then follows the order).
  # The cases are shuffled with several seeds, so that R's sort leaves the
  # group in the kernel's order in some and in another in others; the lists
  # carried down a tree scan the same groups at the root and below.
  u <- 2^-42  # the last place of sums from 1024 to 2048
  noisy <- function(k, mean) mean + stats::rnorm(k) / 8
  cases <- list(
    large_sums_pair = list(before = function() noisy(60, 20), group = c(0.7, 1.3) + 1e-9,
                           after = function() c(noisy(60, 20), noisy(40, 40)),
                           fallback = "never"),
    # (few enough cases that the kernel's probe for dense ties is not asked)
    large_sums_group_of_eight = list(before = function() noisy(12, 100),
                                     group = function() noisy(8, 1),
                                     after = function() c(noisy(12, 100), noisy(12, 200)),
                                     fallback = "never"),
    first_pair = list(before = function() numeric(0), group = c(3.1, 0.2),
                      after = function() c(noisy(40, 2), noisy(40, 9)), fallback = "never"),
    uneven_first_triple = list(before = function() numeric(0), group = c(1e15, 0.3, -1e15),
                               after = function() c(noisy(40, 1), noisy(40, 10)),
                               fallback = "always"),
    # the sums 1536 and 384 + 2u in front of the group, inside their binades
    # (the right one's last place is u / 4), and a response of u / 2
    halfway = list(before = function() rep(16, 96), group = c(u / 2, u),
                   after = function() c(rep(16, 16), rep(2, 64)), fallback = "always"),
    small_right_sum = list(before = function() c(noisy(40, 1), noisy(40, 10)),
                           group = c(1e-3, 0.3, 7e-17), after = function() 0.1,
                           fallback = "always"))
  for (name in names(cases)) {
    cs <- cases[[name]]
    counts <- 0
    for (seed in 1:12) {
      set.seed(seed)
      before <- cs$before()
      group <- if (is.function(cs$group)) cs$group() else cs$group
      after <- cs$after()
      y <- c(before, group, after)
      values <- c(seq_along(before), rep(length(before) + 1, length(group)),
                  length(before) + 1 + seq_along(after))
      order <- sample.int(length(y))
      xs <- matrix(values[order], 1)
      info <- paste(name, seed)
      search <- function() native_single_search(xs, y[order], 1L, 1)
      scans <- expect_same_as_plain(search, seed = 1, info = info)
      if (cs$fallback == "always") expect_identical(scans[["fallback"]], 1, info = info)
      counts <- counts + scans
      expect_same_as_plain(function() single_tree(xs, y[order], nTry = 1L), info = info)
    }
    if (cs$fallback == "never") expect_identical(counts[["fallback"]], 0, info = name)
  }
})

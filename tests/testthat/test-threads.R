# The threaded engine behind the interface entry points must grow exactly the
# forest of the public single-threaded .C drivers: same trees, importance,
# tree sizes, in-bag flags and random number state afterwards, for every
# number of threads. The data are large enough that the engine really uses
# its workers (whole nodes in parallel and, near the root, candidates in
# parallel), and the tables include settings under which the node capacity
# runs out in the middle of a generation.

thread_counts <- 1:16

# Runs reference() and threaded(n) from the same seed and compares outputs
# and the random number state for every thread count.
expect_same_for_all_threads <- function(label, seed, reference, threaded) {
  set.seed(seed)
  want <- reference()
  want_seed <- .Random.seed
  for (n in thread_counts) {
    set.seed(seed)
    got <- threaded(n)
    got_seed <- .Random.seed
    differs <- names(want)[!mapply(identical, want, got)]
    expect(length(differs) == 0,
           sprintf("%s, %d threads: outputs differ: %s", label, n,
                   paste(differs, collapse = ", ")))
    expect(identical(got_seed, want_seed),
           sprintf("%s, %d threads: .Random.seed differs", label, n))
  }
}

# Joint data with signal on several variables, so that trees grow deep.
threads_joint_data <- function(nVars, nSets, nCases, seed) {
  set.seed(seed)
  x <- array(round(stats::rnorm(nVars * nSets * nCases), 2),
             c(nVars, nSets, nCases))
  y <- matrix(2 * x[1, , ] - x[2, , ] + stats::rnorm(nSets * nCases, sd = 0.5),
              nSets, nCases)
  list(x = x, y = y)
}

test_that("threaded joint forests equal the public drivers for 1 to 16 threads", {
  nCases <- 1500L
  cases <- list(
    list(label = "joint, full capacity", method = "Kovin", nVars = 6L,
         nSets = 2L, nTry = 3L, terminalSize = 5L, maxNodes = NULL,
         withReplacement = 1L, setFraction = c(1, 0.7)),
    list(label = "joint, winners without a cut in the second data set",
         method = "Kovin", nVars = 5L, nSets = 2L, nTry = 4L,
         terminalSize = 2L, maxNodes = NULL, withReplacement = 1L,
         setFraction = c(1, 1), constantInSet2 = 1:2),
    list(label = "joint, capacity runs out inside a generation",
         method = "Kovin", nVars = 5L, nSets = 3L, nTry = 2L,
         terminalSize = 1L, maxNodes = 53L, withReplacement = 0L,
         setFraction = c(1, 0.8, 0.5)),
    list(label = "weighted, nTry above nVars, a zero weight",
         method = "Talvo", nVars = 5L, nSets = 2L, nTry = 8L,
         terminalSize = 3L, maxNodes = 301L, withReplacement = 1L,
         setFraction = c(1, 1), varWeight = c(0.3, 0.25, 0, 0.25, 0.2)),
    list(label = "weighted, without replacement", method = "Talvo",
         nVars = 4L, nSets = 2L, nTry = 4L, terminalSize = 2L,
         maxNodes = NULL, withReplacement = 0L, setFraction = c(0.6, 1),
         varWeight = c(0.1, 0.2, 0.3, 0.4)),
    list(label = "grouped, member draws", method = "Begolm", nVars = 4L,
         nSets = 2L, nTry = 3L, terminalSize = 4L, maxNodes = NULL,
         withReplacement = 1L, setFraction = c(1, 0.9),
         groupSize = c(1L, 3L, 2L, 2L)),
    list(label = "grouped, one data set, capacity runs out",
         method = "Begolm", nVars = 3L, nSets = 1L, nTry = 3L,
         terminalSize = 1L, maxNodes = 120L, withReplacement = 0L,
         setFraction = 1, groupSize = c(2L, 1L, 3L)))
  for (i in seq_along(cases)) {
    cfg <- cases[[i]]
    setSize <- as.integer(round(nCases * cfg$setFraction))
    maxNodes <- if (is.null(cfg$maxNodes)) 2L * max(setSize) + 1L else cfg$maxNodes
    if (cfg$method == "Begolm") {
      groupStart <- as.integer(cumsum(c(1L, head(cfg$groupSize, -1))))
      nGroupCols <- sum(cfg$groupSize)
      rowWidth <- cfg$nVars * (cfg$nSets - 1L) + nGroupCols
      set.seed(100 + i)
      x <- matrix(round(stats::rnorm(rowWidth * nCases), 2), rowWidth, nCases)
      y <- matrix(stats::rnorm(cfg$nSets * nCases, sd = 0.5), cfg$nSets, nCases)
      last <- cfg$nVars * (cfg$nSets - 1L)
      y[cfg$nSets, ] <- y[cfg$nSets, ] + 2 * x[last + groupStart[2], ] +
        x[last + groupStart[2] + 1L, ]
      if (cfg$nSets > 1) y[1, ] <- y[1, ] + 2 * x[1, ]
      args <- joint_args(x, y, cfg$nVars, cfg$nSets, nCases = nCases,
                         setSize = setSize, terminalSize = cfg$terminalSize,
                         maxNodes = maxNodes, nTry = cfg$nTry,
                         withReplacement = cfg$withReplacement,
                         dims = c(nCases, cfg$nVars, nGroupCols))
      extra <- list(groupSize = cfg$groupSize, groupStart = groupStart)
    } else {
      d <- threads_joint_data(cfg$nVars, cfg$nSets, nCases, 100 + i)
      # The signal variables of the first data set offer no cut in the
      # second, whose split points then come from earlier candidates.
      if (!is.null(cfg$constantInSet2)) d$x[cfg$constantInSet2, 2, ] <- 1
      args <- joint_args(d$x, d$y, cfg$nVars, cfg$nSets, nCases = nCases,
                         setSize = setSize, terminalSize = cfg$terminalSize,
                         maxNodes = maxNodes, nTry = cfg$nTry,
                         withReplacement = cfg$withReplacement)
      extra <- if (cfg$method == "Talvo") list(varWeight = cfg$varWeight) else list()
    }
    expect_same_for_all_threads(
      cfg$label, 7000 + i,
      function() run_joint(args, cfg$method, extra)[names(args)],
      function(n) grow_joint_threaded(args, cfg$method, extra, n))
  }
})

test_that("threaded single-data-set forests equal the public driver for 1 to 16 threads", {
  nCases <- 2500L
  nVars <- 6L
  set.seed(31)
  x <- matrix(round(stats::rnorm(nVars * nCases), 2), nVars, nCases)
  x[3, ] <- sample(1:4, nCases, replace = TRUE)
  x[5, ] <- sample(1:7, nCases, replace = TRUE)
  y <- 1.5 * x[1, ] + c(0, 2, -1, 1)[x[3, ]] + c(1, 0, 0, 2, 0, -1, 1)[x[5, ]] +
    stats::rnorm(nCases, sd = 0.5)
  numeric_only <- rep(1L, nVars)
  with_categories <- c(1L, 1L, 4L, 1L, 7L, 1L)
  cases <- list(
    list(label = "numeric, full capacity", catCount = numeric_only, nTry = 3L,
         terminalSize = 5L, maxNodes = NULL, withReplacement = 1L,
         sampleSize = nCases, varWeight = rep(1 / nVars, nVars)),
    list(label = "categorical, capacity runs out inside a generation",
         catCount = with_categories, nTry = 4L, terminalSize = 1L,
         maxNodes = 45L, withReplacement = 1L, sampleSize = nCases,
         varWeight = c(0.1, 0.1, 0.3, 0.1, 0.3, 0.1)),
    list(label = "categorical, nTry above nVars, without replacement",
         catCount = with_categories, nTry = 9L, terminalSize = 2L,
         maxNodes = 400L, withReplacement = 0L, sampleSize = 2000L,
         varWeight = c(0.2, 0, 0.3, 0.2, 0.2, 0.1)))
  for (i in seq_along(cases)) {
    cfg <- cases[[i]]
    maxNodes <- if (is.null(cfg$maxNodes)) 2L * cfg$sampleSize + 1L else cfg$maxNodes
    args <- single_args(x, y, sampleSize = cfg$sampleSize,
                        terminalSize = cfg$terminalSize, maxNodes = maxNodes,
                        nTry = cfg$nTry, catCount = cfg$catCount,
                        withReplacement = cfg$withReplacement,
                        varWeight = cfg$varWeight)
    expect_same_for_all_threads(
      cfg$label, 8000 + i,
      function() run_single(args),
      function(n) grow_single_threaded(args, n))
  }
})

test_that("the interface's own outputs and tiny capacities do not depend on the thread count", {
  # Node values, bootstrap counts and raw sums are not outputs of the public
  # drivers; the one-thread interface call is the reference for them.
  nCases <- 1200L
  d <- threads_joint_data(4L, 2L, nCases, 55)
  grow <- function(args, threads, maxNodes) {
    counts <- integer(args$nTrees[1] * 2L * nCases)
    out <- .Call("Test_growJoint", c(unname(args),
                                     list(c(1L, 1L, 1L, 1L, as.integer(threads)),
                                          c(0.4, 0.3, 0.2, 0.1), 1L, 1L, counts,
                                          as.integer(args$setSize))),
                 PACKAGE = "Talvo")
    out
  }
  for (maxNodes in c(2L, 3L, 5L, 2L * nCases + 1L)) {
    args <- joint_args(d$x, d$y, 4L, 2L, nCases = nCases, terminalSize = 3L,
                       maxNodes = maxNodes, nTry = 3L, withReplacement = 1L,
                       fill = 0.5)
    expect_same_for_all_threads(
      sprintf("joint extras, maxNodes %d", maxNodes), 9100 + maxNodes,
      function() grow(args, 1L, maxNodes),
      function(n) grow(args, n, maxNodes))
  }
  set.seed(56)
  x <- matrix(round(stats::rnorm(5 * nCases), 2), 5, nCases)
  y <- x[1, ] - x[2, ] + stats::rnorm(nCases)
  for (maxNodes in c(1L, 2L, 3L)) {
    args <- single_args(x, y, maxNodes = maxNodes, nTry = 2L, fill = 0.5)
    expect_same_for_all_threads(
      sprintf("single, maxNodes %d", maxNodes), 9200 + maxNodes,
      function() run_single(args),
      function(n) grow_single_threaded(args, n))
  }
})

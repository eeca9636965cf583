# The R interface passes the vectors that a call's flags leave unused at
# length 1, since .C copies every argument in and out. A driver that touched
# such a vector would trip .C's over-run guard or change its results; with the
# same seed, the short call must grow exactly the forest of the full one.

shorten <- function(args, names, value) {
  for (n in names) args[[n]] <- if (is.integer(args[[n]])) as.integer(value) else value
  args
}

test_that("the single-data-set driver ignores unused vectors passed at length 1", {
  set.seed(3)
  x <- matrix(round(runif(6 * 80), 2), 6)
  y <- 3 * x[1, ] + rnorm(80, sd = 0.2)
  full <- single_args(x, y, terminalSize = 3L, nTrees = 4L, nTry = 2L,
                      keepFlags = c(0L, 1L), fill = 7)
  short <- shorten(full, c("caseImportance", "proximity", "testPrediction",
                           "testProximity"), 0)
  set.seed(11); a <- run_single(full)
  set.seed(11); b <- run_single(short)
  for (n in c("importance", "treeSize", "nodeStatus", "leftChild",
              "rightChild", "nodeMean", "splitVar", "splitPoint", "inBag",
              "casePrediction", "oobCount"))
    expect_identical(b[[n]], a[[n]], info = n)
  # With the flags off, the full-length vectors come back as passed.
  expect_true(all(a$proximity == 7) && all(a$caseImportance == 7))
})

test_that("the joint drivers ignore nodeValue, catCount and unused outputs at length 1", {
  d <- joint_data(nVars = 4, nSets = 2, nCases = 40, seed = 5)
  cases <- list(
    Kovin = list(x = d$x, dims = c(40L, 4L), extra = list()),
    Talvo = list(x = d$x, dims = c(40L, 4L),
                 extra = list(varWeight = c(0.4, 0.3, 0.2, 0.1))),
    Begolm = list(x = rbind(matrix(d$x, 8)[1:4, ], matrix(d$x, 8)[5:8, ],
                            matrix(d$x, 8)[5:8, ] + 0.01),
                  dims = c(40L, 4L, 8L),
                  extra = list(groupSize = rep(2L, 4),
                               groupStart = c(1L, 3L, 5L, 7L))))
  for (method in names(cases)) {
    k <- cases[[method]]
    full <- joint_args(k$x, d$y, 4L, 2L, setSize = c(40L, 30L),
                       terminalSize = 2L, nTrees = 3L, nTry = 2L,
                       keepFlags = c(1L, 0L), dims = k$dims, fill = 7)
    short <- shorten(full, c("catCount"), 1L)
    short <- shorten(short, c("nodeValue", "caseImportance", "proximity",
                              "testPrediction", "testProximity"), 0)
    set.seed(12); a <- run_joint(full, method, k$extra)
    set.seed(12); b <- run_joint(short, method, k$extra)
    for (n in c("importance", "treeSize", "nodeStatus", "leftChild",
                "rightChild", "splitVar", "splitPoint", "casePrediction",
                "oobCount"))
      expect_identical(b[[n]], a[[n]], info = paste(method, n))
    expect_true(all(a$nodeValue == 7), info = method)
  }
})

# The walks of stored trees take many rows side by side; a damaged tree must
# still report the fault that the walk of one row after another meets
# first, in row order, through every call that walks stored trees.

test_that("a damaged tree reports the first fault in row order, however the rows are walked", {
  # node 1 splits at 0.5; row 1 (0.9) goes right and meets a left link back
  # to node 1 at node 5, in its fourth step; row 2 (0.1) goes left and meets
  # variable 99 at node 2, in its second step. Walked side by side, row 2's
  # fault comes first; one row after another, row 1's.
  tr <- list(m = 5L,
             status = matrix(c(-3L, -3L, -3L, -3L, -3L), 5),
             value = matrix(c(0, 1, 2, 3, 4), 5),
             point = matrix(c(0.5, 0.5, 0.7, 0.95, 0.99), 5),
             left = matrix(c(2L, 3L, 4L, 5L, 1L), 5),
             right = matrix(c(3L, 3L, 4L, 5L, 5L), 5),
             var = matrix(c(1L, 99L, 1L, 1L, 1L), 5))
  rows <- list(both = c(0.9, 0.1), second_alone = 0.1)
  expect_fault <- function(x, what) {
    data <- list(x = x, n_cases = length(x), n_vars = 1L, n_sets = 1L, cat_count = 1L)
    req <- list(family = "single", trees = tr, data = data, settings = list(threads = 1L))
    expect_error(.Call("Iface_predictTrees", req, PACKAGE = "Talvo"),
                 paste0("tree 1 is damaged: '", what, "'"))
    req$data$y <- rep(1, length(x))
    req$data$inbag <- integer(length(x))
    req$outputs <- list(increase = double(1), used = integer(1))
    expect_error(.Call("Iface_oobImportance", req, PACKAGE = "Talvo"),
                 paste0("tree 1 is damaged: '", what, "'"))
  }
  expect_fault(rows$both, "leftChild")
  expect_fault(rows$second_alone, "splitVar")
  # the sums of predict() refuse the tree too
  d <- list(kind = "single", n_vars = 1L, n_sets = 1L, cat_count = 1L, class_levels = NULL)
  expect_error(Talvo:::prediction_sums(d, tr, rows$both, 2L), "tree 1 could not be walked")
})

test_that("the class calls name the first damaged tree of all, on any number of threads", {
  # tree 1 is sound (node 1 splits at 0.5 into two leaves); trees 2 and 3 are
  # the damaged tree above, so whichever thread walks which tree, tree 2 is
  # the one to report.
  sound <- list(status = c(-3L, -1L, -1L, 0L, 0L), point = c(0.5, 0, 0, 0, 0),
                left = c(2L, 0L, 0L, 0L, 0L), right = c(3L, 0L, 0L, 0L, 0L),
                var = c(1L, 0L, 0L, 0L, 0L))
  bad <- list(status = rep(-3L, 5), point = c(0.5, 0.5, 0.7, 0.95, 0.99),
              left = c(2L, 3L, 4L, 5L, 1L), right = c(3L, 3L, 4L, 5L, 5L),
              var = c(1L, 99L, 1L, 1L, 1L))
  tr <- c(list(m = 5L), Map(function(a, b) cbind(a, b, b), sound, bad))
  tr$value <- matrix(0, 5, 3)
  tr$class_count <- array(1L, c(2, 5, 3))
  d <- list(kind = "single", n_vars = 1L, n_sets = 1L, cat_count = 1L,
            class_levels = c("a", "b"))
  x <- c(0.9, 0.1)
  calls <- list(
    leaf_counts = function(req) {
      req$classCode <- c(0L, 1L)
      req$inBag <- rep(1L, 2 * 3)
      .Call("Iface_classLeafCounts", req, PACKAGE = "Talvo")
    },
    shares = function(req) Talvo:::class_shares(req),
    permutation = function(req) {
      req$classCode <- c(0L, 1L)
      req$inBag <- integer(2 * 3)
      req$streams <- rep(c(10407L, 1806547166L, -983674937L, 643431772L,
                           1063969674L, 1213115440L, 1474661045L), 3)
      .Call("Iface_classPermutation", req, PACKAGE = "Talvo")
    })
  for (threads in c(1L, 3L)) {
    req <- Talvo:::forest_request(d, tr, x, length(x), threads)
    for (what in names(calls))
      expect_error(calls[[what]](req), "tree 2 could not be walked",
                   info = paste(what, threads, "threads"))
  }
})

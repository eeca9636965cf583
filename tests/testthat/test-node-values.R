# Node values that the R interface's joint entry point stores with each tree.

test_that("a leaf without cases of a data set has node value 0 in every tree", {
  # A node that finds no split is a leaf in every data set, also where it has
  # no cases. Its value there belongs to no case and must be the mean of an
  # empty run, 0, not a value left in the working tables by an earlier tree.
  load_talvo_hooks()
  set.seed(2)
  nCases <- 12
  x <- array(sample.int(4, 2 * 2 * nCases, TRUE), c(2, 2, nCases))
  y <- matrix(sample(c(0, 1, 4), 2 * nCases, TRUE), 2, nCases)
  maxNodes <- 25L
  args <- joint_args(x, y, nVars = 2, nSets = 2, terminalSize = 1L,
                     maxNodes = maxNodes, nTrees = 2L, nTry = 2L)
  set.seed(1)
  out <- .Call("Test_growJoint", c(unname(args),
                                   list(c(0L, 1L, 0L, 0L, 1L), 1, 1L, 1L, 0L, args$setSize)),
               PACKAGE = "Talvo")
  names(out)[seq_along(args)] <- names(args)
  empty <- numeric(0)
  for (t in 1:2) {
    o <- (t - 1L) * 2L * maxNodes
    status <- matrix(out$nodeStatus[o + seq_len(2 * maxNodes)], maxNodes)
    value <- matrix(out$nodeValue[o + seq_len(2 * maxNodes)], maxNodes)
    left <- out$leftChild[o + seq_len(maxNodes)]
    for (k in which(status[, 1] == -3L | status[, 2] == -3L))
      for (child in c(left[k], left[k] + 1L))
        for (s in 1:2)
          if (status[child, s] == -1L && status[k, s] != -3L)
            empty <- c(empty, value[child, s])
  }
  expect_gt(length(empty), 0)
  expect_identical(empty, rep(0, length(empty)))
})

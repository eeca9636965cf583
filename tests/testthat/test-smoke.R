test_that("the joint driver grows a forest and reports its trees", {
  d <- joint_data()
  out <- run_joint(joint_args(d$x, d$y, d$nVars, d$nSets, nTry = 2L))
  expect_true(all(out$treeSize >= 1))
  expect_true(all(out$importance >= 0))
  # The response follows the first variable alone, in every data set.
  imp <- matrix(out$importance, d$nVars)
  expect_identical(apply(imp, 2, which.max), rep(1L, d$nSets))
  expect_true(all(imp[1, ] > 2 * imp[-1, ]))
})

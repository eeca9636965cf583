test_that("the joint driver grows a forest and reports its trees", {
  d <- joint_data()
  out <- run_joint(joint_args(d$x, d$y, d$nVars, d$nSets, nTry = 2L))
  expect_true(all(out$treeSize >= 1))
  expect_true(all(out$importance >= 0))
  expect_gt(which.max(matrix(out$importance, d$nVars)[, 1]), 0)
})

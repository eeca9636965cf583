# Parallel growth: the forest depends only on the seed and the number of
# workers, whether the workers are forked or form a socket cluster.

test_that("two workers grow the same forest for the same seed", {
  skip_on_os("windows")
  jd <- interface_joint_data()
  a <- joint_forest(jd$x, jd$y, ntree = 9, cores = 2, seed = 42, importance = TRUE)
  b <- joint_forest(jd$x, jd$y, ntree = 9, cores = 2, seed = 42, importance = TRUE)
  expect_identical(a$forest, b$forest)
  expect_identical(a$importance, b$importance)
  expect_identical(a$importance_oob, b$importance_oob)
  expect_identical(a$ntree, 9L)
  expect_identical(length(a$tree_size), 9L)
  c2 <- joint_forest(jd$x, jd$y, ntree = 9, cores = 2, seed = 43)
  expect_false(identical(a$importance, c2$importance))

  # the same two streams on a socket cluster
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  d <- joint_forest(jd$x, jd$y, ntree = 9, cluster = cl, seed = 42, importance = TRUE)
  expect_identical(d$forest, a$forest)
  expect_identical(d$importance, a$importance)
  expect_identical(d$mse, a$mse)

  s <- single_forest(jd$x$a, jd$y$a, ntree = 6, cores = 2, seed = 5)
  t <- single_forest(jd$x$a, jd$y$a, ntree = 6, cluster = cl, seed = 5)
  expect_identical(t$forest, s$forest)
  expect_identical(t$importance, s$importance)
})

test_that("the caller's random number kind survives parallel growth", {
  skip_on_os("windows")
  jd <- interface_joint_data()
  kind <- RNGkind()
  set.seed(1)
  joint_forest(jd$x, jd$y, ntree = 2, cores = 2, seed = 3)
  expect_identical(RNGkind(), kind)
})

test_that("socket workers load Talvo from the library it was loaded from", {
  # The session's and the workers' library paths both lack Talvo's library,
  # as after library(Talvo, lib.loc = ...).
  lib <- Talvo:::talvo_library()
  old_paths <- .libPaths()
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  on.exit({
    .libPaths(old_paths)
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
  })
  .libPaths(setdiff(old_paths, lib))
  Sys.setenv(R_LIBS = "")
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  found <- parallel::clusterCall(cl, function() nzchar(system.file(package = "Talvo")))
  skip_if(any(unlist(found)), "a library on the workers' default path holds Talvo")
  jd <- interface_joint_data()
  fit <- joint_forest(jd$x, jd$y, ntree = 6, cluster = cl, seed = 42)
  .libPaths(old_paths)
  skip_on_os("windows")
  expect_identical(fit$forest, joint_forest(jd$x, jd$y, ntree = 6, cores = 2, seed = 42)$forest)
})

# Beyond one process: the workers of a future plan (local R sessions, a
# socket cluster of named hosts, a batch scheduler's jobs), a parallel
# socket cluster, and forests grown in parts and joined with c(). Every
# figure must be the one of a single thread.

# The four methods on one small fixture, with everything a fit can keep.
method_fixture <- function() {
  jd <- interface_joint_data(sizes = c(a = 60, b = 45, c = 52))
  grouped_x <- jd$x
  grouped_x$c <- data.frame(m1 = jd$x$c$v1, m2 = jd$x$c$v2, m3 = jd$x$c$v2 + 1,
                            m4 = jd$x$c$v3, m5 = jd$x$c$v4, m6 = jd$x$c$v5)
  set.seed(4)
  df <- data.frame(a = rnorm(80), f = factor(sample(letters[1:4], 80, TRUE)),
                   b = round(rnorm(80), 1))
  list(
    joint = list(f = joint_forest, x = jd$x, y = jd$y),
    weighted = list(f = joint_forest, x = jd$x, y = jd$y, var.weight = c(1, 3, 1, 0.5, 2)),
    grouped = list(f = joint_forest, x = grouped_x, y = jd$y,
                   groups = list(v1 = "m1", v2 = c("m2", "m3"), v3 = "m4", v4 = "m5", v5 = "m6")),
    single = list(f = single_forest, x = df, y = df$a + as.integer(df$f) + rnorm(80)),
    clustered = list(f = joint_forest, x = jd$x, y = jd$y,
                     clusters = lapply(jd$y, function(y) rep(seq_len(length(y) %/% 3 + 1),
                                                             each = 3)[seq_along(y)])),
    missing = list(f = joint_forest, x = lapply(jd$x, function(x) { x$v2[c(3, 9, 20)] <- NA; x }),
                   y = jd$y),
    class_single = list(f = single_forest, x = df, y = df$f, settings = list(importance = FALSE)),
    class_joint = list(f = joint_forest, x = jd$x,
                       y = lapply(jd$y, function(v) factor(v > 0, labels = c("low", "high"))),
                       settings = list(importance = FALSE)))
}

grow_method <- function(m, ...) {
  args <- m[setdiff(names(m), c("f", "settings"))]
  settings <- list(mtry = 2, nodesize = 3, seed = 11, importance = TRUE, keep.inbag = TRUE,
                   progress = FALSE)
  if (!is.null(m$settings)) settings <- utils::modifyList(settings, m$settings)
  do.call(m$f, c(args, utils::modifyList(settings, list(...))))
}

# Every figure of two forests, apart from how they were grown.
expect_same_forest <- function(a, b, label) {
  for (f in c("call", "threads", "cores")) a[[f]] <- b[[f]] <- NULL
  expect_identical(a, b, label = label)
}

test_that("future = TRUE on real engines grows the forest of one thread, for every method", {
  skip_if_not_installed("future")
  fixture <- method_fixture()
  ref <- lapply(fixture, grow_method, ntree = 14, threads = 1)
  engines <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() future::plan(future::cluster, workers = rep("localhost", 2)))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  for (engine in names(engines)) {
    engines[[engine]]()
    for (kind in names(fixture)) {
      got <- grow_method(fixture[[kind]], ntree = 14, future = TRUE)
      expect_same_forest(got, ref[[kind]], paste(engine, kind))
    }
    # more workers than blocks, and a chunk size given
    got <- grow_method(fixture$joint, ntree = 1, future = TRUE)
    expect_same_forest(got, grow_method(fixture$joint, ntree = 1, threads = 1),
                       paste(engine, "one tree"))
    got <- grow_method(fixture$single, ntree = 14, future = TRUE, chunk.size = 3)
    expect_same_forest(got, ref$single, paste(engine, "chunk.size 3"))
  }
  # the socket cluster of the parallel package, as 'cluster' and as a plan
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  for (kind in names(fixture)) {
    expect_same_forest(grow_method(fixture[[kind]], ntree = 14, cluster = cl), ref[[kind]],
                       paste("parallel cluster", kind))
    expect_same_forest(grow_method(fixture[[kind]], ntree = 14, future = TRUE), ref[[kind]],
                       paste("plan of a parallel cluster", kind))
  }
})

test_that("importance_ci() and importance_test() on a future plan give the figures of one thread", {
  skip_if_not_installed("future")
  fixture <- method_fixture()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (kind in c("joint", "single", "clustered")) {
    m <- fixture[[kind]]
    fit <- grow_method(m, ntree = 8, threads = 1)
    data <- list(x = m$x, y = m$y)
    ci1 <- importance_ci(fit, data, B = 5, seed = 2, threads = 1)
    expect_identical(importance_ci(fit, data, B = 5, seed = 2, future = TRUE), ci1,
                     label = paste(kind, "importance_ci"))
    expect_identical(importance_ci(fit, data, B = 5, seed = 2, type = "purity", future = TRUE),
                     importance_ci(fit, data, B = 5, seed = 2, type = "purity", threads = 1),
                     label = paste(kind, "importance_ci purity"))
    expect_identical(importance_test(fit, data, S = 4, seed = 3, future = TRUE),
                     importance_test(fit, data, S = 4, seed = 3, threads = 1),
                     label = paste(kind, "importance_test"))
  }
  # a forest of one stream regrows on the workers as here
  seq_fit <- grow_method(fixture$joint, ntree = 6, rng = "sequential", threads = 1)
  data <- list(x = fixture$joint$x, y = fixture$joint$y)
  expect_identical(importance_ci(seq_fit, data, B = 3, seed = 4, future = TRUE),
                   importance_ci(seq_fit, data, B = 3, seed = 4, threads = 1))
})

test_that("a batch scheduler's plan (future.batchtools, run locally) grows the forest of one thread", {
  skip_if_not_installed("future.batchtools")
  fixture <- method_fixture()
  dir <- tempfile("batchtools")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # the jobs run where a Slurm template would send them, here in fresh R
  # processes on this machine
  old_path <- options(future.cache.path = dir)
  on.exit(options(old_path), add = TRUE)
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  fit <- grow_method(fixture$grouped, ntree = 6, future = TRUE)
  expect_same_forest(fit, grow_method(fixture$grouped, ntree = 6, threads = 1), "batchtools")
})

test_that("future = TRUE reports progress as blocks come back, and says what went wrong", {
  skip_if_not_installed("future")
  fixture <- method_fixture()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  msgs <- character(0)
  fit <- withCallingHandlers(
    grow_method(fixture$joint, ntree = 20, future = TRUE, chunk.size = 2, progress = 0),
    message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })
  shares <- as.integer(sub(".*Progress: ([0-9]+)%.*", "\\1", grep("Progress", msgs, value = TRUE)))
  expect_gte(length(shares), 5L)
  expect_false(is.unsorted(shares))
  # a worker whose work fails stops the call with what the worker reported
  expect_error(Talvo:::run_futures("no_such_runner", list(1L, 2L), list()),
               "a worker of the future plan failed \\(share 1 of 2\\).*no_such_runner")
  # arguments that contradict the plan
  m <- fixture$joint
  bad <- list(
    list(list(future = NA), "'future' must be TRUE or FALSE"),
    list(list(future = TRUE, cores = 2), "give either it or 'cores'/'cluster'"),
    list(list(future = TRUE, rng = "sequential"), "give rng = \"per-tree\""))
  for (b in bad)
    expect_error(do.call(grow_method, c(list(m, ntree = 2), b[[1]])), b[[2]], label = b[[2]])
  expect_error(importance_ci(fit, list(x = m$x, y = m$y), B = 2, future = TRUE, cores = 2),
               "give either it or 'cores'/'cluster'")
})

test_that("forests grown in parts and joined with c() are the forest of one call", {
  fixture <- method_fixture()
  for (kind in names(fixture)) {
    m <- fixture[[kind]]
    one <- grow_method(m, ntree = 12, threads = 1)
    a <- grow_method(m, ntree = 5)
    b <- grow_method(m, ntree = 4, first.tree = 6)
    c3 <- grow_method(m, ntree = 3, first.tree = 10, threads = 1)
    for (joined in list(c(a, b, c3), c(c3, a, b), combine(list(b, c3, a)))) {
      for (f in c("forest", "inbag", "tree_size", "importance", "importance_oob",
                  "importance_trees", "ntree"))
        expect_identical(joined[[f]], one[[f]], label = paste(kind, f))
      expect_identical(joined$streams, one$streams, label = paste(kind, "streams"))
      # the parts after the first kept their trees' out-of-bag predictions
      # (class forests: the leaves their out-of-bag cases reached), so the
      # out-of-bag figures go on from the first part's sums
      for (f in c("predicted", "mse", "rsq", "error", "confusion", "prob", "brier"))
        expect_identical(joined[[f]], one[[f]], label = paste(kind, f))
      expect_identical(predict(joined, m$x), predict(one, m$x), label = paste(kind, "predict"))
    }
  }
  # class forests' permutation importances, accuracy and Brier score alike
  for (kind in c("class_single", "class_joint")) {
    m <- fixture[[kind]]
    one <- grow_method(m, ntree = 12, importance = TRUE)
    joined <- c(grow_method(m, ntree = 7, importance = TRUE),
                grow_method(m, ntree = 5, first.tree = 8, importance = TRUE))
    for (f in c("importance_oob", "importance_oob_brier", "importance_trees"))
      expect_identical(joined[[f]], one[[f]], label = paste(kind, f))
  }
  # a part starting further on is the same trees as those of a longer call
  m <- fixture$joint
  long <- grow_method(m, ntree = 9)
  late <- grow_method(m, ntree = 3, first.tree = 7)
  expect_identical(late$importance_trees$purity, long$importance_trees$purity[, , 7:9])
})

test_that("c() refuses forests that hold the same trees and joins independent ones", {
  jd <- interface_joint_data()
  grow <- function(...) joint_forest(jd$x, jd$y, progress = FALSE, ...)
  a <- grow(ntree = 5, seed = 1)
  cases <- list(
    list(quote(c(a, a)), "forests 1 and 2 hold the same trees \\(trees 1 to 5 of seed 1\\)"),
    list(quote(c(a, grow(ntree = 4, seed = 1, first.tree = 4))), "trees 4 to 5 of seed 1"),
    list(quote(c(grow(ntree = 2, seed = 2), a, grow(ntree = 3, seed = 1, first.tree = 2))),
         "forests 2 and 3 hold the same trees \\(trees 2 to 4 of seed 1\\)"),
    list(quote(c(c(a, grow(ntree = 5, seed = 1, first.tree = 6)), a)), "trees 1 to 5 of seed 1"),
    list(quote(c(grow(ntree = 3, seed = 7, rng = "sequential"),
                 grow(ntree = 2, seed = 7, rng = "sequential"))),
         "trees 1 to 2 of the sequential stream of seed 7"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  set.seed(5)
  unseeded <- grow(ntree = 3, rng = "sequential")
  expect_error(c(unseeded, unseeded), "hold the same trees")
  # forests of other seeds are independent: joined in the order given
  b <- grow(ntree = 4, seed = 2)
  ba <- c(b, a)
  expect_identical(ba$ntree, 9L)
  expect_identical(ba$importance_trees$purity[, , 1:4], b$importance_trees$purity)
  expect_identical(ba$streams$origin, c("seed 2", "seed 1"))
  # bad ranges
  for (bad in list(0, -1, 1.5, NA, "2"))
    expect_error(grow(ntree = 2, seed = 1, first.tree = bad), "'first.tree' must be",
                 label = format(bad))
  expect_error(grow(ntree = 2, seed = 1, first.tree = 3, rng = "sequential"),
               "'first.tree' names a tree's stream")
})

# An interrupt (Ctrl-C) arriving while the session waits for the workers:
# SIGINT sent to this process once 'after' blocks have come back.
interrupt_at_block <- function(expr, after = 1L) {
  seen <- 0L
  withCallingHandlers(expr, talvo_block_done = function(cond) {
    seen <<- seen + 1L
    if (seen == after) tools::pskill(Sys.getpid(), tools::SIGINT)
  })
}

test_that("an interrupt while workers grow gives the finished leading shares or a clear error", {
  skip_if_not_installed("future")
  skip_on_os("windows")
  # trees large enough that a share takes a while
  jd <- interface_joint_data(sizes = c(a = 8000, b = 7000, c = 9000))
  grow <- function(...) joint_forest(jd$x, jd$y, ntree = 40, seed = 3, importance = TRUE,
                                     progress = FALSE, ...)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  full <- grow(threads = 1)
  outcomes <- character(0)
  for (after in c(1L, 19L)) {
    res <- tryCatch(withCallingHandlers(
      interrupt_at_block(grow(future = TRUE, chunk.size = 1), after = after),
      warning = function(w) {
        expect_match(conditionMessage(w), "interrupted after 20 of 40 trees")
        invokeRestart("muffleWarning")
      }), error = function(e) conditionMessage(e))
    if (is.character(res)) {
      expect_match(res, "interrupted before the first trees were grown")
      outcomes <- c(outcomes, "none")
    } else if (res$ntree < 40L) {
      # the first share (trees 1 to 20): the forest of those trees
      expect_identical(res$ntree, 20L)
      expect_identical(res$importance_trees, lapply(full$importance_trees, function(a)
        a[, , 1:20, drop = FALSE]))
      expect_identical(res$forest, joint_forest(jd$x, jd$y, ntree = 20, seed = 3,
                                                threads = 1, progress = FALSE)$forest)
      outcomes <- c(outcomes, "part")
    } else {
      # every share was back before the interrupt was seen
      expect_same_forest(res, full, "interrupted late")
      outcomes <- c(outcomes, "all")
    }
  }
  expect_identical(outcomes[1L], "none")
  # the plan's workers are free again afterwards
  expect_same_forest(grow(future = TRUE), full, "after")
  # replicates are not returned in part
  fit <- joint_forest(jd$x, jd$y, ntree = 10, seed = 3, importance = TRUE, progress = FALSE)
  expect_error(interrupt_at_block(importance_ci(fit, jd, B = 6, seed = 1, future = TRUE)),
               "interrupted: the work sent to the future plan's workers was cancelled")
})

# A random stream per tree: tree t of a forest is the one-tree forest the
# public driver grows from R's L'Ecuyer-CMRG state S_t, and the forest is the
# same for every number of threads, worker processes and chunk size.

# The native data of a fit, with the fit's method and weights.
fit_data <- function(fit) {
  d <- native_data(fit)
  d$method <- fit$method
  d$var_weight <- fit$var_weight
  if (fit$kind != "single") d$set_weight <- fit$set_weight
  d
}

# Worker processes: forked ones (cores > 1) not on Windows, and neither kind
# under ThreadSanitizer, which cannot follow a fork of a process that has
# started threads and is not loaded into the nodes of a socket cluster.
under_tsan <- function() nzchar(Sys.getenv("TALVO_TSAN_LIB"))
forks_allowed <- function() .Platform$OS.type == "unix" && !under_tsan()
# R CMD check allows two worker processes.
most_workers <- function() if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else 3L

# The settings the interface passes to its native calls, read off a fit.
native_settings <- function(fit, threads = 2L) {
  list(nodesize = as.integer(fit$nodesize), node_capacity = as.integer(fit$node_capacity),
       mtry = as.integer(fit$mtry), replace = fit$replace,
       sampsize = as.integer(fit$sampsize), threads = as.integer(threads))
}

test_that("the native L'Ecuyer-CMRG source draws what runif draws", {
  lecuyer_seed <- function(seed) as.vector(from_lecuyer_state(.Random.seed, {
    set.seed(seed)
    get(".Random.seed", envir = globalenv())
  }))
  set.seed(1)
  s1 <- lecuyer_seed(1L)
  states <- list(
    "set.seed(1)" = s1,
    "set.seed(-7)" = lecuyer_seed(-7L),
    "set.seed(.Machine$integer.max)" = lecuyer_seed(.Machine$integer.max),
    "next stream" = parallel::nextRNGStream(s1),
    "next substream" = parallel::nextRNGSubStream(s1),
    # every word just below its modulus, stored as negative ints
    "largest words" = c(10407L, -210L, -211L, -212L, -22854L, -22855L, -22856L))
  n <- 100000L
  for (name in names(states)) {
    st <- states[[name]]
    want <- from_lecuyer_state(st, stats::runif(n))
    got <- .Call("Test_streamUniforms", st, n, PACKAGE = "Talvo")
    expect_identical(got$uniforms, as.vector(want), label = name)
    expect_identical(got$stream, attr(want, "after"), label = name)
  }
})

test_that("tree t of every joint method is the driver's one-tree forest from S_t", {
  jd <- interface_joint_data(sizes = c(a = 60, b = 45, c = 52))
  set.seed(5)
  last <- jd$x$c
  grouped_x <- jd$x
  grouped_x$c <- data.frame(m1 = last$v1, m2 = last$v1 + rnorm(nrow(last), sd = 0.1),
                            m3 = last$v2, m4 = last$v3, m5 = last$v4, m6 = last$v5)
  groups <- list(v1 = c("m1", "m2"), v2 = "m3", v3 = "m4", v4 = c("m5", "m2"),
                 v5 = "m6")
  cases <- list(
    list(method = "Kovin", x = jd$x, args = list()),
    list(method = "Talvo", x = jd$x,
         args = list(var.weight = c(v1 = 1, v2 = 3, v3 = 1, v4 = 0, v5 = 2))),
    list(method = "Kovin", x = jd$x,
         args = list(replace = FALSE, sampsize = c(60, 45, 52),
                     set.weight = c(a = 1, b = 2, c = 1))),
    list(method = "Begolm", x = grouped_x, args = list(groups = groups)))
  ntree <- 5L
  seed <- 11L
  streams <- Talvo:::tree_streams(seed, ntree)
  for (cs in cases) {
    # drawing every case without replacement leaves none out of bag, which
    # the interface warns about
    fit <- suppressWarnings(
      do.call(joint_forest, c(list(cs$x, jd$y, ntree = ntree, mtry = 3,
                                   nodesize = 2, seed = seed, keep.inbag = TRUE,
                                   keep.data = TRUE,
                                   threads = 3, chunk.size = 2), cs$args)))
    d <- fit_data(fit)
    after <- Talvo:::grow_streams(d, native_settings(fit), streams)$streams
    extra <- switch(cs$method,
                    Talvo = list(varWeight = fit$var_weight),
                    Begolm = list(groupSize = d$layout$group_size,
                                  groupStart = d$layout$group_start),
                    list())
    dims <- if (cs$method == "Begolm") c(d$n_cases, d$n_vars, length(d$layout$columns))
            else c(d$n_cases, d$n_vars)
    for (t in seq_len(ntree)) {
      label <- sprintf("%s %s, tree %d", cs$method, names(cs$args)[1], t)
      out <- from_lecuyer_state(streams[, t], run_joint(
        joint_args(d$x, d$y, d$n_vars, d$n_sets, nCases = d$n_cases,
                   setSize = d$set_size, terminalSize = fit$nodesize,
                   maxNodes = fit$node_capacity, nTrees = 1L, nTry = fit$mtry,
                   setWeight = d$set_weight,
                   withReplacement = as.integer(fit$replace), dims = dims),
        cs$method, extra))
      expect_identical(attr(out, "after"), after[, t], label = label)
      expect_joint_tree_as(fit, t, out, d, label)
      flags <- apply(fit$inbag[, , t, drop = FALSE] > 0L, c(1L, 3L), any) * 1L
      expect_identical(flags, matrix(out$inBag, d$n_cases), label = label)
    }
    # the forest's table is the per-tree tables summed in tree order
    sum_by_tree <- 0
    for (t in seq_len(ntree)) sum_by_tree <- sum_by_tree + fit$importance_trees$purity[, , t]
    expect_identical(fit$importance, sum_by_tree / ntree)
  }
})

test_that("tree t of a single-data-set forest is the driver's one-tree forest from S_t", {
  set.seed(8)
  df <- data.frame(a = rnorm(80), f = factor(sample(letters[1:5], 80, TRUE)),
                   b = rnorm(80), g = factor(sample(1:3, 80, TRUE)))
  y <- df$a + as.integer(df$f) + rnorm(80, sd = 0.2)
  cases <- list(
    list(var.weight = c(2, 1, 1, 1), replace = TRUE),
    list(var.weight = NULL, replace = FALSE, sampsize = 50))
  ntree <- 4L
  streams <- Talvo:::tree_streams(21L, ntree)
  for (cs in cases) {
    fit <- do.call(single_forest, c(list(df, y, ntree = ntree, mtry = 2, seed = 21,
                                         threads = 2, keep.inbag = TRUE,
                                         keep.data = TRUE), cs))
    d <- fit_data(fit)
    after <- Talvo:::grow_streams(d, native_settings(fit), streams)$streams
    fit <- with_grown_trees(fit)
    m <- fit$forest$m
    cut <- function(v) matrix(v, fit$node_capacity, 1L)[seq_len(m), , drop = FALSE]
    for (t in seq_len(ntree)) {
      label <- sprintf("replace %s, tree %d", cs$replace, t)
      out <- from_lecuyer_state(streams[, t], run_single(
        single_args(d$x, d$y, sampleSize = fit$sampsize, terminalSize = fit$nodesize,
                    maxNodes = fit$node_capacity, nTrees = 1L, nTry = 2L,
                    catCount = d$cat_count, varWeight = fit$var_weight,
                    withReplacement = as.integer(fit$replace))))
      expect_identical(attr(out, "after"), after[, t], label = label)
      expect_identical(fit$importance_trees$purity[, 1, t], setNames(out$importance, fit$vars),
                       label = label)
      expect_identical(fit$tree_size[t], out$treeSize, label = label)
      status <- fit$forest$status[, t, drop = FALSE]
      expect_identical(status, cut(out$nodeStatus), label = label)
      leaf <- status == -1L
      expect_identical(fit$forest$value[, t][leaf], cut(out$nodeMean)[leaf], label = label)
      inner <- status == -3L
      expect_identical(fit$forest$point[, t][inner], cut(out$splitPoint)[inner], label = label)
      expect_identical(fit$forest$var[, t][inner], cut(out$splitVar)[inner], label = label)
      expect_identical((fit$inbag[, t] > 0L) * 1L, out$inBag, label = label)
    }
  }
})

test_that("a chunk grown with too few node slots regrows exactly the trees that filled them", {
  jd <- interface_joint_data(sizes = c(a = 200, b = 150, c = 170))
  grouped_x <- jd$x
  grouped_x$c <- data.frame(m1 = jd$x$c$v1, m2 = jd$x$c$v2, m3 = jd$x$c$v2 + 1,
                            m4 = jd$x$c$v3, m5 = jd$x$c$v4, m6 = jd$x$c$v5)
  groups <- list(v1 = "m1", v2 = c("m2", "m3"), v3 = "m4", v4 = "m5", v5 = "m6")
  set.seed(4)
  df <- data.frame(a = rnorm(200), f = factor(sample(letters[1:4], 200, TRUE)),
                   b = round(rnorm(200), 1))
  yd <- df$a + as.integer(df$f) + rnorm(200)
  grow <- function(f, ...) f(..., ntree = 6, mtry = 2, nodesize = 3, seed = 3,
                             importance = TRUE, keep.inbag = TRUE, keep.data = TRUE,
                             progress = FALSE)
  fits <- list(
    joint = grow(joint_forest, jd$x, jd$y),
    weighted = grow(joint_forest, jd$x, jd$y, var.weight = c(1, 3, 1, 0.5, 2)),
    grouped = grow(joint_forest, grouped_x, jd$y, groups = groups),
    single = grow(single_forest, df, yd, replace = FALSE))
  streams <- Talvo:::tree_streams(3L, 6L)
  for (kind in names(fits)) {
    fit <- fits[[kind]]
    d <- fit_data(fit)
    s <- c(native_settings(fit), importance = TRUE, keep.forest = TRUE, keep.inbag = TRUE)
    full <- Talvo:::stream_chunk(d, s, streams)
    sizes <- sort(full$tree_size)
    # from none regrown (every tree four slots short of the guess) to all
    for (guess in c(sizes[6] + 4L, sizes[3] + 4L, sizes[1], 5L)) {
      label <- sprintf("%s, %d node slots", kind, guess)
      got <- Talvo:::stream_chunk(d, s, streams, as.integer(guess))
      expect_identical(got, full, label = label)
      # the same chunk with its trees put into a store and the out-of-bag
      # sums formed in the native call, on top of sums already running
      for (keep_inbag in c(TRUE, FALSE)) {
        s$keep.inbag <- keep_inbag
        start <- Talvo:::new_tree_sums(d, s)
        start$oob_sum <- full$oob_p[seq_len(length(full$oob_p) / 6)] + 0.25
        start$oob_n <- rep(3, length(start$oob_sum))
        store <- Talvo:::new_tree_store(d, 6L)
        got <- Talvo:::stream_chunk(d, s, streams, as.integer(guess),
                                    Talvo:::grow_into(d, s, start, store, 0L))
        want <- Talvo:::add_chunk(start, full, d)
        acc <- Talvo:::add_chunk(start, got, d)
        for (f in c("oob_sum", "oob_n", "tree_size", "gain", "perm_inc", "perm_used"))
          expect_identical(acc[[f]], want[[f]], label = paste(label, f))
        expect_identical(is.null(got$oob_sum), guess < sizes[6] + 4L, label = label)
        expect_identical(got$inbag, if (keep_inbag) full$inbag, label = label)
        expect_identical(Talvo:::store_trees(store, 6L, 2L), full$trees, label = label)
        expect_identical(Talvo:::store_trees(store, 6L, 1L, packed = TRUE),
                         Talvo:::pack_trees(full$trees, d$n_sets), label = label)
        Talvo:::release_tree_store(store)
      }
      s$keep.inbag <- TRUE
    }
  }
})

test_that("the stream growers read the predictors and responses where they lie and leave them as they were", {
  jd <- interface_joint_data(sizes = c(a = 150, b = 120, c = 130))
  set.seed(8)
  df <- data.frame(a = rnorm(150), f = factor(sample(letters[1:4], 150, TRUE)), b = -0 * (1:150))
  grouped_x <- jd$x
  grouped_x$c <- data.frame(m1 = jd$x$c$v1, m2 = jd$x$c$v2, m3 = jd$x$c$v2 + 1,
                            m4 = jd$x$c$v3, m5 = jd$x$c$v4, m6 = jd$x$c$v5)
  groups <- list(v1 = "m1", v2 = c("m2", "m3"), v3 = "m4", v4 = "m5", v5 = "m6")
  grow <- function(f, ...) f(..., ntree = 2, mtry = 2, seed = 5, importance = TRUE,
                             keep.data = TRUE, progress = FALSE)
  fits <- list(joint = grow(joint_forest, jd$x, jd$y),
               weighted = grow(joint_forest, jd$x, jd$y, var.weight = c(1, 3, 1, 0.5, 2)),
               grouped = grow(joint_forest, grouped_x, jd$y, groups = groups),
               single = grow(single_forest, df, df$a + as.integer(df$f)))
  deep_copy <- function(v) unserialize(serialize(v, NULL))
  for (kind in names(fits)) {
    d <- fit_data(fits[[kind]])
    s <- c(native_settings(fits[[kind]]), importance = TRUE, keep.forest = TRUE, keep.inbag = TRUE)
    inputs <- intersect(c("x", "xj", "y"), names(d))
    before <- lapply(d[inputs], deep_copy)
    Talvo:::stream_chunk(d, s, Talvo:::tree_streams(6L, 5L))
    for (f in inputs) {
      expect_identical(d[[f]], before[[f]], label = paste(kind, f))
      zeros <- d[[f]] == 0
      expect_identical(1 / d[[f]][zeros], 1 / before[[f]][zeros], label = paste(kind, f, "signed zeros"))
    }
  }
})

test_that("sums over trees add each tree's column in tree order, as R's arithmetic does", {
  set.seed(12)
  per <- 7L; trees <- 9L
  odd <- c(NaN, Inf, -Inf, -0, 0, 1e308, -1e308, 1e-320, .Machine$double.eps)
  x <- matrix(c(rnorm(per * trees - length(odd)) * 10^sample(-8:8, per * trees - length(odd), TRUE), odd),
              per, trees)
  flags <- matrix(runif(per * trees) < 0.4, per, trees)
  counts <- matrix(sample(0:3, per * trees, TRUE), per, trees)
  by_r <- function(start, cols) {
    s <- start
    for (t in seq_len(ncol(cols))) s <- s + cols[, t]
    s
  }
  cases <- list(list(rnorm(per), x), list(rep(-0, per), x), list(double(per), flags),
                list(integer(per), flags), list(sample(0:5, per, TRUE), counts),
                list(as.double(1:per), counts))
  # past a million cells the cases are summed in blocks on the threads; the
  # last block is short
  wide <- 9001L; many <- 120L
  big <- matrix(rnorm(wide * many) * 10^sample(-8:8, wide * many, TRUE), wide, many)
  cases <- c(cases, list(list(rnorm(wide), big),
                         list(integer(wide), matrix(sample(0:3, wide * many, TRUE), wide, many))))
  for (cs in cases) for (threads in c(1L, 6L)) {
    got <- .Call("Iface_sumInTreeOrder", cs[[1]], cs[[2]], threads, PACKAGE = "Talvo")
    expect_identical(got, by_r(cs[[1]], cs[[2]]))
  }
  expect_error(.Call("Iface_sumInTreeOrder", 1:3, x, 1L, PACKAGE = "Talvo"), "integer sums")
  expect_error(.Call("Iface_sumInTreeOrder", double(4), x, 1L, PACKAGE = "Talvo"), "columns of 4")
})

test_that("out-of-bag counts add each tree's flags in tree order, on any number of threads", {
  set.seed(13)
  # cases beyond a data set's size are never counted
  for (shape in list(list(cases = 50L, sizes = 50L, trees = 7L),
                     list(cases = 9001L, sizes = c(9001L, 6000L, 8999L), trees = 40L))) {
    n_sets <- length(shape$sizes)
    bag <- array(sample(0:2, shape$cases * n_sets * shape$trees, TRUE,
                        prob = c(0.37, 0.4, 0.23)), c(shape$cases, n_sets, shape$trees))
    for (start in list(double(n_sets * shape$cases), sample(0:9, n_sets * shape$cases, TRUE))) {
      want <- start
      for (t in seq_len(shape$trees)) for (s in seq_len(n_sets)) {
        c <- seq_len(shape$sizes[s])
        at <- s + n_sets * (c - 1L)
        want[at] <- want[at] + (bag[c, s, t] == 0L)
      }
      for (threads in c(1L, 5L))
        expect_identical(.Call("Iface_countOutOfBag", start, bag, shape$sizes, threads,
                               PACKAGE = "Talvo"), want)
    }
  }
})

test_that("tree vectors of several calls join as R's padding and binding would join them", {
  by_r <- function(parts, m, along) {
    padded <- lapply(parts, function(a) {
      d <- dim(a)
      at <- lapply(d, seq_len)
      d[along] <- m
      out <- array(if (is.integer(a)) 0L else 0, d)
      do.call(`[<-`, c(list(out), at, list(value = a)))
    })
    d <- dim(padded[[1]])
    d[length(d)] <- sum(vapply(padded, function(a) dim(a)[length(d)], 1L))
    array(unlist(padded, use.names = FALSE), d)
  }
  part <- function(d, int) {
    v <- if (int) sample.int(1000L, prod(d), TRUE) else rnorm(prod(d))
    if (!int && length(v)) v[seq(1, length(v), by = 3)] <- -0
    array(v, d)
  }
  set.seed(21)
  # node dimension first (shape and per-set vectors) or second (split
  # points); parts with no nodes or no trees; parts of several megabytes,
  # which are copied on the threads
  cases <- list(
    list(dims = list(c(5, 3), c(2, 4), c(0, 2)), along = 1, m = 6),
    list(dims = list(c(4, 3, 2), c(6, 3, 1)), along = 1, m = 6),
    list(dims = list(c(3, 4, 2), c(3, 1, 0), c(3, 5, 3)), along = 2, m = 5),
    list(dims = list(c(9000, 40), c(8500, 70)), along = 1, m = 9100),
    list(dims = list(c(3, 6000, 30), c(3, 6100, 20)), along = 2, m = 6100))
  for (cs in cases) for (int in c(TRUE, FALSE)) for (threads in c(1L, 5L)) {
    parts <- lapply(cs$dims, part, int = int)
    got <- Talvo:::join_parts(parts, cs$m, cs$along, threads)
    want <- by_r(parts, cs$m, cs$along)
    label <- paste(deparse(cs$dims), int, threads)
    expect_identical(got, want, label = label)
    if (!int) expect_identical(1 / got[got == 0], 1 / want[want == 0], label = label)
  }
  for (bad in list(list(array(1:6, c(2, 3)), array(1:6, c(3, 2))),
                   list(array(1:6, c(2, 3)), array(as.double(1:6), c(2, 3))),
                   list(array(1:6, c(3, 2))), list(1:3)))
    expect_error(Talvo:::join_parts(bad, 2L, 1L, 1L), "Iface_joinTreeParts")
})

test_that("the out-of-bag sums are the stored trees' predictions of the cases each left out, in tree order", {
  jd <- interface_joint_data(sizes = c(a = 120, b = 75, c = 96))
  fits <- list(
    joint = joint_forest(jd$x, jd$y, ntree = 9, mtry = 2, seed = 4, threads = 3,
                         keep.inbag = TRUE, keep.data = TRUE, progress = FALSE),
    half = joint_forest(jd$x, jd$y, ntree = 6, mtry = 2, seed = 4, replace = FALSE,
                        sampsize = 0.5, keep.inbag = TRUE, keep.data = TRUE,
                        progress = FALSE),
    single = single_forest(jd$x$b, jd$y$b, ntree = 8, mtry = 2, seed = 4, threads = 2,
                           keep.inbag = TRUE, keep.data = TRUE, progress = FALSE))
  for (name in names(fits)) {
    fit <- fits[[name]]
    d <- fit_data(fit)
    joint <- fit$kind != "single"
    p <- Talvo:::tree_predictions(fit$kind, fit$forest, if (joint) d$xj else d$x,
                                  d$n_cases, d$n_vars, d$n_sets, d$cat_count)
    oob <- if (joint) aperm(fit$inbag, c(2L, 1L, 3L)) == 0L else fit$inbag == 0L
    if (joint) for (s in seq_len(d$n_sets))
      oob[s, seq_len(d$n_cases) > d$set_size[s], ] <- FALSE
    per <- length(p) / fit$ntree
    sum <- double(per); n <- double(per)
    for (t in seq_len(fit$ntree)) {
      at <- (t - 1) * per + seq_len(per)
      sum <- sum + p[at] * oob[at]
      n <- n + oob[at]
    }
    expect_identical(as.vector(fit$sums$oob_sum), sum, label = name)
    expect_identical(as.vector(fit$sums$oob_n), n, label = name)
  }
})

# Every figure of a fit that the random numbers decide.
stream_figures <- c("forest", "inbag", "tree_size", "importance", "importance_oob",
                    "importance_trees", "predicted", "oob_times", "mse", "rsq")

test_that("a forest is the same for every number of threads, workers and chunk size", {
  jd <- interface_joint_data(sizes = c(a = 400, b = 310, c = 360))
  grow_joint <- function(...) joint_forest(jd$x, jd$y, ntree = 7, mtry = 2, seed = 9,
                                           importance = TRUE, keep.inbag = TRUE,
                                           progress = FALSE, ...)
  grow_single <- function(...) single_forest(jd$x$a, jd$y$a, ntree = 7, mtry = 2,
                                             seed = 9, importance = TRUE,
                                             keep.inbag = TRUE, progress = FALSE, ...)
  settings <- c(lapply(1:16, function(n) list(threads = n)),
                list(list(threads = 1, chunk.size = 1), list(threads = 3, chunk.size = 2),
                     list(threads = 4, chunk.size = 7), list(threads = 2, chunk.size = 5)))
  if (forks_allowed())
    settings <- c(settings, list(list(threads = 1, cores = 2, chunk.size = 2),
                                 list(threads = 2, cores = most_workers(), chunk.size = 1),
                                 list(threads = 5, cores = most_workers())))
  for (grow in list(grow_joint, grow_single)) {
    ref <- grow(threads = 1, chunk.size = 7)
    expect_identical(dim(ref$importance_trees$purity)[3], 7L)
    for (st in settings) {
      fit <- do.call(grow, st)
      for (f in stream_figures)
        expect_identical(fit[[f]], ref[[f]],
                         label = paste(f, paste(names(st), unlist(st), collapse = ", ")))
    }
  }
  # a socket cluster grows the same trees as threads
  if (under_tsan()) return(invisible())
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl))
  for (grow in list(grow_joint, grow_single)) {
    ref <- grow(threads = 4)
    fit <- grow(cluster = cl, threads = 1, chunk.size = 3)
    for (f in stream_figures) expect_identical(fit[[f]], ref[[f]], label = f)
  }
})

test_that("per-tree streams come from the seed alone, or from one draw of the caller's stream", {
  jd <- interface_joint_data()
  a <- joint_forest(jd$x, jd$y, ntree = 4, seed = 3, threads = 2)
  set.seed(100)
  b <- joint_forest(jd$x, jd$y, ntree = 4, seed = 3, threads = 2)
  expect_identical(a$forest, b$forest)
  expect_false(identical(a$forest, joint_forest(jd$x, jd$y, ntree = 4, seed = 4)$forest))
  # without a seed: the seed is one sample.int draw, and the caller's kind stays
  kind <- RNGkind()
  set.seed(42)
  c1 <- joint_forest(jd$x, jd$y, ntree = 4, threads = 2)
  after <- .Random.seed
  set.seed(42)
  drawn <- sample.int(.Machine$integer.max, 1L)
  expect_identical(.Random.seed, after)
  expect_identical(RNGkind(), kind)
  expect_identical(c1$forest, joint_forest(jd$x, jd$y, ntree = 4, seed = drawn)$forest)
  # the sequential stream is still there and differs
  s <- joint_forest(jd$x, jd$y, ntree = 4, seed = 3, rng = "sequential")
  expect_false(identical(s$forest, a$forest))
  expect_null(s$importance_trees)
  expect_identical(s$rng, "sequential")
  expect_error(joint_forest(jd$x, jd$y, ntree = 4, rng = "tree"), "'rng'")
})

test_that("an interrupt returns the trees finished so far, with threads and with workers", {
  jd <- interface_joint_data()
  full <- joint_forest(jd$x, jd$y, ntree = 10, chunk.size = 2, seed = 6, importance = TRUE)
  # the interrupt arrives while the third chunk's results are being taken in:
  # with two workers that is the second round, so the first round's four
  # trees are kept either way
  runs <- list(list(cores = 1, threads = 3), list(cores = 1, threads = 1))
  if (forks_allowed()) runs <- c(runs, list(list(cores = 2, threads = 1)))
  for (run in runs) {
    with_interrupt_at("add_chunk",
      expect_warning(part <- do.call(joint_forest, c(list(jd$x, jd$y, ntree = 10,
                                                          chunk.size = 2, seed = 6,
                                                          importance = TRUE), run)),
                     "interrupted after 4 of 10 trees.*permutation importance of these trees"))
    label <- paste(names(run), unlist(run), collapse = ", ")
    expect_identical(part$ntree, 4L, label = label)
    expect_identical(part$importance_trees$purity, full$importance_trees$purity[, , 1:4],
                     label = label)
    grown <- with_grown_trees(part)$forest
    expect_identical(grown$status, with_grown_trees(full)$forest$status[seq_len(grown$m), , 1:4],
                     label = label)
    first4 <- joint_forest(jd$x, jd$y, ntree = 4, chunk.size = 2, seed = 6, importance = TRUE)
    for (f in c("importance", "importance_oob", "predicted", "mse"))
      expect_identical(part[[f]], first4[[f]], label = paste(label, f))
  }
})

test_that("the default threads follow the option, then the cores R may use", {
  old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
          else Sys.setenv("_R_CHECK_LIMIT_CORES_" = old))
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(Talvo:::default_threads(), min(2L, Talvo:::process_cores()))
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  expect_identical(Talvo:::default_threads(), Talvo:::process_cores())
  jd <- interface_joint_data()
  expect_identical(joint_forest(jd$x, jd$y, ntree = 2, seed = 1)$threads,
                   Talvo:::process_cores())
  withr_threads <- options(talvo.threads = 3)
  on.exit(options(withr_threads), add = TRUE)
  expect_identical(joint_forest(jd$x, jd$y, ntree = 2, seed = 1)$threads, 3L)
  expect_identical(joint_forest(jd$x, jd$y, ntree = 2, seed = 1, threads = 5)$threads, 5L)
  # worker processes share the cores out
  options(talvo.threads = NULL)
  if (forks_allowed() && Talvo:::process_cores() >= 4L)
    expect_identical(joint_forest(jd$x, jd$y, ntree = 2, seed = 1, cores = 2)$threads,
                     Talvo:::process_cores() %/% 2L)
})

test_that("the cores a process may use follow its CPU affinity and its control group's quota", {
  dir <- tempfile("proc")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  status <- file.path(dir, "status")
  masks <- list(c("0-14", 15L), c("4-5", 2L), c("3", 1L), c("0-3,8,10-11", 7L),
                c("garbled", NA_integer_))
  for (m in masks) {
    writeLines(c("Name:\tR", paste0("Cpus_allowed_list:\t", m[1])), status)
    expect_identical(Talvo:::affinity_cores(status), as.integer(m[2]), label = m[1])
  }
  expect_identical(Talvo:::affinity_cores(file.path(dir, "none")), NA_integer_)
  # control groups: a v2 group with a quota of 2.5 CPUs under a parent with
  # none, and a v1 group whose parent allows 3
  root <- file.path(dir, "cgroup")
  dir.create(file.path(root, "job", "step"), recursive = TRUE)
  writeLines("max 100000", file.path(root, "job", "cpu.max"))
  writeLines("250000 100000", file.path(root, "job", "step", "cpu.max"))
  cgroup <- file.path(dir, "cgroup-v2")
  writeLines("0::/job/step", cgroup)
  expect_identical(Talvo:::cgroup_cpu_limit(cgroup, root), 3L)
  writeLines("0::/job", cgroup)
  expect_identical(Talvo:::cgroup_cpu_limit(cgroup, root), NA_integer_)
  dir.create(file.path(root, "cpu,cpuacct", "slurm", "uid"), recursive = TRUE)
  v1 <- function(path, quota, period = 100000) {
    writeLines(as.character(quota), file.path(root, "cpu,cpuacct", path, "cpu.cfs_quota_us"))
    writeLines(as.character(period), file.path(root, "cpu,cpuacct", path, "cpu.cfs_period_us"))
  }
  v1("slurm", 300000); v1("slurm/uid", -1)
  writeLines(c("4:memory:/slurm/uid", "2:cpu,cpuacct:/slurm/uid"), cgroup)
  expect_identical(Talvo:::cgroup_cpu_limit(cgroup, root), 3L)
  # and a real process pinned to two CPUs starts two threads by default
  skip_if(!nzchar(Sys.which("taskset")) || is.na(Talvo:::affinity_cores()) ||
          Talvo:::process_cores() < 3L, "no taskset, or fewer than 3 cores")
  lib <- dirname(getNamespaceInfo(asNamespace("Talvo"), "path"))
  code <- sprintf(paste0("library(Talvo, lib.loc = '%s'); x <- list(a = data.frame(v = 1:30), ",
                         "b = data.frame(v = 1:30)); y <- list(a = rnorm(30), b = rnorm(30)); ",
                         "cat(joint_forest(x, y, ntree = 2, seed = 1, progress = FALSE)$threads)"), lib)
  out <- system2("taskset", c("-c", "0-1", file.path(R.home("bin"), "Rscript"), "-e",
                              shQuote(code)), stdout = TRUE, stderr = FALSE,
                 env = "_R_CHECK_LIMIT_CORES_=")
  expect_identical(out, "2")
})

test_that("combine() keeps each tree's importance table when every forest has them", {
  jd <- interface_joint_data()
  a <- joint_forest(jd$x, jd$y, ntree = 3, seed = 1)
  b <- joint_forest(jd$x, jd$y, ntree = 4, seed = 2)
  ab <- combine(a, b)
  expect_identical(ab$importance_trees$purity[, , 1:3], a$importance_trees$purity)
  expect_identical(ab$importance_trees$purity[, , 4:7], b$importance_trees$purity)
  expect_identical(ab$rng, "per-tree")
  mixed <- combine(a, joint_forest(jd$x, jd$y, ntree = 2, seed = 2, rng = "sequential"))
  expect_null(mixed$importance_trees)
  expect_identical(mixed$rng, "mixed")
})

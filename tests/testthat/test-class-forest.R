# Classification forests: every tree is the plain model's tree with the Gini
# decrease as its split statistic, grown from the tree's own stream; the
# forest's figures do not depend on threads, worker processes or chunks; the
# probabilities and classes come in the shapes of the regression
# predictions.

# Two or three classes driven by v1 and v2, rounded predictors (ties mixing
# classes), and in the single-data-set case a factor predictor.
class_data <- function(n, k, seed, factor_column = FALSE) {
  set.seed(seed)
  x <- data.frame(v1 = round(rnorm(n), 1), v2 = round(runif(n), 2), v3 = rnorm(n),
                  v4 = sample(1:4, n, replace = TRUE))
  if (factor_column) x$f <- factor(sample(letters[1:5], n, replace = TRUE))
  score <- x$v1 + 2 * x$v2 + rnorm(n, sd = 0.5)
  y <- cut(score, quantile(score, seq(0, 1, length.out = k + 1)), include.lowest = TRUE,
           labels = paste0("c", seq_len(k)))
  list(x = x, y = y)
}

test_that("each tree of a single-data-set class forest is the model's tree", {
  cases <- list(
    list(k = 2L, factor_column = FALSE, args = list()),
    list(k = 3L, factor_column = TRUE, args = list(nodesize = 3L, mtry = 2L)),
    list(k = 3L, factor_column = FALSE,
         args = list(replace = FALSE, sampsize = 50L, var.weight = c(4, 1, 1, 2))))
  ntree <- 4L
  seed <- 9L
  streams <- Talvo:::tree_streams(seed, ntree)
  for (cs in cases) {
    dd <- class_data(70, cs$k, 1L, cs$factor_column)
    fit <- with_grown_trees(do.call(single_forest, c(list(dd$x, dd$y, ntree = ntree,
                                                          seed = seed, keep.data = TRUE,
                                                          threads = 2L, progress = FALSE),
                                                     cs$args)))
    d <- Talvo:::prepare_single(dd$x, dd$y, cs$args$var.weight)
    for (t in seq_len(ntree)) {
      label <- sprintf("%d classes, %s, tree %d", cs$k, names(cs$args)[1], t)
      ref <- from_lecuyer_state(streams[, t], model_single_forest(
        d$x, d$y, fit$sampsize, fit$nodesize, fit$node_capacity, 1L, fit$mtry,
        d$cat_count, d$var_weight, withReplacement = as.integer(fit$replace),
        nClasses = cs$k))
      m <- fit$forest$m
      expect_identical(fit$tree_size[t], ref$treeSize, label = label)
      expect_identical(fit$forest$status[, t], ref$nodeStatus[seq_len(m)], label = label)
      inner <- fit$forest$status[, t] == -3L
      for (f in c("left", "right", "var", "point")) {
        native <- c(left = "leftChild", right = "rightChild", var = "splitVar",
                    point = "splitPoint")[[f]]
        expect_identical(fit$forest[[f]][inner, t], ref[[native]][seq_len(m)][inner],
                         label = paste(label, f))
      }
      expect_identical(unname(fit$importance_trees$purity[, 1, t]), ref$importance,
                       label = label)
      # the leaves hold the class counts of the tree's sample
      leaves <- which(fit$forest$status[, t] == -1L)
      expect_identical(sum(fit$forest$class_count[, leaves, t]), fit$sampsize, label = label)
      expect_true(all(fit$forest$class_count[, !seq_len(m) %in% leaves, t] == 0L),
                  label = label)
    }
  }
})

test_that("each tree of a joint class forest is the model's tree, set weights included", {
  sets <- lapply(c(a = 1L, b = 2L, c = 3L), function(s) class_data(40 + 5 * s, 3L, s))
  xs <- lapply(sets, `[[`, "x")
  ys <- lapply(sets, `[[`, "y")
  # a level absent from one data set: the forest works on the union
  ys$b <- factor(ifelse(ys$b == "c3", "c2", as.character(ys$b)), levels = c("c1", "c2"))
  ys$c <- factor(as.character(ys$c), levels = c("c3", "c2", "c1"))
  cases <- list(
    list(method = "Kovin", args = list()),
    list(method = "Kovin", args = list(set.weight = c(a = 1, b = 0, c = 2.5), nodesize = 2L)),
    list(method = "Talvo", args = list(var.weight = c(v1 = 1, v2 = 3, v3 = 1, v4 = 0))))
  ntree <- 3L
  seed <- 4L
  streams <- Talvo:::tree_streams(seed, ntree)
  for (cs in cases) {
    fit <- do.call(joint_forest, c(list(xs, ys, ntree = ntree, mtry = 3L, seed = seed,
                                        keep.data = TRUE, threads = 2L, progress = FALSE),
                                   cs$args))
    expect_identical(fit$classes, c("c1", "c2", "c3"))
    d <- Talvo:::prepare_joint(xs, ys, set.weight = cs$args$set.weight,
                               var.weight = cs$args$var.weight)
    extra <- if (cs$method == "Talvo") list(varWeight = fit$var_weight) else list()
    for (t in seq_len(ntree)) {
      label <- sprintf("%s %s, tree %d", cs$method, names(cs$args)[1], t)
      ref <- from_lecuyer_state(streams[, t], model_joint_forest(
        joint_args(d$x, d$y, d$n_vars, d$n_sets, nCases = d$n_cases,
                   setSize = d$set_size, terminalSize = fit$nodesize,
                   maxNodes = fit$node_capacity, nTrees = 1L, nTry = fit$mtry,
                   setWeight = d$set_weight),
        cs$method, extra, nClasses = 3L))
      expect_joint_tree_as(fit, t, ref, d, label)
    }
  }
})

test_that("class trees read from carried lists are the kernel's and R's sort's trees", {
  # The lists keep equal values with mixed classes together in no
  # particular order; the class counts on either side of a cut do not
  # depend on it. Rounded and continuous predictors, single, joint and
  # grouped forests, trees grown one after another and side by side; the
  # lists must have served some scans.
  sets <- lapply(c(a = 1L, b = 2L), function(s) class_data(220 + 40 * s, 3L, s))
  rounded <- lapply(sets, function(d) d$x)
  continuous <- lapply(rounded, function(x) { x[] <- lapply(x, function(v) v + rnorm(length(v), sd = 0.01)); x })
  ys <- lapply(sets, `[[`, "y")
  groups <- list(v1 = c("v1", "w1"), v2 = "v2", v3 = "v3", v4 = "v4")
  fits <- list(
    single = function(x, threads) single_forest(x$a, ys$a, ntree = 4, seed = 3,
                                                threads = threads, importance = TRUE),
    joint = function(x, threads) joint_forest(x, ys, ntree = 4, seed = 3, threads = threads),
    weighted = function(x, threads) joint_forest(x, ys, ntree = 4, seed = 3, threads = threads,
                                                 var.weight = c(0.4, 0.3, 0.2, 0.1)),
    grouped = function(x, threads) {
      x$b$w1 <- round(x$b$v1 * 2) / 2
      joint_forest(x, ys, groups = groups, ntree = 4, seed = 3, threads = threads)
    })
  for (kind in c("rounded", "continuous")) {
    x <- if (kind == "rounded") rounded else continuous
    for (name in names(fits)) for (threads in c(1L, 3L)) {
      info <- paste(kind, name, threads, "threads")
      run <- function() {
        f <- fits[[name]](x, threads)
        f[c("forest", "importance", "importance_oob", "prob", "error")]
      }
      scans <- expect_same_as_plain(run, info = info)
      expect_gt(scans[["carried"]], 0, label = info)
    }
  }
})

test_that("with two classes, a factor's split is the best of all splits of its levels", {
  # The levels are ordered by their share of the second class, the order in
  # which the best subset is a cut: the root's decrease equals the best over
  # every split of the levels into two sets, whatever the response's level
  # order.
  best_split <- function(f, y) {
    tab <- table(f, y)
    n <- sum(tab)
    k <- nrow(tab)
    node <- sum(colSums(tab)^2) / n
    gains <- vapply(seq_len(2^(k - 1) - 1), function(m) {
      left <- bitwAnd(m, 2^(seq_len(k) - 1)) > 0
      l <- colSums(tab[left, , drop = FALSE])
      r <- colSums(tab[!left, , drop = FALSE])
      if (!sum(l) || !sum(r)) return(0)
      sum(r^2) / sum(r) + sum(l^2) / sum(l) - node
    }, 0)
    max(gains)
  }
  for (seed in 1:4) for (flip in c(FALSE, TRUE)) {
    set.seed(seed)
    n <- 90 + 10 * seed
    f <- factor(sample(letters[1:(3 + seed)], n, replace = TRUE))
    p <- stats::runif(nlevels(f))[as.integer(f)]
    y <- factor(ifelse(stats::runif(n) < p, "yes", "no"),
                levels = if (flip) c("yes", "no") else c("no", "yes"))
    fit <- suppressWarnings(single_forest(data.frame(f = f), y, ntree = 1, mtry = 1,
                                          maxnodes = 2, replace = FALSE, sampsize = n,
                                          seed = seed, progress = FALSE))
    expect_equal(unname(fit$importance_trees$purity[1, 1, 1]), best_split(f, y),
                 tolerance = 1e-12, label = paste("seed", seed, "flipped", flip))
  }
})

test_that("leaf counts, out-of-bag shares and permutation importance follow the model", {
  dd <- class_data(60, 3L, 2L, factor_column = TRUE)
  ntree <- 3L
  seed <- 6L
  fit <- with_grown_trees(single_forest(dd$x, dd$y, ntree = ntree, seed = seed,
                                       importance = TRUE, keep.inbag = TRUE,
                                       progress = FALSE, threads = 2L))
  d <- Talvo:::prepare_single(dd$x, dd$y)
  streams <- Talvo:::tree_streams(seed, ntree)
  share <- matrix(0, 3L, d$n_cases)
  used <- integer(d$n_cases)
  for (t in seq_len(ntree)) {
    label <- paste("tree", t)
    # the tree's stream after growth, where the shuffles start
    after <- attr(from_lecuyer_state(streams[, t], model_single_forest(
      d$x, d$y, fit$sampsize, fit$nodesize, fit$node_capacity, 1L, fit$mtry,
      d$cat_count, d$var_weight, nClasses = 3L)), "after")
    bag <- fit$inbag[, t]
    counts <- model_leaf_counts(fit$forest, t, d$x, d$y, bag, 3L, d$cat_count)
    expect_identical(fit$forest$class_count[, , t], counts, label = label)
    for (brier in c(FALSE, TRUE)) {
      want <- from_lecuyer_state(after, model_class_permutation(
        fit$forest, t, d$x, d$y, bag, counts, d$cat_count, brier,
        model_uniforms()$next_u))
      kind <- if (brier) "permutation_brier" else "permutation"
      expect_identical(unname(fit$importance_trees[[kind]][, 1L, t]), as.vector(want),
                       label = paste(label, kind))
    }
    for (c in which(bag == 0)) {
      k <- model_single_leaf(fit$forest, t, d$x[, c], d$cat_count)
      share[, c] <- share[, c] + counts[, k] / sum(counts[, k])
      used[c] <- used[c] + 1L
    }
  }
  ok <- used > 0
  expect_identical(unname(fit$prob[ok, ]), unname(t(share[, ok]) / used[ok]))
  expect_identical(fit$oob_times, used)
  # the forest's figures: the per-tree increases averaged over the trees
  expect_equal(unname(importance(fit, "permutation")),
               unname(rowMeans(fit$importance_trees$permutation[, 1L, ])))
  expect_equal(unname(importance(fit, "permutation", measure = "brier")),
               unname(rowMeans(fit$importance_trees$permutation_brier[, 1L, ])))
  expect_error(importance(fit, "purity", measure = "brier"), "permutation importance of a classification")
})

test_that("every classification figure is the same for any threads, chunks and workers", {
  dd <- class_data(120, 3L, 5L, factor_column = TRUE)
  sets <- lapply(c(a = 6L, b = 7L), function(s) class_data(60, 2L, s))
  grow <- function(...) list(
    single = single_forest(dd$x, dd$y, ntree = 13L, seed = 3L, progress = FALSE, ...),
    joint = joint_forest(lapply(sets, `[[`, "x"), lapply(sets, `[[`, "y"), ntree = 13L,
                         seed = 3L, progress = FALSE, ...))
  figures <- function(fits) lapply(fits, function(f)
    f[c("forest", "importance", "importance_trees", "predicted", "prob", "oob_times",
        "error", "confusion", "brier", "tree_size", "importance_oob",
        "importance_oob_brier")])
  ref <- figures(grow(threads = 1L, chunk.size = 13L, importance = TRUE))
  runs <- list("threads 4" = list(threads = 4L),
               "chunks of 2" = list(threads = 3L, chunk.size = 2L),
               "chunks of 5" = list(threads = 1L, chunk.size = 5L))
  if (.Platform$OS.type == "unix" && !nzchar(Sys.getenv("TALVO_TSAN_LIB"))) runs[["two workers"]] <- list(cores = 2L, threads = 2L, chunk.size = 3L)
  for (name in names(runs))
    expect_identical(figures(do.call(grow, c(runs[[name]], importance = TRUE))), ref,
                     info = name)
  # a socket cluster grows the same class forests
  if (nzchar(Sys.getenv("TALVO_TSAN_LIB"))) return(invisible())
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl))
  expect_identical(figures(grow(cluster = cl, threads = 1L, chunk.size = 4L, importance = TRUE)),
                   ref, info = "socket cluster")
})

test_that("probabilities sum to one and every prediction has its shape", {
  dd <- class_data(90, 3L, 8L)
  fit <- single_forest(dd$x, dd$y, ntree = 25L, seed = 1L, progress = FALSE)
  new <- dd$x[c(5, 1, 77), ]
  p <- predict(fit, new, type = "prob")
  expect_identical(dim(p), c(3L, 3L))
  expect_identical(dimnames(p), list(rownames(new), levels(dd$y)))
  expect_equal(rowSums(p), c(`5` = 1, `1` = 1, `77` = 1))
  cls <- predict(fit, new)
  expect_identical(levels(cls), levels(dd$y))
  expect_identical(names(cls), rownames(new))
  expect_identical(predict(fit, new, type = "class"), cls)
  all <- predict(fit, new, predict.all = TRUE)
  expect_identical(all$aggregate, cls)
  expect_identical(dim(all$individual), c(3L, 25L))
  expect_true(all(all$individual %in% levels(dd$y)))
  # the majority of the trees' votes, with the probability breaking ties
  votes <- t(apply(all$individual, 1L, function(v) table(factor(v, levels(dd$y)))))
  expect_true(all(votes[cbind(1:3, as.integer(cls))] == apply(votes, 1L, max)))
  # out-of-bag: the training cases, NA never, probabilities summing to one
  expect_identical(predict(fit), fit$predicted)
  expect_identical(predict(fit, type = "prob"), fit$prob)
  ok <- fit$oob_times > 0
  expect_equal(unname(rowSums(fit$prob[ok, ])), rep(1, sum(ok)))
  expect_equal(fit$error, mean(fit$predicted[ok] != dd$y[ok]))
  expect_equal(sum(fit$confusion[, 1:3]), sum(ok))
  onehot <- outer(as.integer(dd$y[ok]), 1:3, `==`) + 0
  expect_equal(fit$brier, mean(rowSums((fit$prob[ok, ] - onehot)^2)))

  # joint: per data set, the same shapes; a data frame with 'by' in its rows' order
  sets <- lapply(c(a = 2L, b = 3L), function(s) class_data(50, 2L, s))
  dat <- rbind(cbind(sets$a$x, y = sets$a$y, g = "a"), cbind(sets$b$x, y = sets$b$y, g = "b"))
  jf <- joint_forest(y ~ ., data = dat, by = "g", ntree = 15L, seed = 2L, progress = FALSE)
  jp <- predict(jf, list(a = sets$a$x[1:4, ], b = sets$b$x[1:2, ]), type = "prob")
  expect_identical(names(jp), c("a", "b"))
  expect_identical(dim(jp$a), c(4L, 2L))
  mixed <- dat[c(51, 1, 52), ]
  byrow <- predict(jf, mixed, type = "prob")
  expect_identical(unname(byrow), unname(rbind(
    predict(jf, list(b = mixed[1, 1:4]), type = "prob")$b,
    predict(jf, list(a = mixed[2, 1:4]), type = "prob")$a,
    predict(jf, list(b = mixed[3, 1:4]), type = "prob")$b)))
  expect_s3_class(predict(jf, mixed), "factor")
  expect_error(predict(single_forest(dd$x, as.numeric(dd$y), ntree = 2L, seed = 1L,
                                     progress = FALSE), new, type = "prob"),
               "for classification forests")
})

test_that("class responses with one level, an empty level or missing values are refused", {
  dd <- class_data(30, 2L, 1L)
  y1 <- factor(rep("a", 30))
  y_empty <- factor(as.character(dd$y), levels = c("c1", "c2", "zz"))
  y_na <- dd$y
  y_na[3] <- NA
  cases <- list(
    list(quote(single_forest(dd$x, y1, ntree = 2L)), "'y' has one class \\('a'\\)"),
    list(quote(single_forest(dd$x, y_empty, ntree = 2L)), "'y' has level\\(s\\) 'zz' with no case"),
    list(quote(single_forest(dd$x, y_na, ntree = 2L, na.action = na.fail)),
         "'y' has 1 missing value"),
    list(quote(joint_forest(list(a = dd$x, b = dd$x), list(a = dd$y, b = as.numeric(dd$y)),
                            ntree = 2L)), "are class outcomes but those of 'b' are numeric"),
    list(quote(joint_forest(list(a = dd$x, b = dd$x), list(a = y_empty, b = dd$y), ntree = 2L)),
         "'zz' with no case in any data set"),
    list(quote(single_forest(dd$x, dd$y, ntree = 2L, rng = "sequential")),
         "stream per tree"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # grown through by default: the case without a class is dropped
  expect_message(f <- single_forest(dd$x, y_na, ntree = 2L, seed = 1L, progress = FALSE),
                 "1 case\\(s\\) without a response")
  expect_identical(as.integer(f$na.action), 3L)
  expect_message(f <- single_forest(dd$x, as.character(dd$y), ntree = 2L, seed = 1L,
                                    progress = FALSE), "taken as a factor")
  expect_identical(f$classes, c("c1", "c2"))
})

test_that("a per-class sampsize draws that many cases of every class in every tree", {
  set.seed(3)
  n <- 300
  x <- data.frame(a = rnorm(n), b = rnorm(n))
  y <- factor(ifelse(x$a + rnorm(n) > 2, "rare", ifelse(x$b > 0, "b", "c")))
  have <- table(y)
  cases <- list(
    list(replace = TRUE, size = c(rare = 10, b = 15, c = 15)),
    list(replace = FALSE, size = c(b = 20, rare = as.vector(have["rare"]), c = 5)),
    list(replace = TRUE, size = c(rare = 40, b = 0, c = 40)))
  for (cs in cases) {
    label <- paste(names(cs$size), cs$size, collapse = " ")
    fit <- single_forest(x, y, ntree = 6L, seed = 2L, replace = cs$replace,
                         sampsize = cs$size, keep.inbag = TRUE, progress = FALSE,
                         threads = 2L)
    drawn <- rowsum(fit$inbag, as.character(y))
    want <- cs$size[rownames(drawn)]
    expect_true(all(drawn == want), label = label)
    if (!cs$replace) expect_true(all(fit$inbag <= 1L), label = label)
    expect_identical(fit$sampsize, as.integer(sum(cs$size)), label = label)
    again <- single_forest(x, y, ntree = 6L, seed = 2L, replace = cs$replace,
                           sampsize = cs$size, keep.inbag = TRUE, progress = FALSE,
                           threads = 4L, chunk.size = 4L)
    expect_identical(again[c("forest", "inbag", "prob", "importance")],
                     fit[c("forest", "inbag", "prob", "importance")], label = label)
  }
  # joint: the same classes drawn in every data set, or sizes per data set
  xs <- list(p = x[1:150, ], q = x[151:300, ])
  ys <- list(p = y[1:150], q = y[151:300])
  jf <- joint_forest(xs, ys, ntree = 4L, seed = 1L, keep.inbag = TRUE, progress = FALSE,
                     sampsize = list(p = c(rare = 5, b = 10, c = 10), q = c(rare = 3, b = 4, c = 4)))
  expect_identical(unname(jf$sampsize), c(25L, 11L))
  for (s in 1:2) {
    drawn <- rowsum(jf$inbag[seq_len(150), s, ], as.character(ys[[s]]))
    want <- list(c(b = 10, c = 10, rare = 5), c(b = 4, c = 4, rare = 3))[[s]]
    expect_true(all(drawn == want[rownames(drawn)]), info = paste("data set", s))
  }
})

test_that("one stratum of every case in case order draws what the plain draw draws", {
  dd <- class_data(50, 2L, 4L)
  d <- Talvo:::prepare_single(dd$x, dd$y)
  sets <- lapply(c(a = 1L, b = 2L), function(i) class_data(50 - 10 * (i - 1), 2L, i))
  jd <- Talvo:::prepare_joint(lapply(sets, `[[`, "x"), lapply(sets, `[[`, "y"))
  streams <- Talvo:::tree_streams(5L, 3L)
  grow <- function(d, s, strata = NULL) {
    r <- Talvo:::grow_request(d, s, 3L, streams = streams)
    r$settings["strata"] <- list(strata)
    .Call("Iface_growForest", r, PACKAGE = "Talvo")
  }
  for (replace in c(TRUE, FALSE)) {
    s <- list(nodesize = 1L, mtry = 2L, replace = replace,
              sampsize = if (replace) 50L else 32L, threads = 1L)
    s$node_capacity <- 2L * s$sampsize + 1L
    one <- as.integer(c(1L, 1L, 0L, 50L, s$sampsize, 0:49))
    expect_identical(grow(d, s, one), grow(d, s), info = paste("replace", replace))
    # joint: every data set one stratum (sizes 50 and 40)
    s$sampsize <- c(50L, if (replace) 40L else 30L)
    s$node_capacity <- 2L * sum(s$sampsize) + 1L
    a_block <- c(1L, 0L, 50L, 50L, 0:49)
    b_block <- c(1L, 0L, 40L, s$sampsize[2], 0:39)
    one <- as.integer(c(2L, 2L + length(a_block), a_block, b_block))
    expect_identical(grow(jd, s, one), grow(jd, s), info = paste("joint, replace", replace))
  }
})

test_that("a per-class sampsize that no class can give is refused", {
  dd <- class_data(40, 2L, 1L)
  n1 <- sum(dd$y == "c1")
  cases <- list(
    list(quote(single_forest(dd$x, dd$y, sampsize = c(c1 = n1 + 1, c2 = 2), replace = FALSE)),
         sprintf("'sampsize' draws %d of class 'c1', which has only %d case", n1 + 1, n1)),
    list(quote(single_forest(dd$x, dd$y, sampsize = c(c1 = 2, zz = 2))),
         "names unknown class\\(es\\) 'zz'"),
    list(quote(single_forest(dd$x, dd$y, sampsize = c(c1 = 0, c2 = 0))), "draws no case"),
    # a class left out is not silently drawn zero times (give 0 to mean that)
    list(quote(single_forest(dd$x, dd$y, sampsize = c(c1 = 5))),
         "'sampsize' does not name class\\(es\\) 'c2'; give every class its count \\(0 to leave one out"),
    list(quote(joint_forest(list(a = dd$x, b = dd$x), list(a = dd$y, b = dd$y),
                            sampsize = list(a = c(c1 = 2, c2 = 2), b = c(c2 = 3)))),
         "'sampsize' for data set 'b' does not name class\\(es\\) 'c1'"),
    list(quote(single_forest(dd$x, dd$y, sampsize = c(c1 = 1.5, c2 = 2))), "whole numbers"),
    list(quote(joint_forest(list(a = dd$x), list(a = dd$y), sampsize = list(b = c(c1 = 1)))),
         "must name every data set"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("partial dependence, intervals, tests and plots take class forests", {
  sets <- lapply(c(a = 2L, b = 3L), function(s) class_data(60, 3L, s))
  dat <- rbind(cbind(sets$a$x, y = sets$a$y, g = "a"), cbind(sets$b$x, y = sets$b$y, g = "b"))
  jf <- joint_forest(y ~ ., data = dat, by = "g", ntree = 20L, seed = 2L, importance = TRUE,
                     progress = FALSE)
  # the mean predicted probability of the class over the data set's cases
  pd <- partial_dependence(jf, "v1", dat, grid = c(-1, 1), class = "c2")
  expect_identical(attr(pd, "response"), "P(c2)")
  for (s in c("a", "b")) {
    rows <- dat[dat$g == s, 1:4]
    for (v in c(-1, 1)) {
      at <- rows
      at$v1 <- v
      want <- mean(predict(jf, stats::setNames(list(at), s), type = "prob")[[s]][, "c2"])
      expect_equal(pd$yhat[pd$set == s & pd$v1 == v], want, info = paste(s, v))
    }
  }
  expect_identical(partial_dependence(jf, "v1", dat, grid = 3)$yhat,
                   partial_dependence(jf, "v1", dat, grid = 3, class = "c3")$yhat)
  expect_error(partial_dependence(jf, "v1", dat, class = "zz"), "must name one class")
  expect_s3_class(importance_ci(jf, dat, B = 10, seed = 1), "data.frame")
  expect_s3_class(importance_test(jf, dat, S = 3, seed = 1), "data.frame")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent({ plot(jf); plot(jf, type = "permutation"); plot(oob_error(jf)); plot(pd) })
})

test_that("a class forest with damaged class counts is refused before any walk", {
  dd <- class_data(40, 2L, 1L)
  # the counts of every node, as fits saved before the packed form hold them
  fit <- with_grown_trees(single_forest(dd$x, dd$y, ntree = 3L, seed = 1L, progress = FALSE))
  damage <- list(
    negative = function(cc) { cc[1] <- -1L; cc },
    missing = function(cc) { cc[2] <- NA_integer_; cc },
    doubles = function(cc) cc + 0,
    shape = function(cc) cc[, -1L, , drop = FALSE])
  for (name in names(damage)) {
    bad <- fit
    bad$forest$class_count <- damage[[name]](bad$forest$class_count)
    expect_error(predict(bad, dd$x[1:2, ]), "class counts \\(forest\\$class_count\\) are damaged",
                 info = name)
  }
})

test_that("an interrupt returns the class trees finished so far, with their figures", {
  dd <- class_data(80, 3L, 9L)
  grow <- function(ntree) single_forest(dd$x, dd$y, ntree = ntree, chunk.size = 2L,
                                        seed = 4L, importance = TRUE, threads = 2L,
                                        progress = FALSE)
  with_interrupt_at("add_chunk",
    expect_warning(part <- grow(10L), "interrupted after 4 of 10 trees"))
  first4 <- grow(4L)
  for (f in c("forest", "importance", "importance_oob", "importance_oob_brier", "prob",
              "predicted", "error", "confusion", "brier"))
    expect_identical(part[[f]], first4[[f]], info = f)
})

test_that("pooling_benefit() compares class forests by each case's Brier score", {
  sets <- lapply(c(a = 4L, b = 5L), function(s) class_data(50, 2L, s))
  dat <- rbind(cbind(sets$a$x, y = sets$a$y, g = "a"), cbind(sets$b$x, y = sets$b$y, g = "b"))
  jf <- joint_forest(y ~ ., data = dat, by = "g", ntree = 15L, seed = 3L, progress = FALSE)
  pb <- pooling_benefit(jf, dat, seed = 1L)
  expect_identical(names(pb)[3:4], c("joint_brier", "alone_brier"))
  for (s in c("a", "b")) {
    ok <- jf$oob_times[[s]] > 0
    onehot <- outer(as.integer(sets[[s]]$y), 1:2, `==`) + 0
    expect_equal(pb$joint_brier[pb$set == s],
                 mean(rowSums((unname(jf$prob[[s]]) - onehot)^2)[ok]), info = s)
  }
})

test_that("forests grown again (intervals, tests, pooling) keep a per-class sampsize's draw", {
  dd <- class_data(90, 3L, 8L)
  size <- c(c1 = 10, c2 = 6, c3 = 8)
  fit <- single_forest(dd$x, dd$y, ntree = 3L, seed = 1L, sampsize = size, replace = FALSE,
                       progress = FALSE)
  sets <- Talvo:::training_sets(fit, list(x = dd$x, y = dd$y))
  rows <- c(1:30, 61:75)
  half <- list(x = lapply(sets$x, function(x) x[rows, ]), y = lapply(sets$y, function(y) y[rows]))
  again <- Talvo:::regrow(fit, half, seed = 2L, importance = FALSE, threads = 1L)
  # each class drawn in the fit's proportion to that class's cases
  want <- round(size * as.vector(table(dd$y[rows]) / table(dd$y)))
  expect_identical(unname(again$sampsize_class[, 1]), as.integer(pmax(1, want)))
  # a data set grown alone draws the classes as the joint forest drew them there
  sets2 <- lapply(c(a = 2L, b = 3L), function(s) class_data(60, 2L, s))
  jf <- joint_forest(lapply(sets2, `[[`, "x"), lapply(sets2, `[[`, "y"), ntree = 3L, seed = 1L,
                     sampsize = list(a = c(c1 = 5, c2 = 9), b = c(c1 = 7, c2 = 3)),
                     progress = FALSE)
  jsets <- Talvo:::training_sets(jf, list(x = lapply(sets2, `[[`, "x"), y = lapply(sets2, `[[`, "y")))
  for (s in 1:2)
    expect_identical(unname(Talvo:::grow_alone(jf, jsets, s, 1L, 1L)$sampsize_class[, 1]),
                     unname(jf$sampsize_class[, s]), label = paste("data set", s))
})

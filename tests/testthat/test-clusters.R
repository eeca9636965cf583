# Clustered cases: whole clusters drawn within each data set, out of bag only
# with the cluster, and the resampling of importance_ci()/importance_test()
# at the cluster level.

# Two data sets of clusters of unequal sizes (3 to 6 cases), the response
# shifted per cluster.
cluster_data <- function(seed = 1, clusters = c(a = 8, b = 6)) {
  set.seed(seed)
  out <- lapply(clusters, function(m) {
    size <- sample(3:6, m, replace = TRUE)
    id <- rep(sprintf("c%02d", seq_len(m)), size)
    n <- length(id)
    x <- data.frame(v1 = round(runif(n), 3), v2 = round(runif(n), 3), v3 = round(runif(n), 3))
    shift <- rnorm(m)[match(id, sprintf("c%02d", seq_len(m)))]
    list(x = x, y = 4 * x$v1 + shift + rnorm(n, sd = 0.2), id = id)
  })
  list(x = lapply(out, `[[`, "x"), y = lapply(out, `[[`, "y"), id = lapply(out, `[[`, "id"))
}
cd <- cluster_data()
cfit <- joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 6, importance = TRUE,
                     keep.inbag = TRUE, seed = 11)

# The plain model of tree t's cluster bootstrap: the tree's L'Ecuyer stream,
# its first substream, sample.int over the clusters of every data set in turn.
model_counts <- function(seed, t, id, size, replace = TRUE) {
  old <- RNGkind()[1]
  on.exit(RNGkind(old))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- .Random.seed
  for (i in seq_len(t - 1L)) s <- parallel::nextRNGStream(s)
  .Random.seed <<- parallel::nextRNGSubStream(s)
  lapply(seq_along(id), function(k) {
    labels <- levels(factor(id[[k]]))
    drawn <- labels[sample.int(length(labels), size[[k]], replace = replace)]
    structure(vapply(id[[k]], function(l) sum(drawn == l), 1L, USE.NAMES = FALSE),
              drawn = drawn)
  })
}

test_that("every tree draws whole clusters as the plain model of the cluster bootstrap does", {
  n <- lengths(cd$y)
  expect_identical(unname(cfit$sampsize), c(8L, 6L))
  for (t in seq_len(cfit$ntree)) {
    model <- model_counts(11, t, cd$id, c(8, 6))
    for (s in 1:2) expect_identical(cfit$inbag[seq_len(n[s]), s, t], c(model[[s]]))
  }
  # a case is out of bag exactly when its cluster is
  for (s in 1:2) {
    times <- colSums(cfit$inbag[seq_len(n[s]), s, ] == 0L)
    by_cluster <- tapply(seq_len(n[s]), cd$id[[s]], function(i)
      length(unique(lapply(i, function(j) cfit$inbag[j, s, ] == 0L))))
    expect_true(all(by_cluster == 1L))
    expect_identical(unname(cfit$oob_times[[s]]), unname(colSums(t(cfit$inbag[seq_len(n[s]), s, ]) == 0L)))
  }
  # without replacement: distinct clusters, the given number of them
  wo <- joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 3, replace = FALSE,
                     sampsize = c(a = 5, b = 3), keep.inbag = TRUE, seed = 2)
  for (t in 1:3) {
    model <- model_counts(2, t, cd$id, c(5, 3), replace = FALSE)
    for (s in 1:2) expect_identical(wo$inbag[seq_len(n[s]), s, t], c(model[[s]]))
  }
})

test_that("a clustered tree is the one-tree forest of its sample, and out-of-bag figures follow the clusters", {
  n <- lengths(cd$y)
  counts <- model_counts(11, 1, cd$id, c(8, 6))
  # the drawn clusters' cases, cluster after cluster in the order drawn
  rows <- lapply(1:2, function(s) unlist(lapply(attr(counts[[s]], "drawn"), function(l)
    which(cd$id[[s]] == l))))
  # every case of its sample is in its bag
  expect_warning(one <- joint_forest(Map(function(x, r) x[r, ], cd$x, rows), Map(`[`, cd$y, rows),
                                     ntree = 1, replace = FALSE, sampsize = lengths(rows),
                                     seed = 11), "no case was out of bag")
  first <- predict(cfit, cd$x, predict.all = TRUE)
  alone <- predict(one, cd$x)
  for (s in 1:2) expect_identical(unname(first[[s]]$individual[, 1]), unname(alone[[s]]))
  # the out-of-bag prediction: the mean over the trees that left the case's cluster out
  for (s in 1:2) {
    ind <- first[[s]]$individual
    out <- cfit$inbag[seq_len(n[s]), s, ] == 0L
    pred <- rowSums(ind * out) / rowSums(out)
    pred[rowSums(out) == 0] <- NA
    expect_equal(unname(cfit$predicted[[s]]), unname(pred))
  }
})

test_that("clustered forests are reproducible and the same for every number of threads", {
  again <- joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 6, importance = TRUE,
                        keep.inbag = TRUE, seed = 11, threads = 3L)
  on_cores <- joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 6, importance = TRUE,
                           keep.inbag = TRUE, seed = 11, cores = 2L, threads = 1L)
  for (field in c("importance", "importance_oob", "predicted", "mse", "forest", "inbag",
                  "importance_trees")) {
    expect_identical(again[[field]], cfit[[field]], info = field)
    expect_identical(on_cores[[field]], cfit[[field]], info = field)
  }
  other <- joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 6, seed = 12)
  expect_false(identical(other$importance, cfit$importance))
  # formula form: a column, a one-sided formula, and '.' leaves the column out
  df <- do.call(rbind, Map(function(x, y, id, s) data.frame(x, y = y, id = id, set = s),
                           cd$x, cd$y, cd$id, names(cd$x)))
  f1 <- joint_forest(y ~ ., data = df, by = "set", clusters = ~ id, ntree = 6,
                     importance = TRUE, keep.inbag = TRUE, seed = 11)
  f2 <- joint_forest(y ~ v1 + v2 + v3, data = df, by = "set", clusters = "id", ntree = 6,
                     importance = TRUE, keep.inbag = TRUE, seed = 11)
  expect_identical(f1$vars, c("v1", "v2", "v3"))
  expect_identical(unname(f1$importance_oob), unname(cfit$importance_oob))
  expect_identical(unname(f2$importance), unname(cfit$importance))
  expect_output(print(cfit), "as many draws as clusters, whole clusters")
})

test_that("cases that na.action drops leave their cluster labels behind", {
  y <- cd$y
  y$a[c(2, 9)] <- NA
  fit <- suppressMessages(joint_forest(cd$x, y, clusters = cd$id, ntree = 4,
                                       keep.inbag = TRUE, seed = 3))
  kept <- lapply(cd$x, function(x) seq_len(nrow(x)))
  kept$a <- kept$a[-c(2, 9)]
  expect_identical(unname(lapply(fit$clusters, as.character)), unname(Map(`[`, cd$id, kept)))
  same <- joint_forest(Map(function(x, r) x[r, ], cd$x, kept), Map(`[`, y, kept),
                       clusters = Map(`[`, cd$id, kept), ntree = 4, keep.inbag = TRUE, seed = 3)
  expect_identical(unname(fit$inbag), unname(same$inbag))
  expect_identical(unname(fit$importance), unname(same$importance))
  df <- do.call(rbind, Map(function(x, y, id, s) data.frame(x, y = y, id = id, set = s),
                           cd$x, y, cd$id, names(cd$x)))
  viaf <- suppressMessages(joint_forest(y ~ v1 + v2 + v3, data = df, by = "set",
                                        clusters = ~ id, ntree = 4, keep.inbag = TRUE, seed = 3))
  expect_identical(unname(viaf$importance), unname(same$importance))
})

test_that("class responses draw whole clusters, their leaves counting the cluster sample", {
  yc <- lapply(cd$y, function(y) factor(ifelse(y > median(y), "high", "low")))
  cf <- joint_forest(cd$x, yc, clusters = cd$id, ntree = 6, importance = TRUE,
                     keep.inbag = TRUE, seed = 11)
  n <- lengths(cd$y)
  for (t in 1:6) {
    model <- model_counts(11, t, cd$id, c(8, 6))
    for (s in 1:2) expect_identical(cf$inbag[seq_len(n[s]), s, t], c(model[[s]]))
  }
  # every tree's leaves hold the classes of its in-bag draws
  counts <- with_grown_trees(cf)$forest$class_count
  for (t in 1:6) for (s in 1:2) {
    bag <- cf$inbag[seq_len(n[s]), s, t]
    expect_equal(sum(counts[, , s, t]), sum(bag))
    expect_equal(unname(rowSums(counts[, , s, t])),
                 unname(as.vector(tapply(bag, yc[[s]], sum))))
  }
  again <- joint_forest(cd$x, yc, clusters = cd$id, ntree = 6, importance = TRUE,
                        keep.inbag = TRUE, seed = 11, threads = 3L)
  expect_identical(again$importance_oob, cf$importance_oob)
  expect_identical(again$predicted, cf$predicted)
  expect_true(all(is.finite(cf$importance_oob)))
})

test_that("a single-data-set forest draws whole clusters too", {
  x <- cd$x$a; y <- cd$y$a; id <- cd$id$a
  sf <- single_forest(x, y, clusters = id, ntree = 5, importance = TRUE, keep.inbag = TRUE,
                      seed = 7)
  expect_identical(unname(sf$sampsize), 8L)
  for (t in 1:5) expect_identical(sf$inbag[, t], c(model_counts(7, t, list(id), 8)[[1]]))
  out <- sf$inbag == 0L
  ind <- predict(sf, x, predict.all = TRUE)$individual
  pred <- rowSums(ind * out) / rowSums(out)
  pred[rowSums(out) == 0] <- NA
  expect_equal(unname(sf$predicted), unname(pred))
  again <- single_forest(y ~ ., data = data.frame(x, y = y, id = id), clusters = ~ id,
                         ntree = 5, importance = TRUE, keep.inbag = TRUE, seed = 7, threads = 2L)
  expect_identical(again$vars, c("v1", "v2", "v3"))
  expect_identical(unname(again$importance_oob), unname(sf$importance_oob))
  ci <- importance_ci(sf, list(x = x, y = y), B = 3, seed = 1, threads = 1L)
  expect_identical(dim(attr(ci, "replicates")), c(3L, 1L, 3L))
  expect_output(print(sf), "whole clusters")
})

test_that("bad clusters are refused, naming the argument and the data set", {
  cases <- list(
    list(list(a = cd$id$a), "no labels for data set\\(s\\) 'b'"),
    list(list(a = cd$id$a, b = cd$id$b[-1]), "'clusters' for data set 'b' must have one label per case"),
    list(list(a = replace(cd$id$a, 3, NA), b = cd$id$b), "data set 'a' has missing labels \\(case 3\\)"),
    list(list(a = cd$id$a, z = cd$id$b), "unknown data set\\(s\\) 'z'"),
    list("id", "must be a list with one vector"))
  for (k in cases)
    expect_error(joint_forest(cd$x, cd$y, clusters = k[[1]], ntree = 2, seed = 1), k[[2]])
  expect_error(joint_forest(cd$x, cd$y, clusters = cd$id, sampsize = 7, ntree = 2, seed = 1),
               "'sampsize' for data set 'b' must be a whole number of clusters from 1 to 6")
  expect_error(joint_forest(cd$x, cd$y, clusters = cd$id, rng = "sequential", ntree = 2, seed = 1),
               "needs rng = \"per-tree\"")
  grouped_x <- list(a = cd$x$a, b = stats::setNames(cd$x$b, c("m1", "m2", "m3")))
  expect_error(joint_forest(grouped_x, cd$y, groups = list(v1 = "m1", v2 = "m2", v3 = "m3"),
                            clusters = cd$id, ntree = 2, seed = 1),
               "'clusters' is not available with 'groups'")
  # a per-class sampsize draws cases by class, clusters are drawn whole
  iris_id <- rep(1:50, each = 3)
  expect_error(single_forest(iris[1:4], iris$Species, clusters = iris_id, ntree = 2, seed = 1,
                             sampsize = c(setosa = 5, versicolor = 5, virginica = 5)),
               "a per-class 'sampsize' is not available with 'clusters'")
  df <- data.frame(cd$x$a, y = cd$y$a, id = cd$id$a)
  expect_error(joint_forest(y ~ ., data = df, by = rep(1, nrow(df)), clusters = ~ nope),
               "'clusters': 'data' has no column 'nope'")
})

test_that("importance_ci() subsamples whole clusters and importance_test() keeps clusters together", {
  ci <- importance_ci(cfit, cd, B = 4, pairs = FALSE, seed = 3, threads = 1L)
  expect_identical(dim(attr(ci, "replicates")), c(3L, 2L, 4L))
  # with clusters: three quarters of the clusters by default, and t quantiles
  # on (clusters - 1) degrees of freedom, 8 and 6 clusters here
  expect_identical(attr(ci, "ratio"), 0.75)
  expect_equal(ci$upper - ci$estimate, qt(0.975, c(7, 5)[match(ci$set, c("a", "b"))]) * ci$se)
  # the subsample of replicate 1: three quarters of the clusters of every data set
  seeds <- Talvo:::job_seeds(3L, 4L)
  set.seed(seeds[1L, 1L])
  rows <- lapply(1:2, function(s) {
    members <- split(seq_along(cd$id[[s]]), cd$id[[s]])
    sort(unlist(members[sample.int(length(members), floor(0.75 * length(members)))],
                use.names = FALSE))
  })
  sub <- joint_forest(Map(function(x, r) x[r, ], cd$x, rows), Map(`[`, cd$y, rows),
                      clusters = Map(`[`, cd$id, rows), ntree = 6, importance = TRUE,
                      seed = seeds[2L, 1L])
  expect_identical(unname(attr(ci, "replicates")[, , 1]), unname(sub$importance_oob))
  expect_identical(unname(sub$sampsize), c(6L, 4L))
  # a ratio given is used as it is; the pairs' t quantile takes the fewer clusters
  half <- importance_ci(cfit, cd, B = 3, ratio = 0.5, seed = 3, threads = 1L)
  expect_identical(attr(half, "ratio"), 0.5)
  pair <- half[!is.na(half$versus), ]
  expect_equal(pair$upper - pair$estimate, qt(0.975, 5) * pair$se)
  expect_identical(ci, importance_ci(cfit, cd, B = 4, pairs = FALSE, seed = 3, threads = 2L))
  # the printed design counts clusters, not cases
  paired <- importance_ci(cfit, cd, B = 2, seed = 3, threads = 1L)
  shown <- capture.output(print(paired))
  expect_match(shown[1L], "subsamples of 0.75 of the clusters of every data set", fixed = TRUE)
  expect_identical(shown[2L], sprintf("Differences between data sets: on subsamples of %d clusters of every data set",
                                      attr(paired, "equal_size")))
  expect_identical(shown[3L], "Quantiles: Student's t on the data set's clusters less one")
  # a permuted response: every cluster holds the responses of one cluster of its size
  set.seed(5)
  y <- cd$y$a
  p <- Talvo:::permute_response(y, factor(cd$id$a))
  groups <- split(y, cd$id$a)
  moved <- split(p, cd$id$a)
  expect_setequal(unname(vapply(moved, function(v) paste(sort(v), collapse = " "), "")),
                  unname(vapply(groups, function(v) paste(sort(v), collapse = " "), "")))
  expect_false(identical(p, y))
  # the variable null moves a column's values by the same scheme
  set.seed(5)
  expect_identical(y[Talvo:::permute_order(length(y), factor(cd$id$a))], p)
  tv <- importance_test(cfit, cd, S = 2, null = "variable", var = "v1", seed = 4, threads = 1L)
  expect_identical(dim(attr(tv, "null")), c(1L, 2L, 2L))
  tt <- importance_test(cfit, cd, S = 3, seed = 4, threads = 1L)
  expect_identical(tt, importance_test(cfit, cd, S = 3, seed = 4, threads = 2L, cores = 2L))
  expect_error(importance_ci(cfit, list(x = lapply(cd$x, head, 10), y = lapply(cd$y, head, 10)),
                             B = 2), "clusters|cases")
})

test_that("pooling_benefit() on clusters takes the standard error of cluster totals", {
  p <- pooling_benefit(cfit, cd, seed = 3, threads = 1L)
  expect_output(print(p), "paired over the clusters")
  seeds <- Talvo:::job_seeds(3L, 2L)
  for (s in 1:2) {
    alone <- joint_forest(cd$x[s], cd$y[s], clusters = cd$id[s], ntree = 6, seed = seeds[1L, s])
    y <- cd$y[[s]]
    d <- (y - cfit$predicted[[s]])^2 - (y - alone$predicted[[1]])^2
    ok <- is.finite(d)
    total <- tapply(d[ok] - mean(d[ok]), cd$id[[s]][ok], sum)
    g <- length(total)
    expect_equal(p$difference[s], mean(d[ok]))
    expect_equal(p$se[s], sqrt(g / (g - 1) * sum(total^2)) / sum(ok))
    expect_equal(p$upper[s] - p$difference[s], qt(0.975, g - 1) * p$se[s])
  }
})

test_that("without clusters every forest and resampling draw is as before", {
  plain <- joint_forest(cd$x, cd$y, ntree = 6, importance = TRUE, keep.inbag = TRUE, seed = 11)
  null <- joint_forest(cd$x, cd$y, clusters = NULL, ntree = 6, importance = TRUE,
                       keep.inbag = TRUE, seed = 11)
  null$call <- plain$call
  expect_identical(null, plain)
  expect_null(plain$clusters)
  set.seed(9); a <- Talvo:::subsample_cases(20L, 7L); set.seed(9)
  expect_identical(a, sort(sample.int(20L, 7L)))
  set.seed(9); a <- Talvo:::permute_response(1:20 + 0.5); set.seed(9)
  expect_identical(a, sample(1:20 + 0.5))
  set.seed(9); a <- Talvo:::permute_order(20L); set.seed(9)
  expect_identical(a, sample.int(20L))
  # forests drawn by other clusters, or without them, are not combined
  other_ids <- lapply(cd$id, function(id) paste0(id, substr(id, 3, 3) > "4"))
  expect_error(combine(cfit, joint_forest(cd$x, cd$y, clusters = other_ids, ntree = 2,
                                          keep.inbag = TRUE, importance = TRUE, seed = 1)),
               "differs from forest 1 in 'clusters'")
  expect_error(combine(cfit, plain), "differs from forest 1")
  both <- combine(cfit, joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 2, importance = TRUE,
                                     keep.inbag = TRUE, seed = 1))
  expect_identical(both$ntree, 8L)
  expect_identical(both$clusters, cfit$clusters)
  # parts of one clustered forest join to the whole
  whole <- joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 5, keep.inbag = TRUE, seed = 21)
  parts <- c(joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 2, keep.inbag = TRUE, seed = 21),
             joint_forest(cd$x, cd$y, clusters = cd$id, ntree = 3, first.tree = 3,
                          keep.inbag = TRUE, seed = 21))
  expect_identical(parts$inbag, whole$inbag)
  expect_identical(parts$importance, whole$importance)
  expect_equal(parts$predicted, whole$predicted)  # sums of the parts added once
})

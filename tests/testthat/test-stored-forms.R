# The two forms a fit keeps its trees in: packed (what a walk reads, the
# doubles in byte planes) and the growers' layouts (fits saved before the
# packed form). Every figure and prediction is the same from both; fits of
# the older form still predict, summarise and combine.

stored_form_fits <- function(...) {
  set.seed(9)
  n <- 80
  x <- data.frame(a = round(runif(n), 2), b = rnorm(n),
                  f = factor(sample(c("p", "q", "r", "s"), n, TRUE)))
  y <- 2 * x$a - x$b + (x$f == "q") + rnorm(n, sd = 0.3)
  cls <- cut(y, c(-Inf, 0, 1.5, Inf), labels = c("lo", "mid", "hi"))
  holes <- x
  holes$a[sample(n, 12)] <- NA
  xs <- list(s1 = x[1:50, c("a", "b")], s2 = x[51:80, c("a", "b")])
  grow <- function(f, ...) f(..., ntree = 5, seed = 3, progress = FALSE)
  list(
    single = list(grow(single_forest, x, y), x[1:9, ]),
    holes = list(grow(single_forest, holes, y, importance = TRUE), holes[5:20, ]),
    joint = list(grow(joint_forest, xs, list(s1 = y[1:50], s2 = y[51:80])), xs),
    grouped = list(grow(joint_forest, list(s1 = xs$s1, s2 = data.frame(m1 = xs$s2$a, m2 = xs$s2$b,
                                                                       m3 = xs$s2$a)),
                        list(s1 = y[1:50], s2 = y[51:80]),
                        groups = list(a = c("m1", "m3"), b = "m2")), NULL),
    class = list(grow(single_forest, x, cls, importance = TRUE), x[3:30, ]),
    joint_class = list(grow(joint_forest, xs, list(s1 = cls[1:50], s2 = cls[51:80])),
                       xs))
}

test_that("packed trees expand to the growers' trees, and every prediction is the same", {
  packed <- stored_form_fits()
  was <- options(talvo.stored_trees = "grown")
  grown <- stored_form_fits()
  options(was)
  for (kind in names(packed)) {
    p <- packed[[kind]][[1]]
    g <- grown[[kind]][[1]]
    expect_true(Talvo:::is_packed(p$forest), label = kind)
    expect_false(Talvo:::is_packed(g$forest), label = kind)
    # the growers' trees but for what no walk reads: inner nodes' values and
    # counts
    want <- g$forest
    want$value[want$status != -1L] <- 0
    if (!is.null(want$class_count)) {
      leaf <- rep(as.vector(want$status == -1L), each = dim(want$class_count)[1])
      want$class_count[!leaf] <- 0L
    }
    expect_identical(with_grown_trees(p)$forest, want, label = kind)
    other <- c("forest", "call")
    expect_identical(unclass(p)[setdiff(names(p), other)], unclass(g)[setdiff(names(g), other)],
                     label = kind)
    new <- packed[[kind]][[2]]
    if (is.null(new)) next
    types <- if (!is.null(p$classes)) c("class", "prob") else "response"
    for (type in types)
      expect_identical(predict(p, new, predict.all = TRUE, type = type, threads = 2),
                       predict(g, new, predict.all = TRUE, type = type), label = paste(kind, type))
    expect_lt(length(serialize(p, NULL)), length(serialize(g, NULL)), label = kind)
  }
})

test_that("a packed forest edited after a prediction predicts from its new trees", {
  # the reader keeps the last expansion for the next call on the same trees
  fits <- stored_form_fits()
  s <- fits$single[[1]]
  new <- fits$single[[2]]
  before <- predict(s, new, predict.all = TRUE)$individual
  edited <- s
  # the first leaf value's low byte: the first tree's prediction of some case moves
  edited$forest$value[1] <- as.raw(bitwXor(as.integer(edited$forest$value[1]), 1L))
  after <- predict(edited, new, predict.all = TRUE)$individual
  expect_false(identical(after[, 1], before[, 1]))
  expect_identical(after[, -1], before[, -1])
  expect_identical(predict(s, new, predict.all = TRUE)$individual, before)
  # an edit in place, the same vector: R copies it on the first edit only
  v <- edited$forest$value
  v[2] <- as.raw(bitwXor(as.integer(v[2]), 1L))
  edited$forest$value <- v
  expect_false(identical(predict(edited, new, predict.all = TRUE)$individual, after))
})

test_that("a packed fit saved and read in a new R session predicts the same", {
  fits <- stored_form_fits()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(c(file, paste0(file, ".out"))))
  saveRDS(fits, file)
  lib <- dirname(getNamespaceInfo(asNamespace("Talvo"), "path"))
  code <- sprintf(paste0(
    "library(Talvo, lib.loc = '%s'); fits <- readRDS('%s'); ",
    "out <- lapply(fits, function(f) if (!is.null(f[[2]])) predict(f[[1]], f[[2]], ",
    "predict.all = TRUE, type = if (is.null(f[[1]]$classes)) 'response' else 'prob')); ",
    "saveRDS(out, '%s.out')"), lib, file, file)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  there <- readRDS(paste0(file, ".out"))
  for (kind in names(fits)) {
    f <- fits[[kind]]
    if (is.null(f[[2]])) next
    expect_identical(there[[kind]],
                     predict(f[[1]], f[[2]], predict.all = TRUE,
                             type = if (is.null(f[[1]]$classes)) "response" else "prob"),
                     label = kind)
  }
})

test_that("fits saved in the growers' layouts still predict, summarise and combine", {
  # saved by the build before the packed form, with its predictions
  old <- readRDS(test_path("fixtures", "grown-form-fits.rds"))
  for (kind in names(old$fits)) expect_false(Talvo:::is_packed(old$fits[[kind]]$forest))
  new <- old$new
  expect_identical(predict(old$fits$single, new, predict.all = TRUE), old$predicted$single)
  expect_identical(predict(old$fits$joint, list(s1 = new[c("a", "b")], s2 = new[c("a", "b")])),
                   old$predicted$joint)
  expect_identical(predict(old$fits$class, new, type = "prob"), old$predicted$class)
  for (f in old$fits) expect_output(print(summary(f)), "Top")
  # joined with trees grown now: the same as one fit of all the trees
  later <- single_forest(old$x, old$y, ntree = 2, first.tree = 4, seed = 1, progress = FALSE,
                         keep.inbag = TRUE)
  both <- c(old$fits$single, later)
  whole <- single_forest(old$x, old$y, ntree = 5, seed = 1, progress = FALSE, keep.inbag = TRUE)
  expect_true(Talvo:::is_packed(both$forest))
  expect_identical(predict(both, new), predict(whole, new))
  expect_identical(both$importance, whole$importance)
})

test_that("damaged packed trees are refused, naming the routine and the field", {
  fits <- stored_form_fits()
  s <- fits$single[[1]]
  j <- fits$joint[[1]]
  k <- fits$class[[1]]
  cases <- list(
    list(s, function(tr) { tr$status[1] <- as.raw(200); tr }, "'trees\\$status' holds a status other"),
    list(s, function(tr) { tr$status[1] <- as.raw(8); tr }, "root is empty"),
    list(s, function(tr) { tr$var[1] <- as.raw(9); tr }, "'trees\\$var' holds a split variable outside"),
    list(s, function(tr) { tr$value <- tr$value[-1]; tr }, "'trees\\$value' must be a raw vector of length"),
    list(s, function(tr) { tr$var <- as.double(tr$var); tr }, "'trees\\$var' must be an integer vector"),
    list(s, function(tr) { tr$size[1] <- tr$size[1] + 2L; tr }, "'trees\\$status' must be a raw vector"),
    list(s, function(tr) { tr$size[1] <- 0L; tr }, "'trees\\$size' holds a tree size outside"),
    list(s, function(tr) { tr$packed <- 2L; tr }, "'trees\\$packed'"),
    list(s, function(tr) {
      # the root's split point, on the factor: no set of categories
      tr$var[1] <- as.raw(3)
      n <- length(tr$point) / 8
      tr$point[7 * n + 1] <- as.raw(0x3f)
      tr
    }, "'trees\\$point' holds a categorical split without a valid category set"),
    list(j, function(tr) { tr$sets <- 3L; tr }, "'trees\\$sets' does not match"),
    list(j, function(tr) {
      # a split whose children lie beyond its tree
      tr$status[seq_len(tr$size[1])] <- as.raw(5)
      tr
    }, "children are not later nodes"),
    list(k, function(tr) { tr$class_count <- tr$class_count[-1]; tr },
         "'trees\\$class_count' must be a raw vector"),
    list(k, function(tr) { tr$classes <- 5L; tr }, "'trees\\$classes' does not match"))
  for (i in seq_along(cases)) {
    f <- cases[[i]][[1]]
    bad <- f
    bad$forest <- cases[[i]][[2]](f$forest)
    new <- if (identical(f$kind, "single")) fits$single[[2]] else fits$joint[[2]]
    if (!is.null(f$classes)) new <- fits$class[[2]]
    expect_error(predict(bad, new), paste0("Iface_(predictionSums|classShares): .*", cases[[i]][[3]]),
                 label = paste("case", i))
  }
  # a packed forest missing a field is refused by the R layer, as a grown one
  bad <- s
  bad$forest$point <- NULL
  expect_error(predict(bad, fits$single[[2]]), "stored trees are damaged.*'point' are missing")
})

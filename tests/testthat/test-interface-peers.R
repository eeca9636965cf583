# Living beside the other forest packages: importance() and combine() keep
# working for every package's forests whatever the order of attaching.

peer_fit <- function(...) single_forest(mpg ~ ., data = mtcars, ntree = 6, seed = 1,
                                        progress = FALSE, ...)

test_that("importance() understands randomForest's type numbers and refuses others", {
  fit <- peer_fit(importance = TRUE)
  cases <- list(
    list(type = 1, expect = fit$importance_oob),
    list(type = 2L, expect = fit$importance),
    list(type = "perm", expect = fit$importance_oob),
    list(type = "purity", expect = fit$importance))
  for (case in cases)
    expect_identical(importance(fit, type = case$type), case$expect, info = format(case$type))
  for (bad in list(3, 0, c(1, 2), NA_real_, "gini", NA_character_, TRUE))
    expect_error(importance(fit, type = bad), "'type' must be \"purity\" or \"permutation\"",
                 info = format(bad))
  expect_identical(importance(fit), fit$importance)
})

test_that("objects of no forest package get a clear error from importance() and combine()", {
  expect_error(importance(lm(mpg ~ wt, mtcars)), "'x' must be a Talvo forest, not lm")
  expect_error(combine(peer_fit(), lm(mpg ~ wt, mtcars)),
               "argument 2 of 'combine' is not a Talvo forest")
})

test_that("c() combines Talvo forests as combine() does", {
  a <- peer_fit(importance = TRUE)
  b <- single_forest(mpg ~ ., data = mtcars, ntree = 4, seed = 2, importance = TRUE,
                     progress = FALSE)
  ab <- c(a, b)
  ref <- combine(a, b)
  expect_s3_class(ab, "single_forest")
  expect_identical(ab$ntree, 10L)
  for (f in c("importance", "importance_oob", "predicted", "mse", "forest"))
    expect_identical(ab[[f]], ref[[f]], info = f)
  third <- single_forest(mpg ~ ., data = mtcars, ntree = 6, seed = 3, importance = TRUE,
                         progress = FALSE)
  expect_identical(c(a, b, third)$ntree, 16L)
})

# Every order of attaching runs in a fresh R process, since attaching cannot
# be undone in this one. Each process reports, as a named logical vector,
# whether every package's importance() and combine() did their work. The
# peers' checks are also run without Talvo, in the same order: the two peers
# mask each other's importance(), and Talvo must break nothing that works
# without it.
peer_script <- function(order) {
  attach_all <- paste(sprintf("suppressPackageStartupMessages(library(%s))", order),
                      collapse = "\n")
  paste(attach_all, '
ok <- function(expr) isTRUE(tryCatch(expr, error = function(e) FALSE))
set.seed(1)
rf <- randomForest::randomForest(mpg ~ ., data = mtcars, ntree = 5, importance = TRUE)
rg <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 4, num.threads = 1,
                     importance = "impurity", seed = 1)
res <- c(
  rf = ok(identical(importance(rf), randomForest::importance(rf))),
  rf_type = ok(identical(importance(rf, type = 2), randomForest::importance(rf, type = 2))),
  rf_combine = ok(identical(combine(rf, rf)$ntree, 10)),
  ranger = ok(identical(importance(rg), ranger::importance(rg))))
if (isNamespaceLoaded("Talvo")) {
  fit <- Talvo::single_forest(mpg ~ ., data = mtcars, ntree = 6, seed = 1,
                              importance = TRUE, progress = FALSE)
  fit2 <- Talvo::single_forest(mpg ~ ., data = mtcars, ntree = 4, seed = 2,
                               progress = FALSE)
  res <- c(res,
    talvo = ok(identical(importance(fit), fit$importance)),
    talvo_type1 = ok(identical(importance(fit, type = 1), fit$importance_oob)),
    talvo_c = ok(identical(c(fit, fit2)$ntree, 10L)))
}
writeLines(paste(deparse(res, width.cutoff = 500L), collapse = ""))')
}

run_peer_script <- function(order) {
  f <- tempfile(fileext = ".R")
  on.exit(unlink(f))
  writeLines(peer_script(order), f)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", f),
                                  stdout = TRUE, stderr = TRUE))
  res <- tryCatch(eval(parse(text = out[length(out)])), error = function(e) NULL)
  if (!is.logical(res)) stop("the attaching run failed:\n", paste(out, collapse = "\n"))
  res
}

test_that("importance() and combine() work for every package's forests in every order of attaching", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  orders <- list(c("Talvo", "randomForest", "ranger"),
                 c("randomForest", "ranger", "Talvo"),
                 c("ranger", "Talvo", "randomForest"),
                 c("randomForest", "Talvo", "ranger"),
                 c("ranger", "randomForest", "Talvo"))
  for (order in orders) {
    label <- paste(order, collapse = " then ")
    with <- run_peer_script(order)
    without <- run_peer_script(setdiff(order, "Talvo"))
    talvo <- c("talvo", "talvo_type1", "talvo_c")
    expect_true(all(with[talvo]), info = paste0(label, ": ",
                paste(talvo[!with[talvo]], collapse = ", ")))
    broken <- names(without)[without & !with[names(without)]]
    expect_identical(broken, character(0), info = label)
    # attached last, Talvo hands every peer's forest to its owner
    if (order[3] == "Talvo") expect_true(all(with), info = label)
  }
})

test_that("Talvo's own importance() and combine() hand the peers' forests on", {
  skip_if_not_installed("randomForest")
  set.seed(1)
  rf <- randomForest::randomForest(mpg ~ ., data = mtcars, ntree = 5)
  expect_identical(Talvo::importance(rf), randomForest::importance(rf))
  expect_identical(Talvo::combine(rf, rf)$ntree, 10)
  # importance() on a Talvo forest through randomForest's generic
  fit <- peer_fit()
  expect_identical(randomForest::importance(fit), fit$importance)
  skip_if_not_installed("ranger")
  rg <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 4, num.threads = 1,
                       importance = "impurity", seed = 1)
  expect_identical(Talvo::importance(rg), ranger::importance(rg))
  expect_identical(ranger::importance(fit), fit$importance)
  expect_error(Talvo::combine(rg, rg), "ranger has no combine\\(\\)")
})

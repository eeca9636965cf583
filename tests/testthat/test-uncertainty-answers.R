# The uncertainty functions' answers: whole or not at all when interrupted,
# in one unit for extreme responses, comparisons of data sets at equal size,
# the test of one variable, and results that keep their labels and print
# after subsetting.

jd <- interface_joint_data()
jfit <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 4, chunk.size = 2)
seq_fit <- joint_forest(jd$x, jd$y, ntree = 6, importance = TRUE, seed = 4, chunk.size = 2,
                        rng = "sequential")

test_that("an interrupt stops importance_ci() and importance_test() whole, random state kept", {
  # where an interrupt can arrive while a replicate forest grows: between
  # chunks of trees on either random stream, and in the permutation phase
  cases <- list(list(jfit, "add_chunk"), list(seq_fit, "grow_joint_chunk"),
                list(seq_fit, "perm_joint"))
  calls <- list(
    function(fit) importance_ci(fit, jd, B = 3, seed = 1, threads = 1, progress = FALSE),
    function(fit) importance_test(fit, jd, S = 2, sets = "a", seed = 1, threads = 1,
                                  progress = FALSE))
  for (case in cases) for (call in calls) {
    set.seed(7); before <- .Random.seed
    got <- with_interrupt_at(case[[2]], tryCatch(
      withCallingHandlers(call(case[[1]]), warning = function(w) stop("warned: ", conditionMessage(w))),
      interrupt = function(e) "interrupted"), k = 2L)
    expect_identical(got, "interrupted", label = case[[2]])
    expect_identical(.Random.seed, before, label = case[[2]])
  }
  # a forest grown directly still returns the trees grown so far
  with_interrupt_at("add_chunk", expect_warning(
    part <- joint_forest(jd$x, jd$y, ntree = 6, chunk.size = 2, seed = 4), "interrupted after"))
  expect_identical(part$ntree, 4L)
})

test_that("a response scaled by a power of two scales every importance figure alike", {
  plain <- joint_forest(jd$x, jd$y, ntree = 5, importance = TRUE, seed = 2)
  for (k in c(-450, 450)) {
    y <- lapply(jd$y, function(v) v * 2^k)
    fit <- joint_forest(jd$x, y, ntree = 5, importance = TRUE, seed = 2)
    label <- paste("2 ^", k)
    for (type in c("purity", "permutation")) {
      expect_identical(fit$importance_trees[[type]],
                       plain$importance_trees[[type]] * 2^(2 * k), label = label)
      expect_identical(importance(fit, type, se = TRUE)$se,
                       importance(plain, type, se = TRUE)$se * 2^(2 * k), label = label)
    }
    expect_identical(importance(fit, "permutation", scale = TRUE),
                     importance(plain, "permutation", scale = TRUE), label = label)
    # the subsample intervals too, without overflowing on the way
    ci <- importance_ci(fit, list(x = jd$x, y = y), B = 2, seed = 3, threads = 1,
                        progress = FALSE)
    ci_plain <- importance_ci(plain, jd, B = 2, seed = 3, threads = 1, progress = FALSE)
    for (col in c("estimate", "se", "lower", "upper"))
      expect_identical(ci[[col]], ci_plain[[col]] * 2^(2 * k), label = paste(label, col))
    # combining keeps the unit: the per-tree gains are not scaled twice
    both <- combine(fit, fit)
    expect_identical(both$importance_trees$purity[, , 1:5], fit$importance_trees$purity,
                     label = label)
    expect_identical(both$importance, fit$importance, label = label)
  }
})

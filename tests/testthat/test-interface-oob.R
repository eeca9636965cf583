# The out-of-bag figures against a plain R computation from the per-tree
# predictions, the bootstrap counts and the .C permutation routine.

test_that("out-of-bag predictions average the trees in which a case is out of bag", {
  jd <- interface_joint_data(sizes = c(a = 30, b = 24))
  fit <- joint_forest(jd$x, jd$y, ntree = 12, seed = 5, keep.inbag = TRUE)
  for (s in 1:2) {
    all <- predict(fit, setNames(list(jd$x[[s]]), fit$sets[s]), predict.all = TRUE)[[1]]
    out <- fit$inbag[seq_len(fit$set_size[s]), s, ] == 0L
    expected <- rowSums(all$individual * out) / rowSums(out)
    expected[rowSums(out) == 0] <- NA
    expect_equal(unname(fit$predicted[[s]]), unname(expected))
    ok <- !is.na(expected)
    expect_equal(fit$mse[[s]], mean((jd$y[[s]][ok] - expected[ok])^2))
  }
})

test_that("permutation importance is the mean increase of out-of-bag MSE after permuteOOB", {
  jd <- interface_joint_data(nVars = 3, sizes = c(a = 20, b = 16))
  fit <- with_grown_trees(joint_forest(jd$x, jd$y, ntree = 3, mtry = 2, seed = 8,
                                      keep.inbag = TRUE, keep.data = TRUE))
  d <- native_data(fit)
  set.seed(77)
  native <- Talvo:::perm_sums(d, fit$forest, fit$inbag, double(3 * 2), integer(2))
  set.seed(77)
  inc <- matrix(0, 3, 2); used <- integer(2)
  tree_mse <- function(x, t, s, oob) {
    p <- Talvo:::tree_predictions("joint", Talvo:::subset_trees(fit$forest, t),
                                  x, d$n_cases, 3L, 2L)[s, , 1]
    mean((d$y[s, oob] - p[oob])^2)
  }
  for (t in 1:3) for (s in 1:2) {
    flag <- fit$inbag[, s, t]
    flag[seq_len(d$n_cases) > d$set_size[s]] <- 1L
    oob <- which(flag == 0L)
    if (!length(oob)) next
    base <- tree_mse(d$xj, t, s, oob)
    for (v in 1:3) {
      x <- .Call("Test_permuteOOB", as.integer(v - 1L), d$xj, as.integer(flag),
                 as.integer(d$n_cases), 3L, as.integer(s - 1L), 2L, PACKAGE = "Talvo")
      inc[v, s] <- inc[v, s] + tree_mse(x, t, s, oob) - base
    }
    used[s] <- used[s] + 1L
  }
  expect_identical(native$used, used)
  expect_equal(native$inc, as.vector(inc))
})

test_that("single-data-set permutation importance follows the same rule", {
  set.seed(3)
  df <- data.frame(a = rnorm(25), g = factor(sample(c("u", "v", "w"), 25, TRUE)))
  y <- df$a + as.integer(df$g)
  fit <- with_grown_trees(single_forest(df, y, ntree = 3, mtry = 2, seed = 1,
                                       keep.inbag = TRUE, keep.data = TRUE))
  d <- native_data(fit)
  set.seed(12)
  native <- Talvo:::perm_sums(d, fit$forest, fit$inbag, double(2), 0L)
  set.seed(12)
  inc <- double(2)
  for (t in 1:3) {
    flag <- fit$inbag[, t]
    oob <- which(flag == 0L)
    tr <- Talvo:::subset_trees(fit$forest, t)
    mse <- function(x) mean((y[oob] - Talvo:::tree_predictions("single", tr, x, 25L, 2L,
                                                                cat_count = d$cat_count)[oob])^2)
    base <- mse(d$x)
    for (v in 1:2) {
      x <- .Call("Test_permuteOOB", as.integer(v - 1L), d$x, as.integer(flag), 25L, 2L,
                 0L, 1L, PACKAGE = "Talvo")
      inc[v] <- inc[v] + mse(x) - base
    }
  }
  expect_identical(native$used, 3L)
  expect_equal(native$inc, inc)
})

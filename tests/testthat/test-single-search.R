# The split search of the single-data-set forest, called as native code calls
# it, with scripted uniforms.

search_fields <- c("caseIndex", "splitVar", "bestGain", "splitPoint",
                   "splitEnd", "noSplit")

test_that("the four-case numeric node splits between 1 and 2 with score 100", {
  r <- with_uniforms(0.5, single_search(matrix(c(1, 1, 2, 4), 1),
                                        c(0, 0, 10, 10), nTry = 1L,
                                        varWeight = 1))
  expect_identical(r$splitVar, 1L)
  expect_identical(r$bestGain, 100)
  expect_identical(r$splitPoint, 1.5)
  expect_identical(r$splitEnd, 1L)
  expect_identical(r$caseIndex, 1:4)
  expect_identical(r$noSplit, 0L)
  expect_identical(attr(r, "draws"), 1L)
})

test_that("a node inside a larger sample is read and rearranged through caseIndex only", {
  # Positions 5, 2, 6, 3 hold the node (slot values 2, 1, 4, 1); the others
  # carry values that would change the split if they were read.
  x <- matrix(c(-50, 1, 1, 60, 2, 4, 70, -80), 1)
  y <- c(99, 0, 0, -99, 10, 10, 55, -55)
  ci <- c(8L, 7L, 5L, 2L, 6L, 3L, 1L, 4L)
  r <- with_uniforms(0.5, single_search(x, y, caseIndex = ci, lo = 2L, hi = 5L,
                                        nTry = 1L, varWeight = 1))
  expect_identical(r$bestGain, 100)
  expect_identical(r$splitPoint, 1.5)
  expect_identical(r$splitEnd, 3L)
  # Each child keeps the relative order its cases had in the node.
  expect_identical(r$caseIndex, c(8L, 7L, 2L, 3L, 5L, 6L, 1L, 4L))
})

test_that("categorical splits store the packed set of categories below the threshold", {
  cases <- list(
    # Means 5, 1, 3: the cut at 2 wins, only category 2 goes left (bits 010).
    list(codes = c(1, 1, 2, 2, 2, 3), y = c(5, 5, 1, 1, 1, 3), k = 3L,
         packed = 2, left = 3:5),
    # Means 5, 1, 3 with equal scores at both cuts: the lower cut (2) wins.
    list(codes = c(1, 1, 2, 2, 3, 3), y = c(5, 5, 1, 1, 3, 3), k = 3L,
         packed = 2, left = 3:4),
    # Category 3 has no case (mean 0.0) and the threshold 5.5 is positive:
    # it goes left.
    list(codes = c(1, 1, 2, 2, 4), y = c(1, 1, 10, 10, 10), k = 4L,
         packed = 1 + 4, left = 1:2),
    # The same with a negative threshold (-14.5): the empty category goes right.
    list(codes = c(1, 1, 2, 2, 4), y = c(-19, -19, -10, -10, -10), k = 4L,
         packed = 1, left = 1:2),
    # A threshold of exactly 0 is not positive: the empty category 2 goes right.
    list(codes = c(1, 1, 3, 3), y = c(-1, -1, 1, 1), k = 3L, packed = 1,
         left = 1:2),
    # Category 32 alone on the left.
    list(codes = 1:32, y = c(10 + 1:31, -50), k = 32L, packed = 2^31, left = 32L),
    # Categories 1..16 empty with a positive threshold, and category 32 left.
    list(codes = 17:32, y = c(rep(100, 15), 1), k = 32L,
         packed = 2^16 - 1 + 2^31, left = 16L))
  for (cs in cases) {
    x <- rbind(cs$codes)
    r <- with_uniforms(0.3, single_search(x, cs$y, nTry = 1L, catCount = cs$k,
                                          varWeight = 1))
    label <- paste(cs$codes, collapse = ",")
    expect_identical(r$splitVar, 1L, label = label)
    expect_identical(r$splitPoint, cs$packed, label = label)
    expect_gt(r$splitPoint, 0)
    n <- length(cs$y)
    expect_identical(r$splitEnd, length(cs$left) - 1L, label = label)
    expect_identical(r$caseIndex, c(cs$left, setdiff(seq_len(n), cs$left)),
                     label = label)
    ref <- model_single_search(x, cs$y, seq_len(n), 0L, n - 1L, 1L,
                               model_sum(cs$y), n, cs$k, 1, model_uniforms(0.3)$next_u)
    expect_identical(r[search_fields], ref[search_fields], label = label)
  }
  # The stored number carries category 32 in bit 31.
  big <- with_uniforms(0.3, single_search(rbind(1:32), c(10 + 1:31, -50),
                                          nTry = 1L, catCount = 32L,
                                          varWeight = 1))
  expect_gte(big$splitPoint, 2147483648)
  bits <- hooks_C("hooks_unpack", 32L, big$splitPoint, integer(32))[[3]]
  expect_identical(bits, c(rep(0L, 31), 1L))
})

test_that("nodes without a split report noSplit, leave caseIndex alone and still use nTry uniforms", {
  x6 <- rbind(c(3, 1, 2, 5, 4, 6), c(1, 1, 2, 2, 1, 2))
  cases <- list(
    list(label = "nTry 0", x = x6, y = c(1, 2, 3, 4, 5, 6), lo = 0L, hi = 5L,
         nTry = 0L, catCount = c(1L, 2L)),
    list(label = "nTry negative", x = x6, y = c(1, 2, 3, 4, 5, 6), lo = 0L,
         hi = 5L, nTry = -2L, catCount = c(1L, 2L)),
    list(label = "one case", x = x6, y = c(1, 2, 3, 4, 5, 6), lo = 3L, hi = 3L,
         nTry = 2L, catCount = c(1L, 2L)),
    list(label = "every variable constant", x = rbind(rep(7, 6), rep(2, 6)),
         y = c(1, 2, 3, 4, 5, 6), lo = 0L, hi = 5L, nTry = 3L,
         catCount = c(1L, 2L)),
    # Categories 1 and 2 both have mean 2 in the node: constant pseudo-values.
    list(label = "categories with equal means", x = rbind(c(1, 2, 1, 2, 3, 3)),
         y = c(1, 2, 3, 2, 2, 2), lo = 0L, hi = 5L, nTry = 2L, catCount = 3L),
    list(label = "all responses 0", x = x6, y = rep(0, 6), lo = 0L, hi = 5L,
         nTry = 4L, catCount = c(1L, 2L)))
  for (cs in cases) {
    ci <- c(6L, 2L, 4L, 1L, 5L, 3L)
    w <- rep(1 / nrow(cs$x), nrow(cs$x))
    r <- with_uniforms(c(0.1, 0.6, 0.3, 0.9),
                       single_search(cs$x, cs$y, caseIndex = ci, lo = cs$lo,
                                     hi = cs$hi, nTry = cs$nTry,
                                     catCount = cs$catCount, varWeight = w))
    expect_identical(r$noSplit, 1L, label = cs$label)
    expect_identical(r$splitVar, -1L, label = cs$label)
    expect_identical(r$bestGain, 0, label = cs$label)
    expect_identical(r$caseIndex, ci, label = cs$label)
    expect_identical(r$splitPoint, -777, label = cs$label)
    expect_identical(r$splitEnd, -777L, label = cs$label)
    expect_identical(attr(r, "draws"), max(cs$nTry, 0L), label = cs$label)
  }
})

test_that("a split leaves noSplit as the caller set it", {
  r <- with_uniforms(0.5, single_search(matrix(c(1, 1, 2, 4), 1),
                                        c(0, 0, 10, 10), nTry = 1L,
                                        varWeight = 1, noSplit = 3L))
  expect_identical(r$noSplit, 3L)
})

test_that("more draws than variables repeat the last variable and use every uniform", {
  d <- mixed_data(nCases = 20, seed = 5)
  nVars <- nrow(d$x)
  u <- c(0.11, 0.93, 0.47, 0.62, 0.05, 0.78, 0.33, 0.21, 0.86)
  full <- with_uniforms(u, single_search(d$x, d$y, nTry = nVars,
                                         catCount = d$catCount,
                                         varWeight = d$varWeight))
  more <- with_uniforms(u, single_search(d$x, d$y, nTry = nVars + 3L,
                                         catCount = d$catCount,
                                         varWeight = d$varWeight))
  expect_identical(more[search_fields], full[search_fields])
  expect_identical(attr(full, "draws"), nVars)
  expect_identical(attr(more, "draws"), nVars + 3L)
  expect_true(full$noSplit == 0L)
})

test_that("draws land on the last matching position of the cumulative table", {
  # Only variable `informative` can split; the result names the variable set
  # the draws examined. Uniforms on exact boundaries of the table exercise
  # the full scan: with weights 0.5, 0.25, 0.25 and u = 0.5 the draw yields
  # variable 3, where stopping at the first match would yield variable 1.
  x <- rbind(c(1, 2, 3, 4), c(1, 2, 3, 4), c(1, 2, 3, 4))
  y <- c(0, 0, 10, 10)
  rows <- list(
    list(w = c(0.5, 0.25, 0.25), u = 0.5, nTry = 1L, seen = 3L),
    list(w = c(0.5, 0.25, 0.25), u = 0.25, nTry = 1L, seen = 1L),
    list(w = c(0.5, 0.25, 0.25), u = 0.75, nTry = 1L, seen = 2L),
    list(w = c(0.5, 0.25, 0.25), u = c(0.5, 0.5), nTry = 2L, seen = c(3L, 2L)),
    list(w = c(0.25, 0.25, 0.5), u = c(0.25, 0.5), nTry = 2L, seen = NULL),
    list(w = c(0.5, 0, 0.5), u = c(0.5, 0.3), nTry = 2L, seen = NULL),
    list(w = c(1, 0, 0), u = c(0.5, 0.2, 0.9), nTry = 3L, seen = 1L),
    list(w = c(0, 0, 1), u = c(0.999, 0.5), nTry = 2L, seen = 3L),
    list(w = c(0.125, 0.375, 0.5), u = c(0.125, 0.5, 0.75), nTry = 3L, seen = NULL))
  for (row in rows) {
    seen <- integer()
    for (informative in 1:3) {
      xi <- x
      xi[-informative, ] <- 5
      r <- with_uniforms(row$u, single_search(xi, y, nTry = row$nTry,
                                              varWeight = row$w))
      ref <- model_single_search(xi, y, 1:4, 0L, 3L, row$nTry, 20, 4L, rep(1L, 3),
                                 row$w, model_uniforms(row$u)$next_u)
      label <- sprintf("w = %s, u = %s, variable %d",
                       paste(row$w, collapse = "/"), paste(row$u, collapse = "/"),
                       informative)
      expect_identical(r[search_fields], ref[search_fields], label = label)
      expect_identical(attr(r, "draws"), row$nTry, label = label)
      if (r$splitVar == informative) seen <- c(seen, informative)
    }
    if (!is.null(row$seen)) expect_setequal(seen, row$seen)
  }
})

test_that("equal scores: the variable drawn first wins, and among gaps the lowest", {
  # Variables 1 and 2 are identical. Weights 0.5/0.5: u = 0.75 draws
  # variable 2 first, u = 0.25 variable 1 first.
  x <- rbind(c(1, 2, 3, 4), c(1, 2, 3, 4))
  y <- c(0, 0, 10, 10)
  second_first <- with_uniforms(c(0.75, 0.5), single_search(x, y, nTry = 2L))
  first_first <- with_uniforms(c(0.25, 0.5), single_search(x, y, nTry = 2L))
  expect_identical(second_first$splitVar, 2L)
  expect_identical(first_first$splitVar, 1L)
  # A later, strictly better variable replaces an earlier one.
  x2 <- rbind(c(1, 2, 3, 4), c(1, 2, 1, 2))
  y2 <- c(0, 10, 0, 10)
  worse_first <- with_uniforms(c(0.25, 0.5), single_search(x2, y2, nTry = 2L))
  expect_identical(worse_first$splitVar, 2L)
  # Responses 0, 10, 0, 10 at values 1..4: the cuts at 1.5 and 3.5 score the
  # same; the lower one is kept.
  tie <- with_uniforms(0.5, single_search(matrix(1:4, 1), c(10, 0, 0, 10) - 5,
                                          nTry = 1L, varWeight = 1))
  expect_identical(tie$splitPoint, 1.5)
})

test_that("a midpoint that rounds onto the upper value still leaves a right child", {
  # (1 + eps) and (1 + 2 eps): their midpoint rounds to the larger value, so
  # no case lies above the threshold; the last slot forms the right child.
  a <- 1 + .Machine$double.eps
  b <- 1 + 2 * .Machine$double.eps
  expect_identical((a + b) * 0.5, b)
  r <- with_uniforms(0.5, single_search(matrix(c(b, a, a), 1), c(10, 0, 0),
                                        nTry = 1L, varWeight = 1))
  expect_identical(r$splitVar, 1L)
  expect_identical(r$splitPoint, b)
  expect_identical(r$splitEnd, 1L)
  expect_identical(r$caseIndex, 1:3)
})

test_that("random mixed nodes match the plain-R search bit for bit", {
  for (s in 1:40) {
    d <- mixed_data(nCases = 25, seed = s)
    set.seed(100 + s)
    n <- length(d$y)
    ci <- sample(n)
    lo <- sample(0:5, 1)
    hi <- sample((lo + 1):(n - 1), 1)
    nTry <- sample(0:8, 1)
    u <- stats::runif(nTry)
    nodeSum <- 0
    for (sl in lo:hi) nodeSum <- nodeSum + d$y[ci[sl + 1]]
    r <- with_uniforms(u, single_search(d$x, d$y, caseIndex = ci, lo = lo,
                                        hi = hi, nTry = nTry,
                                        nodeSum = nodeSum,
                                        catCount = d$catCount,
                                        varWeight = d$varWeight))
    src <- model_uniforms(u)
    ref <- model_single_search(d$x, d$y, ci, lo, hi, nTry, nodeSum, hi - lo + 1L,
                               d$catCount, d$varWeight, src$next_u)
    expect_identical(src$used(), nTry)
    expect_identical(r[search_fields], ref[search_fields], label = paste("seed", s))
    expect_identical(attr(r, "draws"), nTry)
    if (r$noSplit == 0L) {
      expect_gte(r$splitEnd, lo)
      expect_lte(r$splitEnd, hi - 1L)
    }
  }
})

# The weighted candidate draw, observed through the two searches that use it:
# the weighted joint search (first-match form) and the single-data-set search
# (full-scan form).
#
# Fixture: one data set of eight cases; every variable that is not listed as
# constant holds the same informative values, so all informative variables
# score alike and the first one drawn wins. Making the earlier draws'
# variables constant therefore shows which variable a later draw yields.

draw_fixture <- function(nVars, constant = integer(0)) {
  x <- matrix(rep(c(3, 1, 4, 1.5, 5, 9, 2, 6), each = nVars), nVars)
  x[constant + 1, ] <- 7
  list(x = x, y = c(1, 0, 3, 1, 4, 8, 0, 5))
}

# 1-based winner of the weighted joint search (-1 when nothing splits) and
# the number of uniforms consumed.
joint_pick <- function(weights, u, nTry = length(u), constant = integer(0),
                       method = 1) {
  d <- draw_fixture(length(weights), constant)
  f <- root_fixture(d$x, d$y, length(weights), 1L, 8L)
  r <- with_uniforms(u, native_search(method, f, nTry, weights))
  c(splitVar = r$splitVar, draws = attr(r, "draws"))
}

single_pick <- function(weights, u, nTry = length(u), constant = integer(0)) {
  d <- draw_fixture(length(weights), constant)
  r <- with_uniforms(u, native_single_search(d$x, d$y, nTry, weights))
  c(splitVar = r$splitVar, draws = attr(r, "draws"))
}

pick <- function(form, ...) if (form == "first") joint_pick(...) else single_pick(...)

test_that("weights 0.5, 0.3, 0.2 with u = 0.6 draw variable 1, then 0 and 2 share 5/7 and 2/7", {
  w <- c(0.5, 0.3, 0.2)
  for (form in c("first", "full")) {
    expect_equal(pick(form, w, 0.6), c(splitVar = 2, draws = 1), info = form)
    # Variable 1 is constant, so the second draw decides.
    expect_equal(pick(form, w, c(0.6, 0.71), constant = 1L)[["splitVar"]], 1, info = form)
    expect_equal(pick(form, w, c(0.6, 0.72), constant = 1L)[["splitVar"]], 3, info = form)
    # Variable 2's interval reaches the top of the table (1 up to rounding):
    # a uniform near 1 still draws it.
    expect_equal(pick(form, w, c(0.6, 0.999), constant = 1L)[["splitVar"]], 3, info = form)
  }
  d <- model_weighted_draw(w)
  expect_equal(d$draw(0.6), 1L)
  expect_equal(d$state(), list(var = c(0L, 2L), weight = c(0.5, 0.2) / 0.7, count = 2))
})

test_that("a uniform on a boundary goes to the lower position in the first-match form", {
  w <- c(0.5, 0.3, 0.2)
  # Boundaries of the first table: 0.5 and 0.8 (0.5 + 0.3 in double).
  expect_equal(joint_pick(w, 0.5)[["splitVar"]], 1)
  expect_equal(joint_pick(w, 0.5 + 0.3)[["splitVar"]], 2)
  # The second table's boundary, formed as the code forms it.
  b <- 0.5 / (1 - 0.3)
  expect_equal(joint_pick(w, c(0.6, b), constant = 1L)[["splitVar"]], 1)
  expect_equal(joint_pick(w, c(0.6, b + 1e-12), constant = 1L)[["splitVar"]], 3)
  # The remaining weights are divided by 1 - p: here 0.27 / 0.73 is one ulp
  # above 0.27 * (1 / 0.73), so a uniform on the quotient still belongs to
  # position 0.
  w <- c(0.27, 0.27, 0.46)
  b <- 0.27 / (1 - 0.27)
  expect_true(b > 0.27 * (1 / (1 - 0.27)))
  expect_equal(joint_pick(w, c(0.4, b), constant = 1L)[["splitVar"]], 1)
  expect_equal(joint_pick(w, c(0.4, b * (1 + 2e-16)), constant = 1L)[["splitVar"]], 3)
})

test_that("the tie 0.5, 0.25, 0.25 at u = 0.5 separates the two forms, and so do the next draws", {
  w <- c(0.5, 0.25, 0.25)
  # First match: variable 0; the list left is 1, 2 with weights 0.5, 0.5.
  expect_equal(joint_pick(w, 0.5), c(splitVar = 1, draws = 1))
  expect_equal(joint_pick(w, c(0.5, 0.5), constant = 0L)[["splitVar"]], 2)
  expect_equal(joint_pick(w, c(0.5, 0.6), constant = 0L)[["splitVar"]], 3)
  expect_equal(joint_pick(w, c(0.5, 0.5, 0.5), constant = 0:1)[["splitVar"]], 3)

  # Full scan: positions 0 and 1 both match; variable 2 is yielded, and the
  # list left is 1, 0 with weights 1 and 1.
  expect_equal(single_pick(w, 0.5), c(splitVar = 3, draws = 1))
  # The next draw's table is 0, 1, 2: every uniform lands on variable 1.
  for (u2 in c(0.01, 0.5, 0.99))
    expect_equal(single_pick(w, c(0.5, u2), constant = 2L)[["splitVar"]], 2)
  # Drawing weight 1 divides variable 0's weight by zero: +Inf still
  # matches, so the third draw yields variable 0 although it was matched
  # (and stayed in the list) in the first draw.
  expect_equal(single_pick(w, c(0.5, 0.3, 0.7), constant = 1:2), c(splitVar = 1, draws = 3))
  # With every variable constant nothing splits, and every draw still
  # consumed its uniform, including the one past the end of the list.
  expect_equal(single_pick(w, c(0.5, 0.3, 0.7, 0.2), constant = 0:2),
               c(splitVar = -1, draws = 4))

  d <- model_weighted_draw(w, first_match = FALSE)
  expect_equal(d$draw(0.5), 2L)
  expect_equal(d$state(), list(var = c(1L, 0L), weight = c(1, 1), count = 2))

  # The full scan tests later positions against the table built before the
  # moves: with 0.25, 0.25, 0.5 and u = 0.25, position 1's interval is 0.25
  # to 0.5 (it would be 1/3 to 1 after the first move and rescaling), so the
  # entry moved into it, variable 2, is drawn.
  w <- c(0.25, 0.25, 0.5)
  expect_equal(single_pick(w, 0.25)[["splitVar"]], 3)
  expect_equal(joint_pick(w, 0.25)[["splitVar"]], 1)
})

test_that("equal weights: the second draw follows the list order, unlike the uniform draw", {
  w <- rep(0.25, 4)
  # First uniform 0.3 yields variable 1 in both; with variable 1 constant
  # the second draw shows: 0, 2, 3 keep their order in the weighted list,
  # the uniform draw's list is 0, 3, 2.
  expect_equal(joint_pick(w, c(0.3, 0.5), constant = 1L, method = 1),
               c(splitVar = 3, draws = 2))
  expect_equal(joint_pick(w, c(0.3, 0.5), constant = 1L, method = 0),
               c(splitVar = 4, draws = 2))
  # Single draws agree away from boundaries.
  for (u in c(0.1, 0.3, 0.6, 0.9)) {
    expect_equal(joint_pick(w, u, method = 1), joint_pick(w, u, method = 0), info = u)
  }
})

test_that("all weight on one variable: every draw of the node yields it", {
  w <- c(0, 0, 1, 0)
  for (form in c("first", "full")) {
    for (u in list(c(0.01, 0.99, 0.5, 0.25), c(0.9, 0.1, 0.2, 0.3, 0.4, 0.6))) {
      # The other variables are never examined: with variable 2 informative
      # it wins; constant, nothing splits though the others could split.
      expect_equal(pick(form, w, u), c(splitVar = 3, draws = length(u)), info = form)
      expect_equal(pick(form, w, u, constant = 2L),
                   c(splitVar = -1, draws = length(u)), info = form)
    }
  }
  # The draw behind it: 0/0 leaves NaN in every later table, which never
  # matches, so the same variable is yielded again.
  d <- model_weighted_draw(w)
  expect_equal(d$draw(0.7), 2L)
  expect_equal(d$state()$var, c(0L, 1L, 3L))
  expect_true(all(is.nan(d$state()$weight)))
  expect_equal(model_draws(d, c(0.2, 0.9, 0.5)), rep(2L, 3))
  # A single variable of weight 1.
  for (form in c("first", "full"))
    expect_equal(pick(form, 1, c(0.3, 0.8, 0.5)), c(splitVar = 1, draws = 3), info = form)
})

test_that("a drawn weight of exactly 1 after rescaling leaves zero weights unreachable", {
  # 0.5, 0.5, 0: after the first draw the other half has weight 1, and its
  # draw turns variable 2's weight into 0/0. Variable 2 is the only
  # informative one, yet is never examined.
  w <- c(0.5, 0.5, 0)
  for (form in c("first", "full")) {
    for (u in list(c(0.2, 0.5, 0.5, 0.9, 0.1), c(0.8, 0.999, 0.001))) {
      expect_equal(pick(form, w, u, constant = 0:1), c(splitVar = -1, draws = length(u)),
                   info = form)
    }
  }
})

test_that("a variable of weight 0 is never drawn in the first-match form", {
  # Zero-weight variables are the only informative ones: any draw of one of
  # them would split the node.
  cases <- list(
    list(w = c(0, 0.5, 0, 0.5, 0), u = c(0.5, 0.5, 0.5, 0.5, 0.5)),
    list(w = c(0, 0.5, 0, 0.5, 0), u = c(1e-9, 1 - 1e-9, 0.3, 0.2, 0.1, 0.6)),
    list(w = c(0.25, 0, 0.75, 0), u = c(0.25, 1 - 1e-9, 0.5, 0.5)),
    list(w = c(0, 1), u = c(1e-12, 0.5)))
  for (cs in cases) {
    zero <- which(cs$w == 0) - 1L
    informative <- setdiff(seq_along(cs$w) - 1L, zero)
    expect_equal(joint_pick(cs$w, cs$u, constant = informative),
                 c(splitVar = -1, draws = length(cs$u)), info = deparse(cs))
  }
  # Random uniforms, zero weights carrying the only signal.
  set.seed(11)
  w <- c(0.3, 0, 0.2, 0, 0.5, 0)
  for (i in 1:40) {
    u <- stats::runif(8)
    expect_equal(joint_pick(w, u, constant = c(0L, 2L, 4L))[["splitVar"]], -1)
  }
})

test_that("more draws than variables: later draws repeat the last variable and still consume uniforms", {
  set.seed(5)
  nVars <- 4
  x <- matrix(round(stats::runif(nVars * 10), 3), nVars)
  y <- sample(0:6, 10, TRUE)
  f <- root_fixture(x, y, nVars, 1L, 10L)
  for (i in 1:15) {
    w <- stats::runif(nVars)
    w <- w / sum(w)
    u <- stats::runif(nVars + 3)
    full <- with_uniforms(u, native_search(1, f, nVars + 3, w))
    enough <- with_uniforms(u[1:nVars], native_search(1, f, nVars, w))
    expect_equal(attr(full, "draws"), nVars + 3)
    expect_equal(attr(enough, "draws"), nVars)
    attr(full, "draws") <- attr(enough, "draws") <- NULL
    expect_identical(full, enough)

    s_full <- with_uniforms(u, native_single_search(x, y, nVars + 3, w))
    s_enough <- with_uniforms(u[1:nVars], native_single_search(x, y, nVars, w))
    expect_equal(attr(s_full, "draws"), nVars + 3)
    attr(s_full, "draws") <- attr(s_enough, "draws") <- NULL
    expect_identical(s_full, s_enough)
  }
  # nTry = 0: no draw at all.
  expect_equal(joint_pick(c(0.5, 0.5), numeric(0), nTry = 0), c(splitVar = -1, draws = 0))
  expect_equal(single_pick(c(0.5, 0.5), numeric(0), nTry = 0), c(splitVar = -1, draws = 0))
})

test_that("a first draw that matches nothing yields the entry at the list's last position", {
  # Weights that do not reach 1 (0.6 in all) and a uniform above the table.
  w <- c(0.2, 0.3, 0.1)
  for (form in c("first", "full")) {
    expect_equal(pick(form, w, 0.9), c(splitVar = 3, draws = 1), info = form)
    # That entry left the list: the next draw chooses between 0 and 1 with
    # their weights unchanged (table 0, 0.2, 0.5) ...
    expect_equal(pick(form, w, c(0.9, 0.1), constant = 2L)[["splitVar"]], 1, info = form)
    expect_equal(pick(form, w, c(0.9, 0.4), constant = 2L)[["splitVar"]], 2, info = form)
    # ... and a second miss yields variable 2 again.
    expect_equal(pick(form, w, c(0.9, 0.7), constant = 2L),
                 c(splitVar = -1, draws = 2), info = form)
    # A miss after a match yields the previous draw's variable (0, which is
    # constant here), not the entry standing last (2, informative).
    expect_equal(pick(form, w, c(0.1, 0.9), constant = 0L),
                 c(splitVar = -1, draws = 2), info = form)
  }
  # Every node starts from the caller's order: the same miss in each of two
  # calls yields the same variable.
  for (i in 1:2) expect_equal(joint_pick(c(0.3, 0.1, 0.2), 0.95)[["splitVar"]], 3)
})

test_that("both forms agree with the model on random weights and uniforms", {
  set.seed(21)
  nVars <- 5
  x <- matrix(round(stats::runif(nVars * 9), 2), nVars)
  y <- sample(0:5, 9, TRUE)
  f <- root_fixture(x, y, nVars, 1L, 9L)
  for (i in 1:60) {
    w <- stats::runif(nVars) * stats::rbinom(nVars, 1, 0.7)
    if (sum(w) == 0) w[1] <- 1
    w <- w / sum(w)
    nTry <- sample(1:(nVars + 2), 1)
    # Half of the scripts put uniforms on table boundaries.
    u <- if (i %% 2) stats::runif(nTry) else
      sample(c(cumsum(w), 0.5, w[1]), nTry, TRUE)
    u <- pmin(pmax(u, 1e-9), 1 - 1e-9)
    for (form in c(TRUE, FALSE)) {
      nat <- with_uniforms(u, if (form) native_search(1, f, nTry, w)
                              else native_single_search(x, y, nTry, w))
      ref <- reference_search(1, f, nTry, u, w, first_match = form)
      expect_equal(attr(nat, "draws"), nTry)
      expect_equal(search_outputs(nat, TRUE)[c("splitVar", "noSplit")],
                   search_outputs(ref, TRUE)[c("splitVar", "noSplit")],
                   info = paste(form, deparse(w), deparse(u)))
      if (!ref$noSplit) {
        expect_equal(nat$splitPoint[1], ref$splitPoint[1])
        expect_equal(nat$bestGain[1], ref$bestGain[1])
        expect_equal(nat$caseIndex, ref$caseIndex)
      }
    }
  }
})

test_that("equal weights draw as the model does, on table boundaries and beyond 1", {
  # Equal weights take a shorter way through the draw (one quotient, a table
  # built only as far as a match is possible): the same draws as the model,
  # including uniforms on the boundaries that repeated addition forms, a
  # full-scan double match there, weights whose sum exceeds 1 (negative
  # weights after the first draw) and zero weights.
  set.seed(8)
  nVars <- 5
  x <- matrix(round(stats::runif(nVars * 9), 2), nVars)
  y <- sample(0:5, 9, TRUE)
  f <- root_fixture(x, y, nVars, 1L, 9L)
  boundaries <- function(w) Reduce(`+`, rep(w, nVars), accumulate = TRUE)
  for (w1 in c(1 / nVars, 0.25, 0.1, 0.6, 1, 0)) {
    w <- rep(w1, nVars)
    for (i in 1:12) {
      nTry <- sample(1:(nVars + 1), 1)
      u <- if (i %% 2) stats::runif(nTry) else
        sample(c(boundaries(w1), boundaries(w1 / (1 - w1)), 0.5), nTry, TRUE)
      u <- pmin(u, 1 - 1e-9)
      for (form in c(TRUE, FALSE)) {
        info <- paste(form, w1, deparse(u))
        nat <- with_uniforms(u, if (form) native_search(1, f, nTry, w)
                                else native_single_search(x, y, nTry, w))
        ref <- reference_search(1, f, nTry, u, w, first_match = form)
        expect_equal(search_outputs(nat, TRUE)[c("splitVar", "noSplit")],
                     search_outputs(ref, TRUE)[c("splitVar", "noSplit")], info = info)
        if (!ref$noSplit) expect_equal(nat$caseIndex, ref$caseIndex, info = info)
      }
    }
  }
  # Weights 0.1 (sum 0.5), u = 0.1 on a boundary: the full scan takes
  # positions 0 and 1 (variables 0 and 2), leaving the weights in front
  # unequal (0.125 three times, then 0.1125), so 0.49 lies beyond the second
  # table: the second draw yields variable 2 again, which is constant.
  expect_equal(single_pick(rep(0.1, 5), c(0.1, 0.49), constant = 2L),
               c(splitVar = -1, draws = 2))
  expect_equal(single_pick(rep(0.1, 5), c(0.1, 0.48), constant = 2L)[["splitVar"]], 1)
})

test_that("a long list of one weight draws, in its compact form, exactly what the plain list draws", {
  # The compact form finds the uniform's position by taking runs of
  # additions that add the same amount at once; the table is the one the
  # plain list builds by repeated addition. Uniforms are put on the table's
  # boundaries (a full-scan double match there), just above its top (a
  # miss), and the weights include dyadic ones, whose additions round to
  # even at some boundaries, and sums above 1 (weights turning negative).
  running_sums <- function(w, m) Reduce(`+`, rep(w, m), accumulate = TRUE)
  set.seed(21)
  cases <- 0
  for (nVars in c(48, 49, 64, 300, 2000)) {
    for (w1 in c(1 / nVars, 2^-6, 2^-11, 3 / 2^10, 5 / 2^13, stats::runif(1) / nVars,
                 0.6 / nVars * 2, 0.3)) {
      sums <- running_sums(w1, nVars)
      for (i in 1:4) {
        nDraws <- sample(c(1, 7, nVars %/% 3, nVars + 2), 1)
        u <- stats::runif(nDraws)
        on_table <- sample(nDraws, min(nDraws, 4))
        u[on_table] <- sample(c(sums, running_sums(w1 / (1 - w1), nVars)),
                              length(on_table), TRUE)
        if (i == 4) u[1] <- sums[nVars] * (1 + 2^-50)
        u <- pmin(pmax(u, 2^-60), 1 - 2^-53)
        for (first in c(TRUE, FALSE)) {
          info <- sprintf("nVars %d, w %a, draw %d, first %s", nVars, w1, i, first)
          compact <- candidate_draws(rep(w1, nVars), u, first)
          plain <- with_plain_candidate_list(candidate_draws(rep(w1, nVars), u, first))
          expect_true(compact$compact, info = info)
          expect_false(plain$compact, info = info)
          compact$compact <- plain$compact <- NULL
          compact$deferred <- plain$deferred <- compact$stayed <- plain$stayed <- NULL
          expect_identical(compact, plain, info = info)
          cases <- cases + 1
        }
      }
    }
  }
  expect_equal(cases, 5 * 8 * 4 * 2)
  # Unequal weights and short lists keep the plain list.
  expect_false(candidate_draws(c(rep(0.01, 99), 0.01 + 1e-17), 0.5, TRUE)$compact)
  expect_false(candidate_draws(rep(0.1, 10), 0.5, TRUE)$compact)
})

test_that("forests drawn from compact or deferred candidate lists are the forests of the plain list", {
  # Wide data, where the lists are long: the single-data-set forest (full
  # scan) and the weighted joint forest (first match), through the public
  # drivers' interface and per-tree streams, sequential and threaded, with
  # equal selection weights (the compact list) and unequal ones, some zero
  # (the deferred list).
  set.seed(5)
  n <- 60; p <- 150
  x <- matrix(stats::runif(n * p), n)
  colnames(x) <- paste0("g", seq_len(p))
  y <- x[, 1] * 3 + x[, 2] + stats::rnorm(n)
  vw <- stats::runif(p) * stats::rbinom(p, 1, 0.8)
  sets <- function(m) list(a = m[1:30, ], b = m[31:60, ])
  fits <- list(
    single = function() single_forest(x, y, ntree = 6, seed = 3, threads = 1),
    single_sequential = function() single_forest(x, y, ntree = 4, seed = 3, threads = 2,
                                                 rng = "sequential"),
    weighted_joint = function() joint_forest(sets(x), list(a = y[1:30], b = y[31:60]),
                                             var.weight = rep(1, p), ntree = 5,
                                             seed = 4, threads = 3),
    single_unequal = function() single_forest(x, y, var.weight = vw, ntree = 6, seed = 3,
                                              threads = 2),
    single_unequal_sequential = function() single_forest(x, y, var.weight = vw, ntree = 4,
                                                         seed = 3, threads = 2,
                                                         rng = "sequential"),
    weighted_joint_unequal = function() joint_forest(sets(x), list(a = y[1:30], b = y[31:60]),
                                                     var.weight = vw, ntree = 5,
                                                     seed = 4, threads = 3)
  )
  for (name in names(fits)) {
    fast <- fits[[name]]()
    plain <- with_plain_candidate_list(fits[[name]]())
    fast$call <- plain$call <- NULL
    expect_identical(fast, plain, info = name)
  }
})

test_that("a long list of unequal weights draws, in its deferred form, exactly what the plain list draws", {
  # The deferred form accepts a position only where bounds of the plain
  # table put the uniform strictly inside it, and hands every other draw to
  # the plain list after replaying the node's draws there. Uniforms on the
  # boundaries of the first table and of a later one (as the model forms
  # them) must take that second way and still draw what the plain list draws.
  running_sums <- function(w) Reduce(`+`, w, accumulate = TRUE)
  later_sums <- function(w, u, first) {
    d <- model_weighted_draw(w, first_match = first)
    model_draws(d, u)
    s <- d$state()
    running_sums(s$weight[seq_len(s$count)])
  }
  set.seed(32)
  weights <- list(
    uniform = function(p) stats::runif(p),
    half_zero = function(p) stats::runif(p) * stats::rbinom(p, 1, 0.5),
    one_large = function(p) c(p, stats::runif(p - 1)),
    tiny = function(p) c(stats::runif(p - 3), 1e-200, 2^-880, 1e-250),
    below_one = function(p) stats::runif(p),  # scaled to sum 0.999 below
    above_one = function(p) stats::runif(p))  # scaled to sum 1.5 below
  stayed <- logical(0)
  for (p in c(48, 61, 500, 3000)) {
    for (kind in names(weights)) {
      w <- weights[[kind]](p)
      w <- w / sum(w) * switch(kind, below_one = 0.999, above_one = 1.5, 1)
      for (i in 1:3) {
        nDraws <- sample(c(5, p %/% 3, p + 2), 1)
        u <- stats::runif(nDraws)
        if (i == 2) {
          k <- sample(nDraws, min(nDraws, 3))
          u[k] <- sample(running_sums(w), length(k))
        }
        if (i == 3 && nDraws > 3) u[4] <- sample(later_sums(w, u[1:3], TRUE), 1)
        for (first in c(TRUE, FALSE)) {
          info <- sprintf("p %d, %s, script %d, first %s", p, kind, i, first)
          deferred <- candidate_draws(w, u, first)
          plain <- with_plain_candidate_list(candidate_draws(w, u, first))
          expect_true(deferred$deferred, info = info)
          expect_false(plain$deferred, info = info)
          stayed <- c(stayed, deferred$stayed)
          deferred$deferred <- plain$deferred <- deferred$stayed <- plain$stayed <- NULL
          expect_identical(deferred, plain, info = info)
        }
      }
    }
  }
  # Both ways were taken.
  expect_true(any(stayed) && !all(stayed))
  # Weights below 2^-900, negative ones and short lists keep the plain list.
  expect_false(candidate_draws(c(stats::runif(99), 1e-300) / 50, 0.5, TRUE)$deferred)
  expect_false(candidate_draws(c(stats::runif(99), -0.1) / 50, 0.5, TRUE)$deferred)
  expect_false(candidate_draws(stats::runif(10) / 5, 0.5, TRUE)$deferred)
})

# Hostile input to the R interface: responses and weights at the ends of the
# double range, forests edited or damaged after growing, requests larger
# than a fit can use or the machine can hold, and interrupts. Each ends as a
# correct result or as an error naming the argument, with the caller's
# objects unchanged.

hostile_single_data <- function(n = 60, seed = 11) {
  set.seed(seed)
  x <- data.frame(a = round(rnorm(n), 2), b = round(rnorm(n), 2),
                  f = factor(sample(c("p", "q", "r"), n, TRUE)))
  y <- 2 * x$a - x$b + (x$f == "q") + rnorm(n, sd = 0.2)
  list(x = x, y = y)
}

# The trees without their node values: the shape of the forest.
forest_shape <- function(fit) with_grown_trees(fit)$forest[c("m", "status", "left", "right", "var", "point")]

test_that("a response at any finite scale grows the forest of the unscaled response", {
  sd <- hostile_single_data()
  jd <- interface_joint_data()
  xmax <- .Machine$double.xmax
  # scale: a factor of the response; ratio: what the figures become (NA where
  # they leave the double range and a warning says so)
  # warn: what the warning says where a figure leaves the double range
  cases <- list(
    list(scale = 1e150, warn = NA),
    list(scale = 1e155, warn = "above the range of double precision"),
    list(scale = -1e300, warn = "above the range"),
    list(scale = 1e-300, warn = "below the range of double precision"))
  for (kind in c("single", "joint")) for (rng in c("per-tree", "sequential")) {
    grow <- function(y, chunk) {
      if (kind == "single")
        single_forest(sd$x, y, ntree = 6, importance = TRUE, chunk.size = chunk, seed = 5,
                      rng = rng)
      else joint_forest(jd$x, y, ntree = 6, importance = TRUE, chunk.size = chunk, seed = 5,
                        rng = rng)
    }
    times <- function(y, a) if (kind == "single") y * a else lapply(y, `*`, a)
    y0 <- if (kind == "single") sd$y else jd$y
    for (cs in cases) for (chunk in list(NULL, 6L)) {
      # a negative response is a response of its own (factor levels are
      # ordered by their mean response)
      base <- grow(times(y0, sign(cs$scale)), NULL)
      y <- times(y0, cs$scale)
      label <- sprintf("%s, %s, scale %g, chunk %s", kind, rng, cs$scale, format(chunk))
      if (is.na(cs$warn)) expect_silent(fit <- grow(y, chunk))
      else expect_warning(fit <- grow(y, chunk), cs$warn)
      expect_identical(forest_shape(fit), forest_shape(base), label = label)
      expect_identical(fit$tree_size, base$tree_size, label = label)
      # figures in range are those of the unscaled fit, scaled
      p <- if (kind == "single") predict(fit, sd$x) else unlist(predict(fit, jd$x))
      p0 <- if (kind == "single") predict(base, sd$x) else unlist(predict(base, jd$x))
      expect_equal(p / abs(cs$scale), p0, tolerance = 1e-12, label = label)
      imp <- fit$importance / cs$scale / cs$scale
      ok <- is.finite(imp) & imp != 0
      expect_equal(imp[ok], base$importance[ok], tolerance = 1e-12, label = label)
      if (is.na(cs$warn)) expect_true(all(ok), label = label)
      expect_equal(fit$rsq, base$rsq, tolerance = 1e-9, label = label)
    }
  }
  # the largest finite magnitudes: predictions stay finite, not NaN
  yx <- ifelse(sd$y > 0, xmax, -xmax)
  fit <- suppressWarnings(single_forest(sd$x, yx, ntree = 5, seed = 2))
  expect_true(all(fit$tree_size > 1L))
  p <- predict(fit, sd$x)
  expect_true(all(is.finite(p)))
  expect_true(all(sign(p[abs(p) == xmax]) == sign(yx[abs(p) == xmax])))
})

test_that("responses in range are passed to the growers unchanged", {
  for (scale in c(1, 1e100, 1e-100)) {
    sd <- hostile_single_data()
    fit <- single_forest(sd$x, sd$y * scale, ntree = 2, seed = 1)
    expect_identical(fit$training$y, sd$y * scale)
  }
})

test_that("weights near the ends of the double range act as their ratios", {
  jd <- interface_joint_data()
  sd <- hostile_single_data()
  # the sequential stream grows in chunks, the per-tree streams tree by tree
  rng <- "sequential"
  # every variable a candidate, so that the scores decide every split
  w_shape <- function(...) forest_shape(joint_forest(jd$x, jd$y, ntree = 5, seed = 3, mtry = 5,
                                                     rng = rng, ...))
  s_shape <- function(...) forest_shape(single_forest(sd$x, sd$y, ntree = 5, seed = 3, mtry = 3,
                                                      rng = rng, ...))
  # each pair grows the same forest: the weights differ by a common factor
  cases <- list(
    list(w_shape(var.weight = c(1e308, 1e308, 0, 0, 0)), w_shape(var.weight = c(1, 1, 0, 0, 0))),
    list(w_shape(var.weight = c(2^-1070, 2^-1070, 0, 0, 2^-1069)),
         w_shape(var.weight = c(1, 1, 0, 0, 2))),
    list(s_shape(var.weight = c(a = 1e308, b = 1e308, f = 1.6e308)),
         s_shape(var.weight = c(a = 0.5, b = 0.5, f = 0.8))),
    list(w_shape(set.weight = rep(2^1000, 3)), w_shape(set.weight = rep(1, 3))),
    list(w_shape(set.weight = c(2^1022, 2^1023, 2^1022)), w_shape(set.weight = c(1, 2, 1))),
    list(w_shape(set.weight = rep(2^-1070, 3)), w_shape(set.weight = rep(1, 3))))
  for (i in seq_along(cases))
    expect_identical(cases[[i]][[1]], cases[[i]][[2]], label = paste("case", i))
  rng <- "per-tree"
  expect_identical(w_shape(set.weight = c(2^1022, 2^1023, 2^1022)), w_shape(set.weight = c(1, 2, 1)))
  expect_identical(w_shape(var.weight = c(1e308, 1e308, 0, 0, 0)), w_shape(var.weight = c(1, 1, 0, 0, 0)))
  fit <- joint_forest(jd$x, jd$y, ntree = 2, seed = 3, var.weight = c(v = 1e308, 1e308, 0, 0, 0))
  expect_identical(unname(fit$var_weight), c(0.5, 0.5, 0, 0, 0))
  big <- joint_forest(jd$x, jd$y, ntree = 2, seed = 3, set.weight = c(1e308, 1e308, 1e308))
  expect_true(all(big$tree_size > 1L))
  expect_identical(unname(big$set_weight), rep(1e308, 3))
})

# Forests edited as a user might edit one read back with readRDS; their
# trees in the growers' layouts, as fits saved before the packed form hold
# them (packed trees: test-stored-forms.R).
test_that("a forest with damaged trees is refused before any native call", {
  sd <- hostile_single_data()
  jd <- interface_joint_data()
  sf <- with_grown_trees(single_forest(sd$x, sd$y, ntree = 4, seed = 1))
  jf <- with_grown_trees(joint_forest(jd$x, jd$y, ntree = 4, seed = 1))
  categorical_node <- which(sf$forest$status == -3L & sf$forest$var == 3L)[1]
  single_cases <- list(
    list(function(f) { f$forest$var[] <- 99L; f }, "split variables outside 1 to 3"),
    list(function(f) { f$forest$left[1, ] <- 1L; f }, "left child is not a later node"),
    list(function(f) { f$forest$right[1, 2] <- 10000L; f }, "right child is not a later node"),
    list(function(f) { f$forest$left[1, 1] <- NA; f }, "left child"),
    list(function(f) { f$forest$var[1, ] <- 2; f }, "'var' is not an integer array"),
    list(function(f) { f$forest$value <- f$forest$value[-1, ]; f }, "'value' has dimensions"),
    list(function(f) { f$forest$status[2, 1] <- 7L; f }, "node status values"),
    list(function(f) { f$tree_size[1] <- 10000L; f }, "tree sizes outside"),
    list(function(f) { f$ntree <- 9L; f }, "number of trees"),
    list(function(f) { f$forest$m <- NULL; f }, "fields 'm' are missing"),
    list(function(f) { f$training$cat_count[3] <- 40L; f }, "category counts"),
    list(function(f) { f$forest$point[categorical_node] <- NaN; f }, "valid category set"),
    list(function(f) { f$forest$point[categorical_node] <- 2^40; f }, "valid category set"))
  joint_cases <- list(
    list(function(f) { f$forest$left[] <- 10000L; f }, "left child is not a later node"),
    list(function(f) { f$forest$left[1, ] <- 1L; f }, "left child is not a later node"),
    list(function(f) { f$forest$var[1, 1] <- 0L; f }, "split variables outside 1 to 5"),
    list(function(f) { f$forest$status[2, 2, 1] <- 0L; f }, "child is empty in the same data set"),
    list(function(f) { f$forest$status[1, 3, 2] <- 0L; f }, "root is empty"),
    list(function(f) { f$forest$point <- f$forest$point[-1, , ]; f }, "'point' has dimensions"),
    list(function(f) { f$sets <- c(f$sets, "d"); f }, "'status' has dimensions"))
  for (cs in single_cases) {
    bad <- cs[[1]](sf)
    kept <- bad
    expect_error(predict(bad, sd$x), paste0("'object': the stored trees are damaged.*", cs[[2]]))
    expect_error(combine(sf, bad), paste0("argument 2 of 'combine': the stored trees.*", cs[[2]]))
    expect_identical(bad, kept)
  }
  for (cs in joint_cases) {
    bad <- cs[[1]](jf)
    expect_error(predict(bad, jd$x), paste0("'object': the stored trees are damaged.*", cs[[2]]))
    expect_error(combine(bad, jf), "argument 1 of 'combine': the stored trees")
  }
  # the undamaged forests still predict and combine
  expect_length(predict(sf, sd$x), nrow(sd$x))
  expect_identical(combine(jf, update(jf, first.tree = 5))$ntree, 8L)
})

test_that("the native check of the trees' links reports what R's vector checks report, first damage first", {
  # the checks as R's vector operations made them, the reference
  by_r <- function(object) {
    tr <- object$forest
    single <- identical(object$kind, "single")
    n_vars <- length(object$vars)
    n_sets <- if (single) 1L else length(object$sets)
    m <- tr$m; nt <- object$ntree; size <- object$tree_size
    status <- array(tr$status, c(m, n_sets, nt))
    if (anyNA(status) || !all(status %in% c(-3L, -1L, 0L))) return("node status values")
    inner <- which(status == -3L, arr.ind = TRUE)
    node <- inner[, 1L]; set <- inner[, 2L]; tree <- inner[, 3L]
    at <- cbind(node, tree)
    for (f in c("left", "right")) {
      child <- tr[[f]][at]
      if (anyNA(child) || any(child <= node | child > size[tree]))
        return(paste(f, "child is not a later node"))
      if (!single && !all(status[cbind(child, set, tree)] %in% c(-3L, -1L)))
        return(paste(f, "child is empty"))
    }
    v <- tr$var[at]
    if (anyNA(v) || any(v < 1L | v > n_vars)) return("split variables outside")
    if (!single && !all(status[1L, , ] %in% c(-3L, -1L))) return("root is empty")
    if (single) {
      cc <- object$training$cat_count
      if (!is.integer(cc) || length(cc) != n_vars || anyNA(cc) || any(cc < 1L | cc > 32L))
        return("category counts")
      p <- tr$point[at][cc[v] >= 2L]
      if (anyNA(p) || any(p < 0 | p >= 2^32 | p != floor(p))) return("valid category set")
    }
    NULL
  }
  native <- function(object) tryCatch({
    Talvo:::check_stored_trees(object)
    NULL
  }, error = function(e) conditionMessage(e))
  sd <- hostile_single_data()
  jd <- interface_joint_data()
  forests <- list(single = with_grown_trees(single_forest(sd$x, sd$y, ntree = 3, seed = 2)),
                  joint = with_grown_trees(joint_forest(jd$x, jd$y, ntree = 3, seed = 2)))
  # one to three random edits of the links, often several kinds at once
  edits <- list(
    status = function(f, k) { f$forest$status[k] <- sample(c(-3L, -1L, 0L, 2L, NA), 1); f },
    left = function(f, k) { f$forest$left[k] <- sample(c(0L, 1L, 2L, 10000L, NA), 1); f },
    right = function(f, k) { f$forest$right[k] <- sample(c(0L, 1L, 3L, 10000L, NA), 1); f },
    var = function(f, k) { f$forest$var[k] <- sample(c(0L, 1L, 3L, 6L, NA), 1); f },
    point = function(f, k) { f$forest$point[k] <- sample(c(-1, 0.5, 2^33, NaN, 3), 1); f },
    cc = function(f, k) { f$training$cat_count[sample(3, 1)] <- sample(c(0L, 33L, NA, 2L), 1); f })
  set.seed(30)
  for (kind in names(forests)) for (r in 1:150) {
    f <- forests[[kind]]
    for (e in sample(names(edits), sample(3, 1), replace = TRUE)) {
      if (e == "cc" && kind == "joint") next
      cells <- length(f$forest[[if (e == "cc") "status" else e]])
      # most edits near the roots, where the splits are
      f <- edits[[e]](f, sample(min(cells, 12L), 1))
    }
    want <- by_r(f)
    got <- native(f)
    if (is.null(want)) expect_null(got, label = paste(kind, r))
    else expect_match(got, want, fixed = TRUE, label = paste(kind, r))
  }
})

test_that("sizes beyond what a fit can use are trimmed, impossible ones refused", {
  jd <- interface_joint_data()
  sd <- hostile_single_data()
  # a node limit beyond any tree's size grows the same trees in the node
  # capacity the trees can use: twice the distinct cases drawn, and one more
  huge <- joint_forest(jd$x, jd$y, ntree = 3, seed = 4, maxnodes = 1e9)
  plain <- joint_forest(jd$x, jd$y, ntree = 3, seed = 4)
  expect_identical(huge$forest, plain$forest)
  expect_identical(huge$node_capacity, 2L * sum(huge$set_size) + 1L)
  few <- suppressWarnings(single_forest(sd$x[1:10, ], sd$y[1:10], ntree = 2, seed = 4, sampsize = 1e5))
  expect_identical(few$node_capacity, 21L)
  wide <- as.data.frame(matrix(rnorm(5 * 4000), 5))
  cases <- list(
    list(quote(single_forest(wide, rnorm(5), sampsize = .Machine$integer.max - 1L, ntree = 1)),
         "'sampsize': this fit needs at least .* of memory .* more than the machine's"),
    list(quote(joint_forest(jd$x, jd$y, ntree = .Machine$integer.max, keep.inbag = TRUE)),
         "'ntree': this fit needs at least"),
    list(quote(joint_forest(jd$x, jd$y, ntree = 1e7, chunk.size = 1e7)),
         "'chunk.size' must be at most [0-9]+ for these data"),
    list(quote(joint_forest(jd$x, jd$y, groups = list(v1 = "v1", v1 = "v2"))),
         "'groups' names variable\\(s\\) 'v1' more than once"))
  for (cs in cases) {
    x <- jd$x
    expect_error(eval(cs[[1]]), cs[[2]])
    expect_identical(jd$x, x)
  }
  n <- Talvo:::process_cores()
  expect_warning(used <- Talvo:::usable_cores(n + 5L),
                 sprintf("'cores' = %d is more than the %d cores this process may use", n + 5L, n))
  expect_identical(used, n)
})

test_that("an interrupted fit with importance gives the permutation importance of its trees", {
  jd <- interface_joint_data()
  with_interrupt_at("grow_chunk",
    expect_warning(part <- joint_forest(jd$x, jd$y, ntree = 10, chunk.size = 2, seed = 6,
                                        importance = TRUE, rng = "sequential"),
                   "interrupted after 4 of 10 trees.*permutation importance of these trees"))
  full <- joint_forest(jd$x, jd$y, ntree = 4, chunk.size = 2, seed = 6, importance = TRUE,
                       rng = "sequential")
  expect_identical(part$importance_oob, full$importance_oob)
  expect_identical(part$forest, full$forest)
})

test_that("a forest with damaged fields besides its trees is refused, naming the field", {
  jd <- interface_joint_data()
  jf <- joint_forest(jd$x, jd$y, ntree = 3, seed = 1)
  sf <- single_forest(jd$x$a, jd$y$a, ntree = 3, seed = 1)
  lean <- joint_forest(jd$x, jd$y, ntree = 3, seed = 1, keep.forest = FALSE)
  edits <- list(
    list(jf, function(f) { class(f) <- c("single_forest", "talvo_forest"); f },
         "its class 'single_forest', 'talvo_forest' is not that of a joint forest"),
    list(sf, function(f) { class(f) <- c("joint_forest", "talvo_forest"); f },
         "its class .* is not that of a single-data-set forest"),
    list(jf, function(f) { f$training$y_exponent <- NA; f }, "'training\\$y_exponent' is not a whole number"),
    list(sf, function(f) { f$training$y_exponent <- 1e6; f }, "'training\\$y_exponent' is not a whole number"),
    list(jf, function(f) { f$method <- "single"; f }, "its method is not one of 'joint', 'weighted', 'grouped'"),
    list(sf, function(f) { f$kind <- NULL; f }, "its kind is not"))
  for (cs in edits) {
    bad <- cs[[2]](cs[[1]])
    new <- if (cs[[1]]$kind == "single") jd$x$a else jd$x
    expect_error(predict(bad, new), paste0("^'object': the forest is damaged \\(", cs[[3]]))
    expect_error(combine(cs[[1]], bad), paste0("^argument 2 of 'combine': the forest is damaged \\(", cs[[3]]))
  }
  # without stored trees the tree count is checked against the tree sizes
  zero <- lean
  zero$ntree <- 0L
  expect_error(c(lean, zero), "^argument 2 of 'combine': the forest is damaged \\('ntree' is 0, not the number of its trees \\(3\\)")
  expect_identical(c(lean, update(lean, first.tree = 4))$ntree, 6L)
})

test_that("importance() says when the permutation pass was interrupted", {
  jd <- interface_joint_data()
  with_interrupt_at("perm_joint", k = 1L,
    expect_warning(fit <- joint_forest(jd$x, jd$y, ntree = 4, seed = 6, importance = TRUE,
                                       rng = "sequential"),
                   "interrupted: the permutation importance was not computed"))
  expect_error(importance(fit, type = "permutation"),
               "its pass was interrupted while the forest was grown")
  expect_identical(importance(fit), importance(joint_forest(jd$x, jd$y, ntree = 4, seed = 6,
                                                            rng = "sequential")))
  plain <- joint_forest(jd$x, jd$y, ntree = 2, seed = 6)
  expect_error(importance(plain, type = "permutation"), "grow the forest with importance = TRUE")
})

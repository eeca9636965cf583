# Small data sets for the interface tests.

# Joint data as a named list: nSets data sets of different sizes, response
# driven by the first two of nVars variables.
interface_joint_data <- function(nVars = 5, sizes = c(a = 40, b = 31, c = 36),
                                 seed = 3) {
  set.seed(seed)
  x <- lapply(sizes, function(n) {
    m <- matrix(round(stats::rnorm(n * nVars), 3), n, nVars)
    colnames(m) <- paste0("v", seq_len(nVars))
    as.data.frame(m)
  })
  y <- lapply(x, function(d) 3 * d$v1 - 2 * d$v2 + stats::rnorm(nrow(d), sd = 0.3))
  list(x = x, y = y)
}

# The stored trees of the direct driver, cut to the first m node slots as the
# interface stores them.
driver_trees <- function(out, nSets, maxNodes, nTrees, m) {
  a3 <- function(v) array(v, c(maxNodes, nSets, nTrees))[seq_len(m), , , drop = FALSE]
  a1 <- function(v) matrix(v, maxNodes * nSets, nTrees)[seq_len(m), , drop = FALSE]
  list(status = a3(out$nodeStatus), left = a1(out$leftChild),
       right = a1(out$rightChild), var = a1(out$splitVar),
       point = array(out$splitPoint, c(nSets, maxNodes, nTrees))[, seq_len(m), , drop = FALSE])
}

# The training data of a forest grown with keep.data = TRUE from the default
# method, in the layout of the native calls; the settings the native calls
# take (weights, sizes) are read from the forest itself.
native_data <- function(fit) {
  if (fit$kind == "single") return(Talvo:::prepare_single(fit$data$x, fit$data$y))
  Talvo:::prepare_joint(fit$data$x, fit$data$y, groups = fit$groups)
}

# A socket cluster on a port of its own: the machine is shared, and a port
# just given up by an earlier cluster may not be free yet.
socket_cluster <- function(n) {
  for (attempt in 1:5) {
    cl <- tryCatch(parallel::makePSOCKcluster(n, port = 11000L + sample.int(999L, 1L)),
                   error = function(e) NULL)
    if (!is.null(cl)) return(cl)
  }
  testthat::skip("no free port for a socket cluster")
}

# Evaluates 'expr' with the k-th call of the package's function 'fun'
# signalling an interrupt, as Ctrl-C between two chunks of trees would.
with_interrupt_at <- function(fun, expr, k = 3L) {
  counter <- new.env()
  counter$calls <- 0L
  trace(fun, where = asNamespace("Talvo"), print = FALSE,
        tracer = bquote({
          counter <- .(counter)
          counter$calls <- counter$calls + 1L
          if (counter$calls == .(k))
            signalCondition(structure(class = c("interrupt", "condition"),
                                      list(message = "", call = NULL)))
        }))
  on.exit(untrace(fun, where = asNamespace("Talvo")))
  expr
}

# Runs expr with R's generator of kind L'Ecuyer-CMRG at state 'seed' (a
# .Random.seed vector); returns expr's value with the state after it as
# attribute "after". The caller's kind and state are restored.
from_lecuyer_state <- function(seed, expr) {
  old_kind <- RNGkind()
  old_seed <- get0(".Random.seed", envir = globalenv())
  on.exit({
    do.call(RNGkind, as.list(old_kind))
    if (!is.null(old_seed)) assign(".Random.seed", old_seed, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", seed, envir = globalenv())
  value <- force(expr)
  attr(value, "after") <- get(".Random.seed", envir = globalenv())
  value
}

# Expects tree t of the joint fit to be the one-tree forest 'out' in the
# drivers' layout (d: the fit's native data): its importance table, size,
# statuses, links and split points.
expect_joint_tree_as <- function(fit, t, out, d, label) {
  fit <- with_grown_trees(fit)
  testthat::expect_identical(fit$importance_trees$purity[, , t],
                             matrix(out$importance, d$n_vars, dimnames = list(fit$vars, fit$sets)),
                             label = label)
  testthat::expect_identical(fit$tree_size[t], out$treeSize, label = label)
  tr <- driver_trees(out, d$n_sets, fit$node_capacity, 1L, fit$forest$m)
  status <- fit$forest$status[, , t, drop = FALSE]
  testthat::expect_identical(status, tr$status, label = label)
  inner <- apply(status == -3L, c(1L, 3L), any)
  for (f in c("left", "right", "var"))
    testthat::expect_identical(fit$forest[[f]][, t][inner], tr[[f]][inner], label = label)
  inner_sets <- aperm(status, c(2L, 1L, 3L)) == -3L
  testthat::expect_identical(fit$forest$point[, , t][inner_sets], tr$point[inner_sets],
                             label = label)
}

# A fit with its stored trees in the growers' layouts (fits keep them
# packed; inner nodes then hold value 0 and no class counts).
with_grown_trees <- function(fit) {
  fit$forest <- Talvo:::grown_trees(fit$forest, fit$training)
  fit
}

# Loads the package's shared library and the test-only native library that
# provides scripted uniforms and .C wrappers around the by-value routines.

talvo_hooks_path <- local({
  path <- NULL
  function() {
    if (!is.null(path) && file.exists(path)) return(path)
    prebuilt <- Sys.getenv("TALVO_TEST_HOOKS")
    if (nzchar(prebuilt) && file.exists(prebuilt)) {
      path <<- prebuilt
      return(path)
    }
    src <- normalizePath(testthat::test_path("..", "native", "test_hooks.c"))
    out <- file.path(tempdir(), "talvo_test_hooks")
    dir.create(out, showWarnings = FALSE)
    file.copy(src, out, overwrite = TRUE)
    so <- file.path(out, paste0("talvo_test_hooks", .Platform$dynlib.ext))
    r <- file.path(R.home("bin"), "R")
    # The hooks include the package's public header, as native callers do.
    include <- system.file("include", package = "Talvo", mustWork = TRUE)
    status <- system2(r, c("CMD", "SHLIB", "-o", shQuote(so),
                           shQuote(file.path(out, "test_hooks.c"))),
                      stdout = TRUE, stderr = TRUE,
                      env = paste0("PKG_CPPFLAGS=", shQuote(paste0("-I", include))))
    if (!file.exists(so)) stop("could not build the test hooks:\n",
                               paste(status, collapse = "\n"))
    path <<- so
    path
  }
})

load_talvo_hooks <- function() {
  library(Talvo)
  so <- talvo_hooks_path()
  loaded <- vapply(getLoadedDLLs(), function(d) d[["path"]], "")
  if (!so %in% loaded) dyn.load(so)
  invisible(so)
}

hooks_C <- function(name, ...) {
  load_talvo_hooks()
  .C(name, ..., PACKAGE = "talvo_test_hooks", NAOK = TRUE)
}

# Runs expr with every unif_rand() answered from u, in order; returns the
# value of expr with attribute "draws", the number of uniforms consumed.
with_uniforms <- function(u, expr) {
  load_talvo_hooks()
  old <- RNGkind()
  hooks_C("hooks_script", as.double(u), length(u))
  RNGkind("user-supplied")
  on.exit(do.call(RNGkind, as.list(old)), add = TRUE)
  value <- force(expr)
  used <- hooks_C("hooks_used", integer(1))[[1]]
  attr(value, "draws") <- used
  value
}

# Number of unif_rand() draws made by expr under R's default generator,
# read off .Random.seed: expr's final state is matched against runif draws
# from the starting state.
count_draws <- function(expr, max_draws = 1e6) {
  set.seed(20261222)
  start <- .Random.seed
  force(expr)
  end <- .Random.seed
  assign(".Random.seed", start, envir = globalenv())
  for (i in 0:max_draws) {
    if (identical(get(".Random.seed", envir = globalenv()), end)) return(i)
    stats::runif(1)
  }
  NA_integer_
}

# ---- the by-value routines ---------------------------------------------------

# Calls of the by-value searches and growers through the test wrappers. The
# joint method's ones pre-fill every output with a sentinel so that a test
# can tell what a routine wrote from what it left alone; outputs come back
# under their names.

# The joint search of a method (0 Kovin, 1 Talvo with varWeight, 2 Begolm
# with groupSize, groupStart and nGroupCols).
joint_search_C <- function(method, x, y, caseIndex, nVars, nSets, sampleCap,
                           nodeStart, nodeEnd, nodeSum, nodeCount, nTry,
                           nodeStatus, maxNodes = length(nodeStatus) %/% nSets,
                           node = 0L, setWeight = rep(1, nSets),
                           splitVar = 77L, bestGain = rep(-7, nSets),
                           splitPoint = rep(-7, nSets),
                           splitEnd = rep(-7L, nSets), noSplit = 0L,
                           varWeight = 0, groupSize = 0L, groupStart = 0L,
                           nGroupCols = 0L) {
  out <- hooks_C("hooks_jointSearch", as.integer(method), as.double(x),
                 as.integer(caseIndex),
                 as.double(y), as.integer(nVars), as.integer(sampleCap),
                 as.integer(nodeStart), as.integer(nodeEnd),
                 as.integer(splitVar), as.double(bestGain),
                 as.double(splitPoint), as.integer(splitEnd),
                 as.integer(noSplit), as.integer(nTry), as.double(nodeSum),
                 as.integer(nodeCount), as.integer(nSets),
                 as.integer(nodeStatus), as.integer(maxNodes),
                 as.integer(node), as.double(setWeight), as.double(varWeight),
                 as.integer(groupSize), as.integer(groupStart),
                 as.integer(nGroupCols))
  names(out) <- c("method", "xSample", "caseIndex", "ySample", "nVars",
                  "sampleCap", "nodeStart", "nodeEnd", "splitVar", "bestGain",
                  "splitPoint", "splitEnd", "noSplit", "nTry", "nodeSum",
                  "nodeCount", "nSets", "nodeStatus", "maxNodes", "node",
                  "setWeight", "varWeight", "groupSize", "groupStart",
                  "nGroupCols")
  out
}

kovin_search_C <- function(...) joint_search_C(0L, ...)

# A node search on every slot of one data set's sample: xv is a matrix
# [nVars, n] of one data set, yv its responses; everything else follows.
kovin_search_root <- function(xv, yv, nTry = nrow(xv), ...) {
  n <- length(yv)
  kovin_search_C(xv, yv, seq_len(n), nrow(xv), 1L, n, 0L, n - 1L,
                 nodeSum = n * model_mean(yv), nodeCount = n, nTry = nTry,
                 nodeStatus = c(-2L, 0L, 0L), ...)
}

kovin_tree_C <- function(xs, ys, nVars, nSets, setSize, sampleCap, maxNodes,
                         terminalSize = 1L, nTry = nVars,
                         setWeight = rep(1, nSets), fill = -9L,
                         purityGain = numeric(nVars * nSets),
                         varUsed = integer(nVars)) {
  cells <- maxNodes * nSets
  out <- hooks_C("hooks_jointTree", 0L, as.double(xs), as.double(ys),
                 as.integer(nVars), as.integer(setSize), as.integer(sampleCap),
                 rep(as.integer(fill), cells), rep(as.integer(fill), cells),
                 rep(as.double(fill), cells), rep(as.double(fill), cells),
                 rep(as.integer(fill), cells), as.integer(maxNodes), fill,
                 as.integer(terminalSize), as.integer(nTry),
                 rep(as.integer(fill), cells), as.double(purityGain),
                 as.integer(varUsed), as.integer(nSets), as.double(setWeight),
                 0, 0L, 0L, 0L)
  names(out) <- c("method", "xSample", "ySample", "nVars", "setSize",
                  "sampleCap", "leftChild", "rightChild", "splitPoint",
                  "nodeValue", "nodeStatus", "maxNodes", "treeSize",
                  "terminalSize", "nTry", "splitVar", "purityGain", "varUsed",
                  "nSets", "setWeight", "varWeight", "groupSize", "groupStart",
                  "nGroupCols")
  out
}

# The same tree grown by the reference model, from the same sentinel-filled
# record.
kovin_tree_ref <- function(xs, ys, nVars, nSets, setSize, sampleCap, maxNodes,
                           terminalSize = 1L, nTry = nVars,
                           setWeight = rep(1, nSets), fill = -9L,
                           purityGain = numeric(nVars * nSets),
                           varUsed = integer(nVars)) {
  cells <- maxNodes * nSets
  rec <- list(leftChild = rep(as.integer(fill), cells),
              rightChild = rep(as.integer(fill), cells),
              splitPoint = rep(as.double(fill), cells),
              nodeStatus = rep(as.integer(fill), cells),
              splitVar = rep(as.integer(fill), cells))
  model_joint_tree(model_joint("Kovin", nVars, nSets, nTry, setWeight),
                   as.double(xs), as.double(ys), setSize, sampleCap, maxNodes,
                   terminalSize, model_uniforms()$next_u, rec,
                   as.double(purityGain), as.integer(varUsed))
}

# The stored tree of a kovin_tree_C() result, in the form joint_route() reads.
kovin_tree_record <- function(out) {
  maxNodes <- out$maxNodes
  list(leftChild = out$leftChild[seq_len(maxNodes)],
       rightChild = out$rightChild[seq_len(maxNodes)],
       splitVar = out$splitVar[seq_len(maxNodes)],
       splitPoint = out$splitPoint, nodeStatus = out$nodeStatus,
       treeSize = out$treeSize, maxNodes = maxNodes, nSets = out$nSets)
}

# x: matrix [nVars, sampleSize]; caseIndex: 1-based sample positions;
# lo, hi: 0-based inclusive slots of the node. Outputs not written keep the
# given fill values.
single_search <- function(x, y, caseIndex = seq_along(y), lo = 0L,
                          hi = length(y) - 1L, nTry = nrow(x),
                          nodeSum = NULL, nodeCount = hi - lo + 1L,
                          catCount = rep(1L, nrow(x)),
                          varWeight = rep(1 / nrow(x), nrow(x)),
                          splitPoint = -777, splitEnd = -777L, noSplit = 0L) {
  if (is.null(nodeSum)) {
    nodeSum <- 0
    for (s in lo:hi) nodeSum <- nodeSum + y[caseIndex[s + 1]]
  }
  out <- hooks_C("hooks_singleSearch", as.double(x), as.integer(caseIndex),
                 as.double(y), as.integer(nrow(x)), as.integer(length(y)),
                 as.integer(lo), as.integer(hi), -777L, -777,
                 as.double(splitPoint), as.integer(splitEnd),
                 as.integer(noSplit), as.integer(nTry), as.double(nodeSum),
                 as.integer(nodeCount), as.integer(catCount),
                 as.double(varWeight))
  names(out) <- c("x", "caseIndex", "y", "nVars", "sampleSize", "nodeStart",
                  "nodeEnd", "splitVar", "bestGain", "splitPoint", "splitEnd",
                  "noSplit", "nTry", "nodeSum", "nodeCount", "catCount",
                  "varWeight")
  out
}

# Grows one tree on the sample (x [nVars, sampleSize], y). The record arrays
# start out filled with `fill` so that untouched slots can be recognised.
single_tree <- function(x, y, maxNodes = 2L * length(y) + 1L,
                        terminalSize = 1L, nTry = nrow(x),
                        catCount = rep(1L, nrow(x)),
                        varWeight = rep(1 / nrow(x), nrow(x)),
                        purityGain = rep(0, nrow(x)),
                        varUsed = rep(0L, nrow(x)), fill = -9) {
  out <- hooks_C("hooks_singleTree", as.double(x), as.double(y),
                 as.integer(nrow(x)), as.integer(length(y)),
                 rep(as.integer(fill), maxNodes), rep(as.integer(fill), maxNodes),
                 rep(as.double(fill), maxNodes), rep(as.double(fill), maxNodes),
                 rep(as.integer(fill), maxNodes), as.integer(maxNodes),
                 as.integer(fill), as.integer(terminalSize), as.integer(nTry),
                 rep(as.integer(fill), maxNodes), as.integer(catCount),
                 as.double(purityGain), as.integer(varUsed),
                 as.double(varWeight))
  names(out) <- c("x", "y", "nVars", "sampleSize", "leftChild", "rightChild",
                  "splitPoint", "nodeMean", "nodeStatus", "maxNodes",
                  "treeSize", "terminalSize", "nTry", "splitVar", "catCount",
                  "purityGain", "varUsed", "varWeight")
  out
}

# The root of a tree as a search fixture: every data set's sample positions
# 1 .. setSize[s] in slot order. status: per data set, -2 open, -1 leaf,
# 0 absent. x is the working matrix in the method's row layout.
root_fixture <- function(x, y, nVars, nSets, setSize, sampleCap = max(setSize),
                         status = rep(-2L, nSets), setWeight = rep(1, nSets),
                         maxNodes = 3L) {
  ci <- rep(seq_len(sampleCap), each = nSets)
  sums <- vapply(seq_len(nSets), function(s)
    setSize[s] * model_mean(y[s + (seq_len(setSize[s]) - 1) * nSets]), 0)
  nodeStatus <- integer(maxNodes * nSets)
  nodeStatus[(seq_len(nSets) - 1) * maxNodes + 1] <- as.integer(status)
  list(x = as.double(x), y = as.double(y), nVars = nVars, nSets = nSets,
       sampleCap = sampleCap, caseIndex = as.integer(ci),
       nodeStart = integer(nSets), nodeEnd = as.integer(setSize - 1L),
       nodeSum = sums, nodeCount = as.integer(setSize),
       open = status == -2L, nodeStatus = nodeStatus, maxNodes = maxNodes,
       setWeight = as.double(setWeight))
}

# Native joint search on a fixture (method 0 Kovin, 1 Talvo, 2 Begolm).
native_search <- function(method, f, nTry, varWeight = rep(1 / f$nVars, f$nVars),
                          groupSize = rep(1L, f$nVars), groupStart = seq_len(f$nVars),
                          nGroupCols = f$nVars) {
  r <- joint_search_C(method, f$x, f$y, f$caseIndex, f$nVars, f$nSets,
                      f$sampleCap, f$nodeStart, f$nodeEnd, f$nodeSum,
                      f$nodeCount, nTry, f$nodeStatus, f$maxNodes,
                      setWeight = f$setWeight, splitVar = -7L,
                      varWeight = varWeight, groupSize = groupSize,
                      groupStart = groupStart, nGroupCols = nGroupCols)
  list(splitVar = r$splitVar, bestGain = r$bestGain, splitPoint = r$splitPoint,
       splitEnd = r$splitEnd, noSplit = r$noSplit == 1L, caseIndex = r$caseIndex)
}

# The reference model's search on the same fixture with the scripted
# uniforms u; draws is the number of uniforms it took.
reference_search <- function(method, f, nTry, u, varWeight = rep(1 / f$nVars, f$nVars),
                             groupSize = NULL, groupStart = NULL, nGroupCols = NULL,
                             first_match = TRUE) {
  stream <- model_uniforms(u)
  m <- model_joint(method, f$nVars, f$nSets, nTry, f$setWeight, varWeight,
                   groupSize, groupStart, nGroupCols, first_match)
  r <- model_joint_search(m, f$x, f$y, f$caseIndex, f$nodeStart, f$nodeEnd,
                          f$nodeSum, f$nodeCount, f$open, stream$next_u)
  r$draws <- stream$used()
  r
}

# Native single-data-set search over the whole sample (numeric variables).
# x: matrix [nVars, n], variable fastest.
native_single_search <- function(x, y, nTry, varWeight) {
  nVars <- nrow(x)
  n <- length(y)
  r <- hooks_C("hooks_singleSearch", as.double(x), seq_len(n), as.double(y),
               as.integer(nVars), as.integer(n), 0L, as.integer(n - 1L), -7L,
               -7, -7, -7L, 0L, as.integer(nTry), as.double(sum(y)), as.integer(n),
               rep(1L, nVars), as.double(varWeight))
  list(splitVar = r[[8]], bestGain = r[[9]], splitPoint = r[[10]],
       splitEnd = r[[11]], noSplit = r[[12]] == 1L, caseIndex = r[[2]])
}

# Outputs of a search that must agree between native code and the model.
search_outputs <- function(r, open) {
  if (r$noSplit) return(list(splitVar = r$splitVar, noSplit = TRUE))
  list(splitVar = r$splitVar, noSplit = FALSE,
       splitPoint = r$splitPoint[open], bestGain = r$bestGain[open],
       splitEnd = r$splitEnd[open], caseIndex = r$caseIndex)
}

# Native joint grower (method 0 Kovin, 1 Talvo, 2 Begolm) on a working sample.
native_tree <- function(method, xs, ys, nVars, nSets, setSize, sampleCap,
                        maxNodes, terminalSize, nTry, setWeight = rep(1, nSets),
                        varWeight = rep(1 / nVars, nVars),
                        groupSize = rep(1L, nVars), groupStart = seq_len(nVars),
                        nGroupCols = nVars) {
  cells <- maxNodes * nSets
  r <- hooks_C("hooks_jointTree", as.integer(method), as.double(xs),
               as.double(ys), as.integer(nVars), as.integer(setSize),
               as.integer(sampleCap), integer(maxNodes), integer(maxNodes),
               numeric(cells), numeric(1), integer(cells), as.integer(maxNodes),
               0L, as.integer(terminalSize), as.integer(nTry),
               integer(maxNodes), numeric(nVars * nSets), integer(nVars),
               as.integer(nSets), as.double(setWeight), as.double(varWeight),
               as.integer(groupSize), as.integer(groupStart),
               as.integer(nGroupCols))
  list(nodeStatus = r[[11]], leftChild = r[[7]], rightChild = r[[8]],
       splitVar = r[[16]], splitPoint = r[[9]], treeSize = r[[13]],
       purityGain = r[[17]])
}

# A tree of the reference model in the form native_tree() returns.
tree_outputs <- function(g) {
  c(g$rec[c("nodeStatus", "leftChild", "rightChild", "splitVar", "splitPoint")],
    g[c("treeSize", "purityGain")])
}

# The parts of a forest that native code and model must agree on.
forest_outputs <- function(out) {
  out[c("treeSize", "nodeStatus", "leftChild", "rightChild", "splitVar",
        "splitPoint", "inBag", "importance")]
}

# Call the .C forest drivers with every argument position filled, so tests
# can name only what they vary. Outputs come back under their own names.

joint_driver_names <- c(
  "xData", "yData", "setWeight", "dims", "setSize", "sampleCap",
  "terminalSize", "maxNodes", "nTrees", "nTry", "impFlags", "catCount",
  "ignored13", "traceEvery", "proximityFlag", "oobProximityFlag", "ignored17",
  "casePrediction", "importance", "caseImportance", "ignored21", "proximity",
  "treeSize", "nodeStatus", "leftChild", "rightChild", "nodeValue",
  "splitVar", "splitPoint", "ignored30", "keepFlags", "withReplacement",
  "hasTest", "ignored34", "nTest", "ignored36", "hasTestLabels",
  "testPrediction", "testProximity", "ignored40", "ignored41", "oobCount",
  "inBag", "nSets")

# x: array [nVars, nSets, nCases] (or for the grouped method a matrix
# [rowWidth, nCases]); y: matrix [nSets, nCases].
joint_args <- function(x, y, nVars, nSets, nCases = dim(y)[2],
                       setSize = rep(nCases, nSets), sampleCap = max(setSize),
                       terminalSize = 1L, maxNodes = 2L * max(setSize) + 1L,
                       nTrees = 3L, nTry = nVars, setWeight = rep(1, nSets),
                       impFlags = c(0L, 0L), traceEvery = 0L,
                       proximityFlag = 0L, keepFlags = c(1L, 1L),
                       withReplacement = 1L, hasTest = 0L, nTest = 0L,
                       hasTestLabels = 0L, dims = c(nCases, nVars),
                       fill = 0) {
  treeLen <- if (keepFlags[1]) nTrees * nSets * maxNodes else nSets * maxNodes
  impLen <- nVars * nSets * (if (impFlags[1]) 2L else 1L)
  args <- list(
    as.double(x), as.double(y), as.double(setWeight), as.integer(dims),
    as.integer(setSize), as.integer(sampleCap), as.integer(terminalSize),
    as.integer(maxNodes), as.integer(nTrees), as.integer(nTry),
    as.integer(impFlags), rep(1L, nVars), 0L, as.integer(traceEvery),
    as.integer(proximityFlag), 0L, 0L,
    rep(fill, nSets * nCases), rep(fill, impLen),
    rep(fill, if (impFlags[1] && impFlags[2]) nCases * nSets * nVars else 1L), 0L,
    rep(fill, if (proximityFlag) nCases * nCases else 1L), rep(as.integer(fill), nTrees),
    rep(as.integer(fill), treeLen), rep(as.integer(fill), treeLen),
    rep(as.integer(fill), treeLen), rep(fill, treeLen),
    rep(as.integer(fill), treeLen), rep(fill, treeLen), 0L,
    as.integer(keepFlags), as.integer(withReplacement), as.integer(hasTest),
    0L, as.integer(nTest), 0L, as.integer(hasTestLabels), rep(fill, max(1, nTest)),
    rep(fill, max(1, (nCases + nTest) * nTest)), 0L, 0L,
    rep(as.integer(fill), nCases),
    rep(as.integer(fill), if (keepFlags[2]) nTrees * nCases else 1L),
    as.integer(nSets))
  names(args) <- joint_driver_names
  args
}

# method: "Kovin", "Talvo" (extra = list(varWeight)) or "Begolm"
# (extra = list(groupSize, groupStart)).
run_joint <- function(args, method = "Kovin", extra = list()) {
  load_talvo_hooks()
  out <- do.call(.C, c(list(paste0(method, "_regRF")), unname(args),
                       lapply(extra, function(e) if (is.double(e)) e else as.integer(e)),
                       list(PACKAGE = "Talvo", NAOK = TRUE)))
  names(out) <- c(names(args), names(extra))
  out
}

single_driver_names <- c(
  "xData", "yData", "dims", "sampleSize", "terminalSize", "maxNodes",
  "nTrees", "nTry", "impFlags", "catCount", "ignored11", "traceEvery",
  "proximityFlag", "oobProximityFlag", "ignored15", "casePrediction",
  "importance", "caseImportance", "ignored19", "proximity", "treeSize",
  "nodeStatus", "leftChild", "rightChild", "nodeMean", "splitVar",
  "splitPoint", "ignored28", "keepFlags", "withReplacement", "hasTest",
  "ignored32", "nTest", "ignored34", "hasTestLabels", "testPrediction",
  "testProximity", "ignored38", "ignored39", "oobCount", "inBag",
  "varWeight")

# x: matrix [nVars, nCases] (variable fastest); y: numeric [nCases].
single_args <- function(x, y, nVars = nrow(x), nCases = length(y),
                        sampleSize = nCases, terminalSize = 1L,
                        maxNodes = 2L * sampleSize + 1L, nTrees = 3L,
                        nTry = nVars, impFlags = c(0L, 0L),
                        catCount = rep(1L, nVars), traceEvery = 0L,
                        proximityFlag = 0L, keepFlags = c(1L, 1L),
                        withReplacement = 1L, hasTest = 0L, nTest = 0L,
                        hasTestLabels = 0L, varWeight = rep(1 / nVars, nVars),
                        fill = 0) {
  treeLen <- if (keepFlags[1]) nTrees * maxNodes else maxNodes
  impLen <- nVars * (if (impFlags[1]) 2L else 1L)
  args <- list(
    as.double(x), as.double(y), as.integer(c(nCases, nVars)),
    as.integer(sampleSize), as.integer(terminalSize), as.integer(maxNodes),
    as.integer(nTrees), as.integer(nTry), as.integer(impFlags),
    as.integer(catCount), 0L, as.integer(traceEvery),
    as.integer(proximityFlag), 0L, 0L, rep(fill, nCases), rep(fill, impLen),
    rep(fill, if (impFlags[1] && impFlags[2]) nCases * nVars else 1L), 0L,
    rep(fill, if (proximityFlag) nCases * nCases else 1L),
    rep(as.integer(fill), max(1, nTrees)), rep(as.integer(fill), treeLen),
    rep(as.integer(fill), treeLen), rep(as.integer(fill), treeLen),
    rep(fill, treeLen), rep(as.integer(fill), treeLen), rep(fill, treeLen), 0L,
    as.integer(keepFlags), as.integer(withReplacement), as.integer(hasTest),
    0L, as.integer(nTest), 0L, as.integer(hasTestLabels),
    rep(fill, max(1, nTest)), rep(fill, max(1, (nCases + nTest) * nTest)),
    0L, 0L, rep(as.integer(fill), nCases),
    rep(as.integer(fill), if (keepFlags[2]) max(1, nTrees) * nCases else 1L),
    as.double(varWeight))
  names(args) <- single_driver_names
  args
}

run_single <- function(args) {
  load_talvo_hooks()
  out <- do.call(.C, c(list("Dulmoc_regRF"), unname(args),
                       list(PACKAGE = "Talvo", NAOK = TRUE)))
  names(out) <- names(args)
  out
}

# Random joint data: x [nVars, nSets, nCases], y [nSets, nCases] with a signal
# on the first variable.
joint_data <- function(nVars = 4, nSets = 2, nCases = 30, seed = 1) {
  set.seed(seed)
  x <- array(round(stats::rnorm(nVars * nSets * nCases), 2), c(nVars, nSets, nCases))
  y <- matrix(2 * x[1, , ] + stats::rnorm(nSets * nCases, sd = 0.3), nSets, nCases)
  list(x = x, y = y, nVars = nVars, nSets = nSets, nCases = nCases)
}

# Joint data with distinct predictor values, integer responses (exact sums)
# and a signal on `signal` (0-based) in every data set.
weighted_data <- function(nVars = 4, nSets = 2, nCases = 16, seed = 1,
                          signal = 0L) {
  set.seed(seed)
  x <- array(sample(nVars * nSets * nCases) / 8, c(nVars, nSets, nCases))
  y <- matrix(round(3 * x[signal + 1, , ] / max(x) * 4) +
                sample(0:2, nSets * nCases, TRUE), nSets, nCases)
  list(x = x, y = y, nVars = nVars, nSets = nSets, nCases = nCases)
}

# Random mixed data: numeric variables with ties, categorical variables whose
# codes use only some of their categories. x is [nVars, nCases].
mixed_data <- function(nCases = 40, seed = 1,
                       catCount = c(1L, 5L, 1L, 8L, 32L, 1L),
                       used = list(NULL, 1:3, NULL, c(2L, 5L, 7L, 8L), c(1L, 9L, 20L, 32L), NULL)) {
  set.seed(seed)
  nVars <- length(catCount)
  x <- matrix(0, nVars, nCases)
  for (v in seq_len(nVars)) {
    x[v, ] <- if (catCount[v] == 1L) round(stats::rnorm(nCases), 1)
              else sample(used[[v]], nCases, replace = TRUE)
  }
  eff <- c(0, 3, -1, 2)
  y <- round(1.5 * x[1, ] + eff[pmin(x[2, ], 4)] + (x[4, ] > 4) * 2 +
               stats::rnorm(nCases, sd = 0.5), 2)
  w <- c(0.3, 0.2, 0.1, 0.15, 0.15, 0.1)[seq_len(nVars)]
  list(x = x, y = y, catCount = catCount, varWeight = w / model_sum(w))
}

joint_method_code <- c(Kovin = 0L, Talvo = 1L, Begolm = 2L)

# The interface's growers on R's stream (which also grow through missing
# values): Test_growJoint with the interface's options; returns the 44 outputs the
# public .C driver returns, under the same names.
grow_joint_threaded <- function(args, method = "Kovin", extra = list(), threads = 1L) {
  nVars <- args$dims[2]
  varWeight <- if (method == "Talvo") extra[[1]] else rep(1 / nVars, nVars)
  groupSize <- if (method == "Begolm") as.integer(extra[[1]]) else 1L
  groupStart <- if (method == "Begolm") as.integer(extra[[2]]) else 1L
  options <- c(joint_method_code[[method]], 0L, 0L, 0L, as.integer(threads))
  out <- .Call("Test_growJoint", c(unname(args),
                                   list(options, as.double(varWeight), groupSize,
                                        groupStart, 0L, as.integer(args$setSize))),
               PACKAGE = "Talvo")
  out <- out[seq_along(args)]
  names(out) <- names(args)
  out
}

# The same for Test_growSingle.
grow_single_threaded <- function(args, threads = 1L) {
  out <- .Call("Test_growSingle", c(unname(args), list(c(0L, as.integer(threads), 0L))),
               PACKAGE = "Talvo")
  out <- out[seq_along(args)]
  names(out) <- names(args)
  out
}

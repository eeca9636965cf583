# Bad values of the arguments that decide where the native routines read and
# write memory. Every call runs in a forked child, so a crash shows as a
# failed case instead of ending the run; each must end in an R error that
# names the routine and the argument.

# The error message of expr evaluated in a child process; "" when it
# returned, NA when the child died.
in_child <- function(expr) {
  job <- parallel::mcparallel(
    tryCatch({ force(expr); "" }, error = function(e) conditionMessage(e)),
    silent = TRUE)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  if (is.character(res)) res else NA_character_
}

expect_child_error <- function(expr, pattern, label) {
  msg <- in_child(expr)
  expect_false(is.na(msg), label = paste(label, "(the child process died)"))
  if (is.na(pattern)) expect_identical(msg, "", label = label)
  else expect_match(msg, pattern, label = label)
}

skip_without_fork <- function() {
  if (.Platform$OS.type != "unix") skip("needs fork() for child processes")
}

# one call of a joint driver with its argument list edited
joint_call <- function(method = "Kovin", edit = identity, extra = list()) {
  d <- joint_data(nVars = 4, nSets = 2, nCases = 12)
  args <- joint_args(d$x, d$y, d$nVars, d$nSets, nTrees = 2L)
  run_joint(edit(args), method, extra)
}

set_arg <- function(...) {
  changes <- list(...)
  function(args) { args[names(changes)] <- changes; args }
}

test_that("the joint drivers name a bad size, cap, count or grouping", {
  skip_without_fork()
  groups <- list(rep(1L, 4), 1:4)  # groupSize, groupStart: one member column each
  grouped_dims <- set_arg(dims = c(12L, 4L, 4L))
  # drivers: routine, edit of the arguments, extra arguments, expected error
  # (NA: a valid call that must complete)
  cases <- list(
    list("Kovin", set_arg(sampleCap = 5L), list(),
         "Kovin_regRF: 'sampleCap' is 5, less than the 'setSize' of data set 1 \\(12\\)"),
    list("Kovin", set_arg(sampleCap = 0L), list(), "'sampleCap' is 0; it must be at least 1"),
    list("Kovin", set_arg(setSize = c(12L, 13L)), list(),
         "'setSize' of data set 2 is 13; it must be from 1 to nCases \\(12\\)"),
    list("Kovin", set_arg(setSize = c(0L, 12L)), list(), "'setSize' of data set 1 is 0"),
    list("Kovin", set_arg(dims = c(12L, 0L)), list(), "'dims\\[2\\] \\(nVars\\)' is 0"),
    list("Kovin", set_arg(dims = c(-1L, 4L)), list(), "'dims\\[1\\] \\(nCases\\)' is -1"),
    list("Kovin", set_arg(maxNodes = 0L), list(), "'maxNodes' is 0; it must be at least 1"),
    list("Kovin", set_arg(nTry = 5L), list(), "Kovin_regRF: 'nTry' is 5, more than nVars \\(4\\)"),
    list("Kovin", set_arg(nSets = 0L), list(), "'nSets' is 0; it must be at least 1"),
    list("Kovin", set_arg(nTrees = -3L), list(), "'nTrees' is -3"),
    list("Kovin", set_arg(hasTestLabels = 1L, nTest = -2L), list(), "'nTest' is -2"),
    list("Kovin", set_arg(nTry = 0L), list(), NA),
    list("Talvo", set_arg(nTry = 9L), list(rep(0.25, 4)), NA),
    list("Talvo", set_arg(sampleCap = 3L), list(rep(0.25, 4)), "Talvo_regRF: 'sampleCap' is 3"),
    list("Begolm", grouped_dims, groups, NA),
    list("Begolm", set_arg(dims = c(12L, 4L, 0L)), groups,
         "Begolm_regRF: 'dims\\[3\\] \\(nGroupCols\\)' is 0"),
    list("Begolm", grouped_dims, list(c(1L, 1L, 0L, 1L), 1:4), "'groupSize' of variable 3 is 0"),
    list("Begolm", grouped_dims, list(c(1L, 1L, 5L, 1L), 1:4), "'groupSize' of variable 3 is 5"),
    list("Begolm", grouped_dims, list(rep(2L, 4), c(1L, 3L, 3L, 4L)),
         "'groupStart' of variable 4 is 4; its group of 2 columns must lie within the 4"),
    list("Begolm", grouped_dims, list(rep(1L, 4), c(0L, 1L, 2L, 3L)), "'groupStart' of variable 1 is 0"),
    list("Begolm", set_arg(dims = c(12L, 4L, 4L), nTry = 6L), groups, "'nTry' is 6"))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    expect_child_error(joint_call(cs[[1]], cs[[2]], cs[[3]]), cs[[4]],
                       label = sprintf("joint case %d (%s)", i, cs[[1]]))
  }
})

test_that("the single-data-set driver names a bad count, sample size or factor code", {
  skip_without_fork()
  m <- mixed_data(nCases = 20)
  call <- function(edit) {
    args <- single_args(m$x, m$y, catCount = m$catCount, nTrees = 2L)
    run_single(edit(args))
  }
  with_code <- function(var, case, code) function(args) {
    x <- matrix(args$xData, length(m$catCount)); x[var, case] <- code
    args$xData <- as.double(x); args
  }
  cats <- function(v, k) function(args) { args$catCount[v] <- k; args }
  cases <- list(
    list(cats(2, 33L), "Dulmoc_regRF: 'catCount' of variable 2 is 33; it must be 1 \\(numeric\\) or from 2 to 32"),
    list(cats(1, 0L), "'catCount' of variable 1 is 0"),
    list(with_code(2, 7, 6), "'xData': case 7 of categorical variable 2 holds 6, not a code from 1 to 5"),
    list(with_code(4, 1, 0), "case 1 of categorical variable 4 holds 0"),
    list(with_code(5, 3, NaN), "case 3 of categorical variable 5 holds NaN"),
    list(with_code(2, 2, 1.5), "holds 1.5"),
    list(set_arg(withReplacement = 0L, sampleSize = 21L),
         "'sampleSize' is 21; it must be from 1 to 20 \\(nCases, when drawing without replacement\\)"),
    list(set_arg(sampleSize = 0L), "'sampleSize' is 0; it must be at least 1"),
    list(set_arg(maxNodes = -1L), "'maxNodes' is -1"),
    list(set_arg(dims = c(20L, 0L)), "'dims\\[2\\] \\(nVars\\)' is 0"),
    list(set_arg(hasTest = 1L, proximityFlag = 1L, nTest = -1L), "'nTest' is -1"),
    list(set_arg(sampleSize = 45L), NA),
    list(set_arg(nTry = 0L), NA))
  for (i in seq_along(cases))
    expect_child_error(call(cases[[i]][[1]]), cases[[i]][[2]], label = sprintf("single case %d", i))
})

test_that("the interface's routines check their options, sizes and stored trees", {
  skip_without_fork()
  jd <- interface_joint_data()
  # the trees in the growers' layouts, as fits saved before the packed form
  # hold them (the packed form's own checks are tested below)
  jf <- with_grown_trees(joint_forest(jd$x, jd$y, ntree = 3, seed = 1))
  sd <- data.frame(a = rnorm(30), f = factor(sample(c("p", "q"), 30, TRUE)))
  sy <- rnorm(30)
  sf <- with_grown_trees(single_forest(sd, sy, ntree = 3, seed = 1))
  ns <- Talvo:::predict_joint_trees
  ss <- Talvo:::predict_single_trees
  # the data in the native layouts, as the fits were grown on them
  jdata <- Talvo:::prepare_joint(jd$x, jd$y)
  sdata <- Talvo:::prepare_single(sd, sy)
  joint_walk <- function(edit, threads = 1L) {
    tr <- edit(jf$forest)
    ns(tr, jdata$xj, jdata$n_cases, jdata$n_vars, jdata$n_sets, threads = threads)
  }
  single_walk <- function(edit, x = sdata$x, cc = sdata$cat_count, threads = 1L) {
    ss(edit(sf$forest), x, sdata$n_cases, sdata$n_vars, cat_count = cc, threads = threads)
  }
  tree_edit <- function(f, at, value) function(tr) { tr[[f]][at] <- value; tr }
  perm_joint <- function(edit) {
    tr <- edit(jf$forest)
    inbag <- array(0L, c(jdata$n_cases, jdata$n_sets, ncol(tr$left)))
    Talvo:::perm_joint(jdata, tr, inbag, double(jdata$n_vars * jdata$n_sets),
                       integer(jdata$n_sets))
  }
  perm_single <- function(edit) {
    tr <- edit(sf$forest)
    Talvo:::perm_single(sdata, tr, matrix(0L, sdata$n_cases, ncol(tr$left)),
                        double(sdata$n_vars), 0L)
  }
  settings <- function(d) Talvo:::grow_settings(
    d, ntree = 2, mtry = NULL, nodesize = 5, maxnodes = NULL, replace = TRUE,
    importance = FALSE, keep.forest = TRUE, keep.inbag = FALSE, chunk.size = NULL,
    progress = FALSE, cores = 1, cluster = NULL, seed = 1)
  too_many <- c(a = 41L, b = 31L, c = 36L)
  streams <- matrix(0L, 7L, 2L)  # never read: the checks come first
  # the growth's .Call with the request of the fit, edited; 'streams' for a
  # stream per tree, none for R's stream
  grow <- function(kind, edit = identity, streams = NULL) {
    d <- if (kind == "joint") jdata else sdata
    s <- settings(d)
    req <- Talvo:::grow_request(d, s, 2L, if (is.null(streams)) double(d$n_vars * d$n_sets),
                                streams = streams)
    .Call("Iface_growForest", edit(req), PACKAGE = "Talvo")
  }
  # the stored trees' .Call with the request of the fit, edited; with
  # importance = TRUE the out-of-bag importance, else prediction
  stored <- function(kind, edit = identity, importance = FALSE) {
    d <- if (kind == "joint") jdata else sdata
    tr <- if (kind == "joint") jf$forest else sf$forest
    tr$m <- as.integer(tr$m)
    data <- list(x = if (kind == "joint") d$xj else d$x, n_cases = as.integer(d$n_cases),
                 n_vars = as.integer(d$n_vars), n_sets = as.integer(d$n_sets))
    if (kind == "single") data$cat_count <- d$cat_count else data$set_size <- d$set_size
    req <- list(family = kind, trees = tr, data = data, settings = list(threads = 1L))
    if (importance) {
      req$data$y <- d$y
      req$data$inbag <- integer(d$n_cases * d$n_sets * ncol(tr$left))
      req$outputs <- list(increase = double(d$n_vars * d$n_sets), used = integer(d$n_sets))
    }
    .Call(if (importance) "Iface_oobImportance" else "Iface_predictTrees", edit(req),
          PACKAGE = "Talvo")
  }
  test_call <- function(name, ...) .Call(name, ..., PACKAGE = "Talvo")
  # the positional growers with one argument (by name) replaced
  positional <- function(kind, ...) {
    set.seed(1)
    x <- array(stats::runif(2 * 2 * 12), c(2, 2, 12))
    y <- matrix(stats::runif(2 * 12), 2, 12)
    if (kind == "joint") {
      args <- joint_args(x, y, nVars = 2, nSets = 2, nTrees = 2L)
      tail <- list(options = c(0L, 1L, 1L, 0L, 1L), varWeight = 1, groupSize = 1L,
                   groupStart = 1L, inBagCount = integer(2 * 2 * 12),
                   sampleSize = as.integer(args$setSize))
    } else {
      args <- single_args(matrix(x[, 1, ], 2), y[1, ], nTrees = 2L)
      tail <- list(options = c(0L, 1L, 0L))
    }
    args <- c(args, tail)
    values <- list(...)
    args[names(values)] <- values
    .Call(if (kind == "joint") "Test_growJoint" else "Test_growSingle", unname(args),
          PACKAGE = "Talvo")
  }
  set <- function(part, ...) {
    values <- list(...)
    function(req) { req[[part]][names(values)] <- values; req }
  }
  codes <- sdata$x; codes[2, 4] <- 40
  # two trees of two empty node slots, for the links check
  tiny_trees <- list(m = 2L, status = integer(4), value = double(4), point = double(4),
                     left = integer(4), right = integer(4), var = integer(4))
  cases <- list(
    list(quote(joint_walk(tree_edit("left", TRUE, 10000L))),
         "Iface_predictTrees: tree 1 is damaged: 'leftChild'"),
    list(quote(joint_walk(tree_edit("left", 1, 1L))), "tree 1 is damaged: 'leftChild'"),
    list(quote(joint_walk(tree_edit("right", TRUE, -5L))), "tree 1 is damaged: 'rightChild'"),
    list(quote(joint_walk(tree_edit("var", TRUE, 99L))), "tree 1 is damaged: 'splitVar'"),
    list(quote(single_walk(tree_edit("var", TRUE, 99L))),
         "Iface_predictTrees: tree 1 is damaged: 'splitVar'"),
    list(quote(single_walk(tree_edit("left", 1, 1L))), "tree 1 is damaged: 'leftChild'"),
    # on several threads the first damaged tree in tree order is reported
    list(quote(single_walk(function(tr) { tr$var[1, 2:3] <- 99L; tr }, threads = 3L)),
         "Iface_predictTrees: tree 2 is damaged: 'splitVar'"),
    list(quote(joint_walk(function(tr) { tr$left[1, 3] <- 10000L; tr }, threads = 3L)),
         "Iface_predictTrees: tree 3 is damaged: 'leftChild'"),
    list(quote(single_walk(identity, x = codes)), "'xData': case 4 of categorical variable 2 holds 40"),
    list(quote(single_walk(identity, cc = c(1L, 40L))), "'catCount' of variable 2 is 40"),
    list(quote(perm_joint(tree_edit("left", TRUE, 10000L))),
         "Iface_oobImportance: tree 1 is damaged: 'leftChild'"),
    list(quote(perm_single(tree_edit("var", TRUE, 0L))),
         "Iface_oobImportance: tree 1 is damaged: 'splitVar'"),
    # the value checks of the drivers, on the request
    list(quote(grow("joint", set("settings", sampsize = too_many), streams)),
         "Iface_growForest: 'sampleSize' of data set 1 is 41; it must be from 1 to its setSize \\(40\\)"),
    list(quote(grow("joint", set("settings", sampsize = too_many))), "'sampleSize' of data set 1 is 41"),
    list(quote(grow("single", function(r) { r$data$cat_count[2] <- 40L; r }, streams)),
         "Iface_growForest: 'catCount' of variable 2 is 40"),
    list(quote(grow("joint", set("settings", mtry = 9L))), "'nTry' is 9, more than nVars \\(5\\)"),
    # the routines for the tests and benchmarks see every length and type
    list(quote(test_call("Test_permuteOOB", 5L, double(20), integer(4), 4L, 5L, 0L, 1L)),
         "Test_permuteOOB: 'varIndex' must be one integer from 0 to 4"),
    list(quote(test_call("Test_permuteOOB", 0L, double(20), integer(4), 4L, 5L, 1L, 1L)),
         "'setIndex' must be one integer from 0 to 0"),
    list(quote(test_call("Test_permuteOOB", 0L, c(1, 2), integer(2), 100000L, 1L, 0L, 1L)),
         "Test_permuteOOB: 'xData' must be a double vector of length 100000"),
    list(quote(test_call("Test_permuteOOB", 0L, c(1, 2), integer(2), 2L, .Machine$integer.max, 0L, 1L)),
         "'xData' must be a double vector of length 4294967294"),
    list(quote(test_call("Test_permuteOOB", 0L, c(1, 2), integer(3), 2L, 1L, 0L, 1L)),
         "'inBag' must be an integer vector of length 2"),
    list(quote(test_call("Test_permuteOOB", 0L, c(1, 2), c(0, 1), 2L, 1L, 0L, 1L)),
         "'inBag' must be an integer vector of length 2"),
    list(quote(test_call("Test_permuteOOB", NULL, c(1, 2), integer(2), 2L, 1L, 0L, 1L)),
         "'varIndex' must be one integer from 0 to 0"),
    list(quote(test_call("Test_permuteOOB", 0L, c(1, 2), integer(2), -2L, 1L, 0L, 1L)),
         "'nCases' must be one integer from 0 to"),
    list(quote(test_call("Test_streamUniforms", 1L, 3L)),
         "Test_streamUniforms: 'stream' must be an integer vector of length 7"),
    list(quote(test_call("Test_streamUniforms", rep(1L, 7), -1L)), "'n' must be one integer from 0 to"),
    list(quote(test_call("Test_candidateDraws", c(.1, .5), c(.5, .5), NA)),
         "Test_candidateDraws: 'first' must be TRUE or FALSE"),
    list(quote(test_call("Test_candidateDraws", double(0), .5, TRUE)), "'weight' must hold from 1"),
    list(quote(test_call("Test_candidateDraws", 1:2, .5, TRUE)), "'weight' must be a double vector"),
    list(quote(test_call("Test_candidateDraws", c(1, 1), 1:2, TRUE)), "'u' must be a double vector"),
    list(quote(test_call("Test_classScan", c(1, 2), c(0, 1, 1), 2L, FALSE)),
         "Test_classScan: 'y' must be a double vector of length 2"),
    list(quote(test_call("Test_classScan", c(1, 2), c(0, 5), 2L, FALSE)),
         "'y' element 2 is not a class code from 0 to 1"),
    list(quote(test_call("Test_classScan", c(1, 2), c(0, 1), 0L, FALSE)),
         "'nClasses' must be one integer from 1 to 1024"),
    list(quote(test_call("Test_sortedScanControl", 5L, 0L, FALSE)),
         "Test_sortedScanControl: 'mode' must be one integer from -1 to 2"),
    list(quote(test_call("Test_sortedScanControl", 0L, 0L, NULL)), "'reset' must be TRUE or FALSE"),
    list(quote(test_call("Test_candidateDrawControl", "plain")),
         "Test_candidateDrawControl: 'mode' must be one integer from -1 to 1"),
    list(quote(test_call("Test_missingnessSplit", 2L)),
         "Test_missingnessSplit: 'mode' must be one integer from -1 to 1"),
    list(quote(test_call("Test_missingnessSplit", NULL)), "Test_missingnessSplit: 'mode' must be"),
    # the positional growers see every length and type too
    list(quote(positional("joint")), NA),
    list(quote(positional("single")), NA),
    list(quote(positional("joint", xData = double(3))),
         "Test_growJoint: argument 1 \\('xData'\\) has 3 cells; it needs 48"),
    list(quote(positional("joint", nTrees = 100000L)), "argument 23 \\('treeSize'\\) has 2 cells"),
    list(quote(positional("joint", inBagCount = 0L)), "\\('inBagCount'\\) has 1 cells; it needs 48"),
    list(quote(positional("joint", options = c(2L, 1L, 1L, 0L, 1L))), "\\('dims'\\) has 2 cells; it needs 3"),
    list(quote(positional("joint", setWeight = 1L)), "argument 3 \\('setWeight'\\) must be a non-empty double"),
    list(quote(positional("joint", nSets = NULL)), "\\('nSets'\\) must be a non-empty integer"),
    list(quote(positional("single", dims = c(100000L, 2L))), "Test_growSingle: argument 1 \\('xData'\\) has 24 cells"),
    list(quote(positional("single", catCount = 1L)), "\\('catCount'\\) has 1 cells; it needs 2"),
    list(quote(positional("single", options = c(0L, 1L, 1L), keepFlags = c(1L, 0L), inBag = 0L)),
         "\\('inBag'\\) has 1 cells; it needs 24"),
    list(quote(test_call("Test_growSingle", list(1, 2))),
         "Test_growSingle: 'arguments' must be a list of the 43 arguments"),
    # the R layer's other .Call routines: NULL, short vectors, wrong types, huge counts
    list(quote(test_call("Iface_sumInTreeOrder", NULL, matrix(1, 2, 2), 1L)), "Iface_sumInTreeOrder: "),
    list(quote(test_call("Iface_sumInTreeOrder", double(3), matrix(1, 2, 2), 1L)), "Iface_sumInTreeOrder: "),
    list(quote(test_call("Iface_sumInTreeOrder", double(2), "a", 1L)), "Iface_sumInTreeOrder: "),
    list(quote(test_call("Iface_sumInTreeOrder", double(2), matrix(1, 2, 2), NULL)), "Iface_sumInTreeOrder: "),
    list(quote(test_call("Iface_countOutOfBag", integer(2), integer(3), 2L, 1L)), "Iface_countOutOfBag: "),
    list(quote(test_call("Iface_countOutOfBag", integer(2), integer(4), 5L, 1L)), "Iface_countOutOfBag: "),
    list(quote(test_call("Iface_countOutOfBag", NULL, integer(4), 2L, 1L)), "Iface_countOutOfBag: "),
    list(quote(test_call("Iface_countOutOfBag", integer(2), c(0, 1), 2L, 1L)), "Iface_countOutOfBag: "),
    list(quote(test_call("Iface_dataChecksum", 1:3)), "Iface_dataChecksum: "),
    list(quote(test_call("Iface_dataChecksum", NULL)), "Iface_dataChecksum: "),
    list(quote(test_call("Iface_joinTreeParts", NULL, 2L, 1L, 1L)), "Iface_joinTreeParts: "),
    list(quote(test_call("Iface_packTrees", NULL, 1L)), "Iface_packTrees: 'trees' must be a named list"),
    list(quote(test_call("Iface_packTrees", sf$forest, 0L)), "Iface_packTrees: 'nSets' must be one"),
    list(quote(test_call("Iface_packTrees", sf$forest[c("m", "left")], 1L)),
         "Iface_packTrees: 'trees\\$right' must be an integer vector of length"),
    list(quote(test_call("Iface_unpackTrees", sf$forest, 2L, FALSE, 1L)),
         "Iface_unpackTrees: 'trees' must be packed trees"),
    list(quote(test_call("Iface_unpackTrees", Talvo:::pack_trees(sf$forest, 1L), 2L, NA, 1L)),
         "Iface_unpackTrees: 'joint' must be TRUE or FALSE"),
    list(quote(test_call("Iface_unpackTrees", Talvo:::pack_trees(sf$forest, 1L), 1L, FALSE, 1L)),
         "Iface_unpackTrees: 'trees\\$var' holds a split variable outside"),
    list(quote(test_call("Iface_joinTreeParts", list(1:3), 2L, 1L, 1L)), "Iface_joinTreeParts: "),
    list(quote(test_call("Iface_joinTreeParts", list(matrix(1L, 4, 2)), 2L, 1L, 1L)), "Iface_joinTreeParts: "),
    list(quote(test_call("Iface_joinTreeParts", list(matrix(1L, 2, 2)), -1L, 1L, 1L)), "Iface_joinTreeParts: "),
    list(quote(test_call("Iface_layOutColumns", list(matrix(1, 3, 2)), list(NULL), 3L, 2L, FALSE,
                         FALSE, 1L)), NA),
    list(quote(test_call("Iface_layOutColumns", list(matrix(1, 3, 2)), list(NULL), 100000L, 2L, FALSE,
                         FALSE, 1L)), "Iface_layOutColumns: "),
    list(quote(test_call("Iface_layOutColumns", list(matrix(1, 3, 2)), list(c(1L, 9L)), 3L, 2L, FALSE,
                         FALSE, 1L)), "Iface_layOutColumns: "),
    list(quote(test_call("Iface_layOutColumns", NULL, list(NULL), 3L, 2L, FALSE, FALSE, 1L)),
         "Iface_layOutColumns: "),
    list(quote(test_call("Iface_layOutColumns", list(matrix(1, 3, 2)), list(NULL), 3L, 2L, NA,
                         FALSE, 1L)), "Iface_layOutColumns: "),
    list(quote(test_call("Iface_checkTreeLinks", tiny_trees, c(1, 1), 1:4, NULL)), "Iface_checkTreeLinks: "),
    list(quote(test_call("Iface_checkTreeLinks", tiny_trees, c(1, 1), c(2L, 1L, 1L, 2L, 1L), NULL)), NA),
    list(quote(test_call("Iface_checkTreeLinks", tiny_trees, c(1, 1), c(200000L, 1L, 1L, 2L, 1L), NULL)),
         "Iface_checkTreeLinks: the tree vectors do not fit the shape"),
    list(quote(test_call("Iface_checkTreeLinks", tiny_trees, 1, c(2L, 1L, 1L, 2L, 1L), NULL)),
         "Iface_checkTreeLinks: "),
    list(quote(test_call("Iface_checkTreeLinks", tiny_trees, c(1, 1), c(2L, 1L, 3L, 2L, 1L), 1L)),
         "Iface_checkTreeLinks: "),
    list(quote(test_call("Iface_checkTreeLinks", tiny_trees[c("m", "left")], c(1, 1),
                         c(2L, 1L, 1L, 2L, 1L), NULL)),
         "Iface_checkTreeLinks: 'trees\\$right' must be an integer vector of length 4"),
    list(quote(test_call("Iface_checkTreeLinks", NULL, c(1, 1), c(2L, 1L, 1L, 2L, 1L), NULL)),
         "Iface_checkTreeLinks: 'trees' must be a named list"),
    list(quote(test_call("Iface_classLeafCounts", NULL)), "Iface_classLeafCounts: a list is expected"),
    list(quote(test_call("Iface_classShares", list(dims = 1:3))),
         "Iface_classShares: 'dims' must be an integer vector of at least 4 cells"),
    list(quote(test_call("Iface_classShares", list(1, 2))), "Iface_classShares: a named list is expected"),
    list(quote(test_call("Iface_predictionSums", list(dims = c(1L, 1L, 1L, 0L)))),
         "Iface_predictionSums: no element 'catCount'"),
    list(quote(test_call("Iface_classPermutation", list(dims = c(3L, 1L, 1L, 2L), catCount = NULL,
                                                        setSize = 3L, x = double(3), threads = 1L,
                                                        trees = list(m = 1L, status = 1L)))),
         "Iface_classPermutation: 'trees\\$left' must be an integer vector of m cells per tree"),
    list(quote(hooks_C("hooks_permuteOOB", 0L, double(20), integer(4), 4L, 5L, 0L, 0L)),
         "permuteOOB: 'setIndex' is 0; it must be from 0 to -1"),
    list(quote(grow("joint")), NA),
    list(quote(grow("single", streams = streams)), NA),
    # the request's every field checked for its type and length
    list(quote(grow("joint", function(r) r[c("family", "method")])),
         "Iface_growForest: 'request\\$data' must be a named list"),
    list(quote(grow("joint", function(r) { r$method <- "single"; r })),
         "'request\\$method' must be \"joint\", \"weighted\" or \"grouped\" for a joint forest"),
    list(quote(grow("single", function(r) { r$family <- NULL; r })),
         "'request\\$family' must be \"joint\" or \"single\""),
    list(quote(grow("joint", function(r) { r$data$x <- r$data$x[-1]; r })),
         "Iface_growForest: 'data\\$x' must be a double vector of length 600"),
    list(quote(grow("single", set("data", x = 1:60))), "'data\\$x' must be a double vector of length 60"),
    list(quote(grow("joint", set("data", y = NULL))), "'data\\$y' must be a double vector of length 120"),
    list(quote(grow("joint", set("data", n_cases = 100000L))),
         "'data\\$x' must be a double vector of length 1500000"),
    list(quote(grow("joint", set("data", n_sets = -3L))), "'data\\$n_sets' must be one integer of at least 1"),
    list(quote(grow("single", set("data", n_sets = 2L))), "'data\\$n_sets' must be one integer from 1 to 1"),
    list(quote(grow("joint", set("data", set_size = c(30L, 30L)))),
         "'data\\$set_size' must be an integer vector of length 3"),
    list(quote(grow("single", set("data", cat_count = c(1, 2)))),
         "'data\\$cat_count' must be an integer vector of length 2"),
    list(quote(grow("joint", set("settings", ntree = .Machine$integer.max), streams)),
         "'settings\\$streams' must be an integer vector of length 15032385529"),
    list(quote(grow("joint", set("settings", ntree = 0L))), "'settings\\$ntree' must be one integer of at least 1"),
    list(quote(grow("single", set("settings", ntree = NA_integer_))), "'settings\\$ntree' must be one integer"),
    list(quote(grow("single", set("settings", mtry = 2))), "'settings\\$mtry' must be one integer"),
    list(quote(grow("joint", set("settings", node_capacity = .Machine$integer.max))),
         "'settings\\$node_capacity' must be one integer from 1 to 215"),
    list(quote(grow("single", set("settings", replace = NA))), "'settings\\$replace' must be TRUE or FALSE"),
    list(quote(grow("joint", set("settings", streams = matrix(0, 7, 2)))),
         "'settings\\$streams' must be an integer vector of length 14"),
    list(quote(grow("joint", set("outputs", importance = double(2)))),
         "'outputs\\$importance' must be a double vector of length 15"),
    list(quote(grow("joint", function(r) { r$data$x_oob <- NULL; r }, streams)),
         "'data\\$x_oob' must be a double vector of length 600"),
    list(quote(grow("single", set("outputs", permutation = "yes"), streams)),
         "'outputs\\$permutation' must be TRUE or FALSE"),
    # the stored trees' calls: every field checked for its type and length
    list(quote(stored("joint")), NA),
    list(quote(stored("single", importance = TRUE)), NA),
    list(quote(stored("joint", set("data", n_cases = 100000L))),
         "Iface_predictTrees: 'data\\$x' must be a double vector of length 1500000"),
    list(quote(stored("single", set("data", n_cases = 100000L))),
         "Iface_predictTrees: 'data\\$x' must be a double vector of length 200000"),
    list(quote(stored("single", function(r) { r$trees$left <- as.double(r$trees$left); r })),
         "'trees\\$left' must be an integer vector of m cells per tree"),
    list(quote(stored("joint", function(r) { r$trees$point <- r$trees$point[-1]; r })),
         "'trees\\$point' must be a double vector of length"),
    list(quote(stored("joint", function(r) { r$trees$m <- -1L; r })),
         "'trees\\$m' must be one whole number from 1 to"),
    list(quote(stored("single", set("data", cat_count = NULL))),
         "'data\\$cat_count' must be an integer vector of length 2"),
    list(quote(stored("single", set("settings", threads = 0L))),
         "'settings\\$threads' must be one integer of at least 1"),
    list(quote(stored("joint", function(r) { r$data$inbag <- r$data$inbag[-1]; r }, TRUE)),
         "Iface_oobImportance: 'data\\$inbag' must be an integer vector of length 360"),
    list(quote(stored("joint", set("outputs", used = 1L), TRUE)),
         "Iface_oobImportance: 'outputs\\$used' must be an integer vector of length 3"),
    list(quote(stored("single", set("data", y = NULL), TRUE)),
         "Iface_oobImportance: 'data\\$y' must be a double vector of length 30"),
    list(quote(stored("joint", function(r) { r$outputs <- NULL; r }, TRUE)),
         "Iface_oobImportance: 'request\\$outputs' must be a named list"),
    # a fit's tree store, and the outputs that put trees into it and add the
    # out-of-bag sums in the call
    list(quote(test_call("Iface_newTreeStore", -1L, 1L, TRUE)),
         "Iface_newTreeStore: the trees, data sets and family must be given"),
    list(quote(test_call("Iface_treeStoreTrees", 1L, 1L, 1L, FALSE)),
         "Iface_treeStoreTrees: not a live tree store"),
    list(quote(test_call("Iface_treeStoreTrees", test_call("Iface_newTreeStore", 2L, 1L, FALSE),
                         1L, 1L, TRUE)), "Iface_treeStoreTrees: tree 1 was never grown"),
    list(quote(test_call("Iface_treeStoreTrees", test_call("Iface_newTreeStore", 2L, 1L, FALSE),
                         3L, 1L, FALSE)), "Iface_treeStoreTrees: 'count' must be at most"),
    list(quote(test_call("Iface_treeStoreTrees", test_call("Iface_newTreeStore", 2L, 1L, FALSE),
                         0L, 1L, NA)), "'packed' TRUE or FALSE"),
    list(quote({
      store <- test_call("Iface_newTreeStore", 2L, 1L, FALSE)
      test_call("Iface_releaseTreeStore", store)
      test_call("Iface_treeStoreTrees", store, 0L, 1L, FALSE)
    }), "Iface_treeStoreTrees: not a live tree store"),
    list(quote(grow("joint", set("outputs", store = test_call("Iface_newTreeStore", 2L, 3L, FALSE),
                                 store_at = 0:1), streams)),
         "'outputs\\$store' must be a tree store of this forest's family and data sets"),
    list(quote(grow("single", set("outputs", store = test_call("Iface_newTreeStore", 2L, 1L, FALSE),
                                  store_at = 1:2), streams)),
         "'outputs\\$store_at' must be the store's indices of the call's trees"),
    list(quote(grow("single", set("outputs", oob_sum = double(3)), streams)),
         "'outputs\\$oob_sum' must be a double vector of length 30"),
    list(quote(grow("single", set("outputs", oob_sum = double(30), oob_n = double(30),
                                  sums_up_to = -1L), streams)),
         "'outputs\\$sums_up_to' must be one integer of at least 0"),
    list(quote(grow("joint", set("outputs", store = test_call("Iface_newTreeStore", 2L, 3L, TRUE),
                                 store_at = 0:1, oob_sum = double(120), oob_n = double(120),
                                 sums_up_to = 100L, inbag = FALSE), streams)), NA),
    # class codes: within the number of classes, and only with a stream per tree
    list(quote(grow("single", set("data", classes = 2L), streams)),
         "Iface_growForest: 'yData' element 1 is not a class code from 0 to 1"),
    list(quote(grow("joint", set("data", classes = 3L))),
         "'settings\\$streams' must be given for a class response"),
    list(quote(grow("single", set("data", classes = -1L), streams)),
         "'data\\$classes' must be one integer of at least 0"))
  # every registered .Call routine has its bad calls here, by name in the
  # call or in the error it must give
  said <- unlist(lapply(cases, function(k) c(deparse(k[[1]]), k[[2]])))
  named <- unique(unlist(regmatches(said, gregexpr("(Iface|Test)_[A-Za-z]+", said))))
  registered <- names(getDLLRegisteredRoutines("Talvo")$.Call)
  expect_identical(setdiff(registered, named), character(0))
  for (i in seq_along(cases))
    expect_child_error(eval(cases[[i]][[1]]), cases[[i]][[2]],
                       label = sprintf("interface case %d: %s", i, deparse(cases[[i]][[1]])[1]))
  # the by-value walk: a tree whose root points to itself
  load_talvo_hooks()
  root_loop <- quote(hooks_C("hooks_predictRegTree", c(1, 2), 2L, 1L, c(1L, 0L, 0L),
                             c(3L, 0L, 0L), c(-3L, -1L, -1L), double(2), c(1.5, 0, 0),
                             double(3), c(1L, 0L, 0L), integer(2), 1L, 3L))
  expect_child_error(eval(root_loop), "predictRegTree: the tree is damaged: 'leftChild'",
                     label = "a root pointing to itself")
})

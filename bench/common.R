# Shared pieces of the benchmark scripts: where things live, the private
# library, the build of the package, the generated data and the calls of the
# .C drivers with every argument position filled.
#
# Vectors that a call's flags leave unused are passed at length 1, as the
# package's R interface should do: .C copies every argument in and out.

bench_lib <- function(root) file.path(root, "bench", "lib")

# The library the package is built into: bench/lib, or TALVO_BENCH_LIB when
# set (to keep a second build apart while a benchmark runs). The peers always
# live in bench/lib.
use_bench_lib <- function(root) {
  lib <- bench_lib(root)
  own <- Sys.getenv("TALVO_BENCH_LIB")
  if (!nzchar(own)) own <- lib
  for (d in unique(c(lib, own))) dir.create(d, showWarnings = FALSE, recursive = TRUE)
  .libPaths(unique(c(own, lib, .libPaths())))
  own
}

# Peers come from CRAN into the private library; nothing is installed
# anywhere else.
ensure_peers <- function(lib, pkgs = c("randomForest", "ranger"),
                         repos = "https://cloud.r-project.org") {
  have <- vapply(pkgs, function(p)
    nzchar(system.file(package = p, lib.loc = lib)), logical(1))
  if (all(have)) return(invisible(TRUE))
  message("Installing from CRAN into ", lib, ": ",
          paste(pkgs[!have], collapse = ", "))
  utils::install.packages(pkgs[!have], lib = lib, repos = repos, quiet = TRUE)
  still <- pkgs[!vapply(pkgs, function(p)
    nzchar(system.file(package = p, lib.loc = lib)), logical(1))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  invisible(TRUE)
}

# Builds the package from the working tree into the private library.
install_talvo <- function(root, lib) {
  r <- file.path(R.home("bin"), "R")
  log <- system2(r, c("CMD", "INSTALL", "--preclean", "--no-test-load",
                      "-l", shQuote(lib), shQuote(root)),
                 stdout = TRUE, stderr = TRUE)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0) {
    cat(log, sep = "\n")
    stop("R CMD INSTALL failed")
  }
  invisible(TRUE)
}

# The helper that hands the allocator's free memory back before a measured
# fit (bench/native/trim.c), built into the private library once.
ensure_trim_helper <- function(root) {
  so <- file.path(bench_lib(root), paste0("bench_trim", .Platform$dynlib.ext))
  if (!file.exists(so)) {
    system2(file.path(R.home("bin"), "R"),
            c("CMD", "SHLIB", "-o", shQuote(so),
              shQuote(file.path(root, "bench", "native", "trim.c"))),
            stdout = FALSE, stderr = FALSE)
    unlink(file.path(root, "bench", "native", "trim.o"))
  }
  invisible(so)
}

# One fit of bench/fit_interface.R in a process of its own: its elapsed
# seconds and peak MiB. talvo_lib, where given, is the Talvo build it loads;
# extra are further arguments ("warm").
fit_interface_once <- function(root, tool, n, p, th, ntree, talvo_lib = "",
                               extra = character(0)) {
  env <- if (nzchar(talvo_lib)) paste0("TALVO_BENCH_LIB=", talvo_lib) else character(0)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(file.path(root, "bench", "fit_interface.R")),
                   tool, n, p, th, ntree, 1L, extra),
                 stdout = TRUE, stderr = TRUE, env = env)
  line <- grep("^RESULT ", out, value = TRUE)
  if (!length(line)) stop("fit failed: ", tool, " ", n, " ", p, " ", th, "\n",
                          paste(out, collapse = "\n"))
  f <- strsplit(line, " ")[[1]]
  c(seconds = as.numeric(f[7]), peak = as.numeric(f[8]))
}

load_talvo <- function(lib) {
  suppressPackageStartupMessages(library(Talvo, lib.loc = lib))
}

# Friedman #1 with p - 5 pure-noise predictors. Returned as a matrix with one
# column per case (variable fastest, the layout of the single-data-set
# driver) and the response.
friedman1 <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(stats::runif(n * p), nrow = p)
  y <- 10 * sin(pi * x[1, ] * x[2, ]) + 20 * (x[3, ] - 0.5)^2 +
    10 * x[4, ] + 5 * x[5, ] + stats::rnorm(n)
  list(x = x, y = y, n = n, p = p)
}

# The joint layouts from nSets independent Friedman data sets of m cases
# each: xData [nVars, nSets, m], yData [nSets, m]. With groupCols > 0 the
# last data set instead holds groupCols member columns per variable: every
# variable v owns members (v-1)*groupCols + 1 .. v*groupCols, each a noisy
# copy of the variable.
joint_data <- function(m, p, nSets, seed, groupCols = 0L) {
  sets <- lapply(seq_len(nSets), function(s) friedman1(m, p, seed + s))
  if (groupCols == 0L) {
    x <- array(0, c(p, nSets, m))
    for (s in seq_len(nSets)) x[, s, ] <- sets[[s]]$x
    x <- as.double(x)
  } else {
    last <- sets[[nSets]]$x
    members <- last[rep(seq_len(p), each = groupCols), , drop = FALSE] +
      stats::rnorm(p * groupCols * m, sd = 0.05)
    rows <- rbind(do.call(rbind, lapply(sets[-nSets], `[[`, "x")), members)
    x <- as.double(rows)
  }
  y <- matrix(0, nSets, m)
  for (s in seq_len(nSets)) y[s, ] <- sets[[s]]$y
  list(x = x, y = as.double(y), m = m, p = p, nSets = nSets,
       groupCols = groupCols)
}

int1 <- function(x) as.integer(x)

# Dulmoc_regRF, or Test_growSingle with rawSums = FALSE (entry = "grow").
# keep = c(keep every tree, keep in-bag flags). Short (length 1) vectors:
# caseImportance unless both impFlags, proximity unless proximityFlag,
# testPrediction unless hasTestLabels, testProximity unless proximityFlag and
# hasTest, the tree vectors hold one tree unless keep[1], inBag unless
# keep[2], and every ignored position.
single_call <- function(...) run_c(single_args(...))

single_args <- function(x, y, nTrees, nTry, terminalSize = 5L,
                        sampleSize = length(y), maxNodes = 2L * sampleSize + 1L,
                        keep = c(0L, 0L), impFlags = c(0L, 0L),
                        withReplacement = 1L, catCount = NULL,
                        varWeight = NULL, entry = "Dulmoc_regRF") {
  nVars <- length(x) %/% length(y)
  nCases <- length(y)
  if (is.null(catCount)) catCount <- rep(1L, nVars)
  if (is.null(varWeight)) varWeight <- rep(1 / nVars, nVars)
  treeLen <- if (keep[1]) nTrees * maxNodes else maxNodes
  args <- list(
    x, y, int1(c(nCases, nVars)), int1(sampleSize), int1(terminalSize),
    int1(maxNodes), int1(nTrees), int1(nTry), int1(impFlags), int1(catCount),
    0L, 0L, 0L, 0L, 0L,
    double(nCases),                                      # casePrediction
    double(nVars * (if (impFlags[1]) 2L else 1L)),       # importance
    double(if (impFlags[1] && impFlags[2]) nCases * nVars else 1L),
    0L, double(1L),                                      # proximity (flag off)
    integer(nTrees), integer(treeLen), integer(treeLen), integer(treeLen),
    double(treeLen), integer(treeLen), double(treeLen), 0L,
    int1(keep), int1(withReplacement), 0L, 0L, 0L, 0L, 0L,
    double(1L), double(1L), 0L, 0L,                      # test outputs
    integer(nCases),                                     # oobCount
    integer(if (keep[2]) nTrees * nCases else 1L),
    as.double(varWeight))
  if (entry == "Test_growSingle")  # raw sums off, one thread, in-bag flags
    args <- c(args, list(c(0L, 1L, 0L)))
  names(args) <- NULL
  attr(args, "entry") <- entry
  args
}

run_c <- function(args) {
  entry <- attr(args, "entry")
  out <- if (startsWith(entry, "Test_")) .Call(entry, args, PACKAGE = "Talvo")
         else do.call(.C, c(list(entry), args, list(PACKAGE = "Talvo", NAOK = TRUE)))
  at <- if (grepl("Dulmoc|Single", entry)) c(17, 21:27, 41) else c(19, 23:29, 43)
  names(out)[at] <- c("importance", "treeSize", "nodeStatus", "leftChild",
                      "rightChild", "nodeValue", "splitVar", "splitPoint",
                      "inBag")
  out
}

# Bytes of the argument vectors, which .C copies for the call.
arg_bytes <- function(args)
  sum(vapply(args, function(v) length(v) * (if (is.double(v)) 8 else 4), 0))

# Kovin_regRF / Talvo_regRF / Begolm_regRF, or Test_growJoint (method
# "grow:<0|1|2>"). nodeValue is never read by the joint drivers and is passed
# at length 1; the same short vectors as single_call otherwise.
joint_call <- function(...) run_c(joint_args(...))

joint_args <- function(method, x, y, nVars, nSets, setSize, nTrees, nTry,
                       terminalSize = 5L, sampleCap = max(setSize),
                       maxNodes = 2L * sampleCap + 1L, keep = c(0L, 0L),
                       impFlags = c(0L, 0L), withReplacement = 1L,
                       setWeight = rep(1, nSets), varWeight = NULL,
                       groupSize = NULL, groupStart = NULL, nGroupCols = 0L,
                       growOptions = NULL) {
  nCases <- max(setSize)
  tableLen <- nVars * nSets
  treeLen <- nSets * maxNodes * (if (keep[1]) nTrees else 1L)
  dims <- if (method == "Begolm") c(nCases, nVars, nGroupCols) else c(nCases, nVars)
  args <- list(
    x, y, as.double(setWeight), int1(dims), int1(setSize), int1(sampleCap),
    int1(terminalSize), int1(maxNodes), int1(nTrees), int1(nTry),
    int1(impFlags), 1L, 0L, 0L, 0L, 0L, 0L,
    double(nSets * nCases),                               # casePrediction
    double(tableLen * (if (impFlags[1]) 2L else 1L)),     # importance
    double(if (impFlags[1] && impFlags[2]) nCases * tableLen else 1L),
    0L, double(1L),                                       # proximity
    integer(nTrees), integer(treeLen), integer(treeLen), integer(treeLen),
    double(1L),                                           # nodeValue
    integer(treeLen), double(treeLen), 0L,
    int1(keep), int1(withReplacement), 0L, 0L, 0L, 0L, 0L,
    double(1L), double(1L), 0L, 0L,
    integer(nCases),                                      # oobCount
    integer(if (keep[2]) nTrees * nCases else 1L),
    int1(nSets))
  entry <- paste0(method, "_regRF")
  if (is.null(growOptions)) {
    if (method == "Talvo") args <- c(args, list(as.double(varWeight)))
    if (method == "Begolm")
      args <- c(args, list(int1(groupSize), int1(groupStart)))
  } else {
    entry <- "Test_growJoint"
    fill <- growOptions[2] != 0
    counts <- growOptions[3] != 0
    if (fill) args[[27]] <- double(treeLen)
    args <- c(args, list(
      int1(growOptions),
      as.double(if (is.null(varWeight)) 1 else varWeight),
      int1(if (is.null(groupSize)) 1L else groupSize),
      int1(if (is.null(groupStart)) 1L else groupStart),
      integer(if (counts) nTrees * nSets * nCases else 1L),
      int1(setSize)))
  }
  names(args) <- NULL
  attr(args, "entry") <- entry
  args
}

# The value of a script's option --name=value, or default where it is not
# given.
script_option <- function(name, default, opts = commandArgs(trailingOnly = TRUE)) {
  hit <- grep(paste0("^--", name, "="), opts, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}

# The values of --name=a,b,... as R would read them (numbers as numbers),
# or default.
script_values <- function(name, default, opts = commandArgs(trailingOnly = TRUE)) {
  v <- script_option(name, NULL, opts)
  if (is.null(v)) default else type.convert(strsplit(v, ",")[[1]], as.is = TRUE)
}

# The project root, two levels above the running script (bench/<script>.R).
bench_root <- function() {
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)][1])
  normalizePath(file.path(dirname(script), ".."))
}

# The builds a comparing script runs, each in processes of its own: the
# working tree's (built into the bench library unless --no-install) and,
# with --base-lib=DIR, an older one installed in DIR, which runs first.
bench_builds <- function(root, opts = commandArgs(trailingOnly = TRUE)) {
  base_lib <- script_option("base-lib", "", opts)
  lib <- use_bench_lib(root)
  if (!"--no-install" %in% opts) install_talvo(root, lib)
  builds <- c(current = lib)
  if (nzchar(base_lib)) builds <- c(base = normalizePath(base_lib), builds)
  builds
}

# Loads the Talvo build a timing script measures in its own process: the one
# installed in --talvo-lib=DIR when given (an older commit, say), otherwise
# the working tree's, built into the bench library unless --no-install.
# Returns the library's path.
load_measured_talvo <- function(root, opts = commandArgs(trailingOnly = TRUE)) {
  lib <- script_option("talvo-lib", "", opts)
  if (!nzchar(lib)) {
    lib <- use_bench_lib(root)
    if (!"--no-install" %in% opts) install_talvo(root, lib)
  }
  load_talvo(lib)
  invisible(lib)
}

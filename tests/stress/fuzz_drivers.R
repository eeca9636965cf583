# Fuzz run of the public drivers and the interface's growers: random small
# configurations whose vectors are sized for the configuration, half of them
# then given one inconsistent scalar (a sample cap below a data set's size,
# more candidates than variables, a category count or factor code out of
# range, a group beyond the member columns, a sample too large to draw
# without replacement, ...). Only values that shrink what the call reads or
# writes, or that the drivers check, are changed: .C cannot show vector
# lengths, so a length the caller promised stays kept. Every call must either
# complete or stop with the drivers' own error naming the argument; under the
# sanitizers (tools/sanitize.sh) no call may produce a report.
#
#   Rscript tests/stress/fuzz_drivers.R --calls=2000 --seed=1
#
# Runs against the package in TALVO_TEST_LIB (default tests/lib, installed
# first unless TALVO_TEST_SKIP_INSTALL=1). Ends with "N passed, N failed,
# 0 skipped", one count per call.

args <- commandArgs(trailingOnly = FALSE)
script <- c(sub("^--file=", "", args[grep("^--file=", args)]),
            args[which(args == "-f") + 1L])[1]
root <- normalizePath(file.path(dirname(script), "..", ".."))
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(a)) as.integer(sub(".*=", "", a[1])) else default
}
calls <- opt("calls", 2000L)
seed <- opt("seed", 1L)

lib <- Sys.getenv("TALVO_TEST_LIB", file.path(root, "tests", "lib"))
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
lib <- normalizePath(lib)
if (Sys.getenv("TALVO_TEST_SKIP_INSTALL") != "1") {
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--preclean", "--no-test-load", "-l",
                   shQuote(lib), shQuote(root)), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(log, "status")) && attr(log, "status") != 0) {
    cat(log, sep = "\n")
    cat("0 passed, 1 failed, 0 skipped\n")
    quit(status = 1)
  }
}
library(Talvo, lib.loc = lib)
source(file.path(root, "tests", "testthat", "helper-drivers.R"))
load_talvo_hooks <- function() invisible(NULL)  # the drivers need no hooks

pick <- function(x) x[[sample.int(length(x), 1L)]]

# A random joint configuration and its argument list, sized for it.
joint_case <- function(method) {
  nVars <- sample(1:5, 1); nSets <- sample(1:3, 1); nCases <- sample(2:15, 1)
  setSize <- sample(seq_len(nCases), nSets, TRUE)
  nGroupCols <- if (method == "Begolm") sample(1:6, 1) else 0L
  width <- if (method == "Begolm") nVars * (nSets - 1L) + nGroupCols else nVars * nSets
  x <- array(round(rnorm(width * nCases), 1), c(width, nCases))
  y <- matrix(round(rnorm(nSets * nCases), 1), nSets, nCases)
  a <- joint_args(x, y, nVars, nSets, nCases = nCases, setSize = setSize,
                  nTrees = sample(1:3, 1), nTry = sample(seq_len(nVars), 1),
                  withReplacement = sample(0:1, 1), keepFlags = c(pick(0:1), pick(0:1)),
                  impFlags = pick(list(c(0L, 0L), c(1L, 0L), c(1L, 1L))),
                  dims = if (method == "Begolm") c(nCases, nVars, nGroupCols) else c(nCases, nVars))
  gsize <- sample(seq_len(max(1L, nGroupCols)), nVars, TRUE)
  gstart <- vapply(gsize, function(s) sample(seq_len(max(1L, nGroupCols) - s + 1L), 1), 1L)
  extra <- switch(method, Talvo = list(varWeight = prop.table(runif(nVars) + 0.1)),
                  Begolm = list(groupSize = gsize, groupStart = gstart), list())
  list(args = a, extra = extra, nVars = nVars, nSets = nSets, nCases = nCases,
       nGroupCols = nGroupCols)
}

# One inconsistent value in a joint configuration: none of them makes the
# call read or write beyond what the vectors were sized for.
spoil_joint <- function(cs, method) {
  a <- cs$args
  what <- pick(c("sampleCap", "setSize", "nTry", "maxNodes", "nTrees", "nSets",
                 "nCases", "nVars", if (method == "Begolm") c("groupSize", "groupStart", "nGroupCols")))
  switch(what,
    sampleCap = a$sampleCap <- pick(c(-1L, 0L, max(1L, max(a$setSize) - 1L))),
    setSize = a$setSize[pick(seq_along(a$setSize))] <- pick(c(-2L, 0L, cs$nCases + 1L, 10000L)),
    nTry = a$nTry <- pick(c(-1L, 0L, cs$nVars + 1L, 1000000L)),
    maxNodes = a$maxNodes <- pick(c(-5L, 0L, 1L)),
    nTrees = a$nTrees <- pick(c(-1L, 0L)),
    nSets = a$nSets <- pick(c(-1L, 0L, max(1L, cs$nSets - 1L))),
    nCases = a$dims[1] <- pick(c(-1L, 0L, max(1L, cs$nCases - 1L))),
    nVars = a$dims[2] <- pick(c(-1L, 0L, max(1L, cs$nVars - 1L))),
    nGroupCols = a$dims[3] <- pick(c(-1L, 0L, max(1L, cs$nGroupCols - 1L))),
    groupSize = cs$extra$groupSize[pick(seq_len(cs$nVars))] <- pick(c(-1L, 0L, cs$nGroupCols + 1L)),
    groupStart = cs$extra$groupStart[pick(seq_len(cs$nVars))] <- pick(c(-1L, 0L, cs$nGroupCols + 1L)))
  cs$args <- a
  cs$spoiled <- what
  cs
}

single_case <- function() {
  nVars <- sample(1:5, 1); nCases <- sample(2:15, 1)
  catCount <- vapply(seq_len(nVars), function(v) pick(c(1L, 1L, 2L, 5L, 32L)), 1L)
  x <- matrix(0, nVars, nCases)
  for (v in seq_len(nVars))
    x[v, ] <- if (catCount[v] >= 2L) sample(seq_len(catCount[v]), nCases, TRUE)
              else round(rnorm(nCases), 1)
  replace <- sample(0:1, 1)
  sampleSize <- if (replace) sample(1:(2 * nCases), 1) else sample(seq_len(nCases), 1)
  a <- single_args(x, round(rnorm(nCases), 1), sampleSize = sampleSize,
                   nTrees = sample(1:3, 1), nTry = sample(seq_len(nVars), 1),
                   catCount = catCount, withReplacement = replace,
                   keepFlags = c(pick(0:1), pick(0:1)),
                   impFlags = pick(list(c(0L, 0L), c(1L, 0L), c(1L, 1L))),
                   varWeight = prop.table(runif(nVars) + 0.1))
  list(args = a, nVars = nVars, nCases = nCases)
}

spoil_single <- function(cs) {
  a <- cs$args
  what <- pick(c("catCount", "code", "sampleSize", "nTry", "maxNodes", "nTrees", "nCases", "nVars"))
  nv <- cs$nVars
  switch(what,
    catCount = a$catCount[pick(seq_len(nv))] <- pick(c(-1L, 0L, 33L, 1000L)),
    code = {
      v <- pick(seq_len(nv)); if (a$catCount[v] < 2L) a$catCount[v] <- 2L
      a$xData[v + nv * (pick(seq_len(cs$nCases)) - 1L)] <- pick(c(0, -3, 33, 1e10, NaN, 1.5))
    },
    sampleSize = {
      a$withReplacement <- 0L
      a$sampleSize <- pick(c(-1L, 0L, cs$nCases + 1L))
    },
    nTry = a$nTry <- pick(c(-1L, 0L, nv + 1L, 1000000L)),
    maxNodes = a$maxNodes <- pick(c(-5L, 0L, 1L)),
    nTrees = a$nTrees <- pick(c(-1L, 0L)),
    nCases = a$dims[1] <- pick(c(-1L, 0L, max(1L, cs$nCases - 1L))),
    nVars = a$dims[2] <- pick(c(-1L, 0L, max(1L, nv - 1L))))
  cs$args <- a
  cs$spoiled <- what
  cs
}

# The interface's growers take the drivers' lists and their own options.
interface_call <- function(cs, method) {
  if (method == "Dulmoc")
    return(.Call("Test_growSingle", c(unname(cs$args), list(c(1L, pick(1:3), pick(0:1)))),
                 PACKAGE = "Talvo"))
  code <- c(Kovin = 0L, Talvo = 1L, Begolm = 2L)[[method]]
  nTrees <- max(cs$args$nTrees, 1L)
  extra <- list(c(code, 0L, 1L, 1L, pick(1:3)),
                if (method == "Talvo") cs$extra$varWeight else 0,
                if (method == "Begolm") as.integer(cs$extra$groupSize) else 0L,
                if (method == "Begolm") as.integer(cs$extra$groupStart) else 0L,
                integer(nTrees * cs$nSets * cs$nCases),
                pmax(1L, as.integer(cs$args$setSize)))
  .Call("Test_growJoint", c(unname(cs$args), extra), PACKAGE = "Talvo")
}

set.seed(seed)
passed <- 0L; failed <- 0L; errors <- 0L
for (i in seq_len(calls)) {
  method <- pick(c("Kovin", "Talvo", "Begolm", "Dulmoc"))
  cs <- if (method == "Dulmoc") single_case() else joint_case(method)
  spoil <- runif(1) < 0.5
  if (spoil) cs <- if (method == "Dulmoc") spoil_single(cs) else spoil_joint(cs, method)
  through_interface <- runif(1) < 0.3
  msg <- tryCatch({
    if (through_interface) interface_call(cs, method)
    else if (method == "Dulmoc") run_single(cs$args)
    else run_joint(cs$args, method, cs$extra)
    ""
  }, error = function(e) conditionMessage(e))
  # a refused call names the routine and an argument in quotes
  ok <- !nzchar(msg) || grepl("^(Kovin|Talvo|Begolm|Dulmoc)_regRF: '|^Test_grow(Joint|Single): ('|argument [0-9]+ \\(')", msg)
  if (nzchar(msg)) errors <- errors + 1L
  if (ok) passed <- passed + 1L
  else {
    failed <- failed + 1L
    cat(sprintf("call %d (%s%s, %s): unexpected error: %s\n", i, method,
                if (through_interface) " via the interface" else "",
                if (spoil) cs$spoiled else "consistent", msg))
  }
}
cat(sprintf("%d calls, %d refused with the drivers' errors\n", calls, errors))
cat(sprintf("%d passed, %d failed, 0 skipped\n", passed, failed))
quit(status = if (failed) 1 else 0)

# Runs the whole test suite on a fresh machine: installs what is missing,
# builds the package into tests/lib, runs every test file and ends with the
# line "N passed, N failed, N skipped".
#
#   Rscript tests/run_tests.R            # from the project root
#   TALVO_TEST_FILTER=joint Rscript tests/run_tests.R   # a subset of files
#
# TALVO_TEST_LIB names another private library (default tests/lib), and
# TALVO_TEST_SKIP_INSTALL=1 runs against what is already installed there: the
# sanitizer and valgrind runs install an instrumented build first and then run
# this script under the instrumented process.

# The script's own path: Rscript passes --file=PATH, R -f passes -f PATH.
args <- commandArgs(trailingOnly = FALSE)
script <- c(sub("^--file=", "", args[grep("^--file=", args)]),
            args[which(args == "-f") + 1L])[1]
root <- normalizePath(file.path(dirname(script), ".."))
setwd(root)

source(file.path(root, "tests", "setup_deps.R"))
ensure_packages(c("testthat"))
# Not needed by the tests, but by R CMD build (the vignette): set up here so
# that the README's commands leave a machine ready to build the package.
tryCatch(ensure_vignette_tools(), error = function(e)
  message("the vignette's tools could not be installed: ", conditionMessage(e)))

lib <- talvo_test_library(root)
# The other forest packages, for the tests of living beside them, go into the
# default test library, where the instrumented runs find them too.
peers_lib <- file.path(root, "tests", "lib")
dir.create(peers_lib, showWarnings = FALSE)
peers_lib <- normalizePath(peers_lib)
.libPaths(c(lib, peers_lib, .libPaths()))
if (Sys.getenv("TALVO_TEST_SKIP_INSTALL") != "1")
  ensure_packages(c("randomForest", "ranger", "future", "future.batchtools"),
                  lib = peers_lib, optional = TRUE)
.libPaths(c(lib, peers_lib, .libPaths()))
Sys.setenv(R_LIBS = paste(unique(c(lib, peers_lib, Sys.getenv("R_LIBS"))),
                          collapse = .Platform$path.sep))

suppressPackageStartupMessages(library(testthat))
library(Talvo, lib.loc = lib)

filter <- Sys.getenv("TALVO_TEST_FILTER")
# At a terminal the progress of every file; in a log (CI, a pipe, a file)
# only the totals and what failed or was skipped, without spinner frames.
reporter <- if (interactive() || isatty(stdout()))
  testthat::ProgressReporter$new(show_praise = FALSE) else testthat::CheckReporter$new()
results <- testthat::test_dir(
  file.path(root, "tests", "testthat"),
  filter = if (nzchar(filter)) filter else NULL,
  reporter = reporter, stop_on_failure = FALSE, load_package = "none")
# the check reporter leaves its failures for R CMD check in the test folder
unlink(file.path(root, "tests", "testthat", "testthat-problems.rds"))

df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)

# The test command and the demo rebuild the package only when its sources
# changed: the build's own products do not count.

setup_file <- file.path(testthat::test_path(), "..", "setup_deps.R")

test_that("the source digest changes with the sources and only with them", {
  skip_if_not(file.exists(setup_file), "the test set-up script is not in this tree")
  env <- new.env()
  sys.source(setup_file, envir = env)
  root <- tempfile("root")
  on.exit(unlink(root, recursive = TRUE))
  dir.create(file.path(root, "R"), recursive = TRUE)
  dir.create(file.path(root, "src", "engine"), recursive = TRUE)
  writeLines("Package: Fake", file.path(root, "DESCRIPTION"))
  writeLines("f <- function() 1", file.path(root, "R", "f.R"))
  writeLines("int g();", file.path(root, "src", "engine", "g.cpp"))
  first <- env$talvo_source_digest(root)
  # what a build writes into the sources
  for (f in c("src/engine/g.o", "src/Talvo.so", "src/Makevars"))
    writeLines("built", file.path(root, f))
  expect_identical(env$talvo_source_digest(root), first)
  edits <- list(
    "R/f.R" = "f <- function() 2",
    "src/engine/g.cpp" = "int g(int);",
    "src/Makevars.in" = "PKG_CXXFLAGS = -O2",
    "NAMESPACE" = "export(f)")
  for (f in names(edits)) {
    before <- env$talvo_source_digest(root)
    writeLines(edits[[f]], file.path(root, f))
    expect_false(identical(env$talvo_source_digest(root), before), info = f)
  }
})

test_that("an installation from the same sources is not built again", {
  skip_if_not(file.exists(setup_file), "the test set-up script is not in this tree")
  env <- new.env()
  sys.source(setup_file, envir = env)
  root <- tempfile("root"); lib <- tempfile("lib")
  on.exit(unlink(c(root, lib), recursive = TRUE))
  dir.create(file.path(root, "R"), recursive = TRUE)
  dir.create(file.path(lib, "Talvo"), recursive = TRUE)
  writeLines("f <- function() 1", file.path(root, "R", "f.R"))
  writeLines(env$talvo_source_digest(root), file.path(lib, "Talvo", "SOURCE_DIGEST"))
  expect_false(env$install_talvo_if_stale(root, lib))
})

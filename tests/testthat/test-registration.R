# The drivers are reachable by .C after a plain dyn.load of the built library,
# and every routine keeps its unmangled name for native callers.

talvo_so <- function() {
  load_talvo_hooks()
  getLoadedDLLs()[["Talvo"]][["path"]]
}

test_that("a plain dyn.load registers the drivers and grows the same forest", {
  so <- talvo_so()
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf('source(%s)', deparse(normalizePath(test_path("helper-drivers.R")))),
    sprintf('dyn.load(%s)', deparse(so)),
    'stopifnot(is.loaded("Kovin_regRF"), is.loaded("Talvo_regRF"),',
    '          is.loaded("Begolm_regRF"), is.loaded("Dulmoc_regRF"), is.loaded("unpack_"))',
    'd <- joint_data(nVars = 3, nSets = 2, nCases = 20, seed = 4)',
    'a <- joint_args(d$x, d$y, d$nVars, d$nSets, nTry = 2L)',
    'set.seed(9)',
    'r <- do.call(.C, c(list("Kovin_regRF"), unname(a)))',
    sprintf('saveRDS(list(importance = r[[19]], treeSize = r[[23]], seed = .Random.seed), %s)',
            deparse(out))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0L)
  child <- readRDS(out)

  d <- joint_data(nVars = 3, nSets = 2, nCases = 20, seed = 4)
  set.seed(9)
  here <- run_joint(joint_args(d$x, d$y, d$nVars, d$nSets, nTry = 2L))
  expect_identical(child$importance, here$importance)
  expect_identical(child$treeSize, here$treeSize)
  expect_identical(child$seed, .Random.seed)
})

test_that("every routine is exported under its plain name", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  symbols <- system2(nm, c("-D", "--defined-only", shQuote(talvo_so())), stdout = TRUE)
  names <- sub("^.* ", "", symbols)
  routines <- c("zeroInt", "zeroDouble", "pack", "unpack", "unpack_",
                "predictRegTree", "permuteOOB",
                paste0(rep(c("Kovin", "Talvo", "Begolm", "Dulmoc"), each = 3),
                       c("_findBestSplit", "_regTree", "_regRF")))
  expect_setequal(intersect(routines, names), routines)
})

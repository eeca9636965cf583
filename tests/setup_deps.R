# Installs missing R packages from CRAN, so that a fresh machine needs
# nothing installed by hand: into 'lib' when given, else into the user
# library (created when absent). Packages that are only 'optional' (those in
# Suggests that some tests use) give a message when they cannot be
# installed; the tests that need them are then skipped.
ensure_packages <- function(pkgs, lib = NULL, optional = FALSE,
                            repos = "https://cloud.r-project.org") {
  if (!is.null(lib) && dir.exists(lib)) .libPaths(c(lib, .libPaths()))
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (!length(missing)) return(invisible(TRUE))
  if (is.null(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    if (!nzchar(lib)) lib <- file.path(Sys.getenv("HOME"), "R", "library")
    lib <- path.expand(strsplit(lib, .Platform$path.sep)[[1]][1])
  }
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) {
    # compile each package's sources in parallel
    Sys.setenv(MAKEFLAGS = "-j4")
    on.exit(Sys.unsetenv("MAKEFLAGS"), add = TRUE)
  }
  tryCatch(utils::install.packages(missing, lib = lib, repos = repos, quiet = TRUE),
           error = function(e) if (!optional) stop(e) else message(conditionMessage(e)))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) {
    if (!optional) stop("could not install: ", paste(still, collapse = ", "))
    message("could not install ", paste(still, collapse = ", "),
            "; the tests that need them are skipped")
  }
  invisible(!length(still))
}

# Digest of the package sources as a build reads them, build products left
# out, and of the R version: a library installed from the same digest is up
# to date.
talvo_source_digest <- function(root) {
  files <- list.files(file.path(root, c("R", "src", "inst", "man", "demo")),
                      recursive = TRUE, full.names = TRUE)
  files <- c(files, file.path(root, c("DESCRIPTION", "NAMESPACE", "configure",
                                      "configure.win", "cleanup")))
  files <- files[file.exists(files)]
  rel <- substring(files, nchar(root) + 2L)
  source <- !grepl("\\.(o|so|dll)$|^src/Makevars$", rel)
  lines <- c(R.version.string, paste(rel[source], tools::md5sum(files[source])))
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(lines, f)
  unname(tools::md5sum(f))
}

# Installs the package from the checkout 'root' into 'lib' unless the
# installation there was built from the same sources. Returns whether it
# installed; stops with the build log when the build fails.
install_talvo_if_stale <- function(root, lib, args = character()) {
  stamp <- file.path(lib, "Talvo", "SOURCE_DIGEST")
  digest <- talvo_source_digest(root)
  if (file.exists(stamp) && identical(readLines(stamp, warn = FALSE), digest))
    return(invisible(FALSE))
  message("Installing Talvo from ", root, " into ", lib, " ...")
  r <- file.path(R.home("bin"), "R")
  log <- system2(r, c("CMD", "INSTALL", "--preclean", args, "-l", shQuote(lib),
                      shQuote(root)), stdout = TRUE, stderr = TRUE)
  status <- attr(log, "status")
  if (!is.null(status) && status != 0) {
    cat(log, sep = "\n")
    stop("installing Talvo failed", call. = FALSE)
  }
  writeLines(digest, stamp)
  invisible(TRUE)
}

# What building the vignette needs: knitr and rmarkdown from CRAN, and
# pandoc, from Debian when running as root. Returns TRUE when everything is
# there; otherwise says what is missing.
ensure_vignette_tools <- function() {
  ensure_packages(c("knitr", "rmarkdown"))
  if (rmarkdown::pandoc_available("1.12.3")) return(invisible(TRUE))
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (root && nzchar(Sys.which("apt-get"))) {
    message("Installing pandoc from Debian")
    env <- "DEBIAN_FRONTEND=noninteractive"
    system2("apt-get", c("update", "-qq"), env = env, stdout = FALSE)
    system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", "pandoc"),
            env = env, stdout = FALSE)
    # rmarkdown looks for pandoc once per session
    Sys.setenv(RSTUDIO_PANDOC = dirname(Sys.which("pandoc")))
  }
  ok <- nzchar(Sys.which("pandoc"))
  if (!ok) message("pandoc is missing: the vignette cannot be built ",
                   "(install the Debian package pandoc, or run as root)")
  invisible(ok)
}

# The private library of the suite and the stress run: TALVO_TEST_LIB, by
# default tests/lib, with the package installed from 'root' when its sources
# changed, unless TALVO_TEST_SKIP_INSTALL=1 (the sanitizer and valgrind runs
# install an instrumented build there first). When the build fails, prints
# the closing count of one failure and quits.
talvo_test_library <- function(root) {
  lib <- Sys.getenv("TALVO_TEST_LIB", file.path(root, "tests", "lib"))
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  lib <- normalizePath(lib)
  if (Sys.getenv("TALVO_TEST_SKIP_INSTALL") != "1") {
    installed <- tryCatch(install_talvo_if_stale(root, lib, "--no-test-load"),
                          error = function(e) NULL)
    if (is.null(installed)) {
      cat("0 passed, 1 failed, 0 skipped\n")
      quit(status = 1)
    }
  }
  lib
}

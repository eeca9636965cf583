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
  if (is.null(lib)) lib <- user_library()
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
# installed; stops with the build log when the build fails. With 'vignette',
# the package is built into a source tarball first (R CMD build runs the
# vignette) and installed from it, so that vignette(package = "Talvo") finds
# the vignette; when the vignette's tools are missing, it is installed
# without the vignette, with a message saying so.
install_talvo_if_stale <- function(root, lib, args = character(), vignette = FALSE) {
  stamp <- file.path(lib, "Talvo", "SOURCE_DIGEST")
  digest <- talvo_source_digest(root)
  if (vignette) digest <- paste(digest, "with the vignette")
  if (file.exists(stamp) && identical(readLines(stamp, warn = FALSE), digest))
    return(invisible(FALSE))
  r <- file.path(R.home("bin"), "R")
  run <- function(what, cmd, dir = NULL) {
    if (!is.null(dir)) { old <- setwd(dir); on.exit(setwd(old)) }
    log <- system2(r, cmd, stdout = TRUE, stderr = TRUE)
    status <- attr(log, "status")
    if (!is.null(status) && status != 0) {
      cat(log, sep = "\n")
      stop(what, " failed", call. = FALSE)
    }
  }
  from <- root
  if (vignette) {
    tools_ok <- tryCatch(ensure_vignette_tools(), error = function(e) FALSE)
    if (tools_ok) {
      message("Building Talvo with its vignette from ", root, " ...")
      out <- tempfile("talvo-build")
      dir.create(out)
      on.exit(unlink(out, recursive = TRUE), add = TRUE)
      run("building Talvo", c("CMD", "build", "--no-manual", shQuote(root)), out)
      from <- list.files(out, "^Talvo_.*[.]tar[.]gz$", full.names = TRUE)[1L]
    } else {
      digest <- talvo_source_digest(root)
      message("Installing Talvo without its vignette (knitr, rmarkdown or pandoc ",
              "is missing; vignette(package = \"Talvo\") will find nothing)")
    }
  }
  message("Installing Talvo from ", from, " into ", lib, " ...")
  run("installing Talvo", c("CMD", "INSTALL", if (identical(from, root)) "--preclean",
                            args, "-l", shQuote(lib), shQuote(from)))
  writeLines(digest, stamp)
  invisible(TRUE)
}

# The library a new R session finds packages in without being told: the
# first directory of R_LIBS_USER (the user library), created when absent, as
# install.packages() does; R puts it on the library path at start-up when it
# exists.
user_library <- function() {
  lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib)) lib <- file.path(Sys.getenv("HOME"), "R", "library")
  lib <- path.expand(strsplit(lib, .Platform$path.sep, fixed = TRUE)[[1]][1])
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  normalizePath(lib)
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

# Installs missing R packages from CRAN into the user library (created when
# absent), so that a fresh machine needs nothing installed by hand.
ensure_packages <- function(pkgs, repos = "https://cloud.r-project.org") {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (!length(missing)) return(invisible(TRUE))
  lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib)) lib <- file.path(Sys.getenv("HOME"), "R", "library")
  lib <- path.expand(strsplit(lib, .Platform$path.sep)[[1]][1])
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, repos = repos, quiet = TRUE)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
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

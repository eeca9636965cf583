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

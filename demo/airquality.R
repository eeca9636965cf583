# Joint forest on R's airquality data, split by month into five related data
# sets that share the predictors Solar.R, Wind and Temp.
#
#   Rscript demo/airquality.R [output.png]     # from a checkout
#   demo("airquality", package = "Talvo")      # with the package installed
#
# Run from a checkout, the script first installs the package from it into
# the checkout's local library lib/ (again whenever the sources are newer
# than that installation), so a fresh machine needs only R itself.

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (!length(file)) return(invisible())
  root <- normalizePath(file.path(dirname(file[1]), ".."))
  if (!file.exists(file.path(root, "DESCRIPTION"))) return(invisible())
  lib <- file.path(root, "lib")
  dir.create(lib, showWarnings = FALSE)
  sources <- list.files(file.path(root, c("R", "src", "inst")), recursive = TRUE,
                        full.names = TRUE)
  sources <- c(sources, file.path(root, c("DESCRIPTION", "NAMESPACE")))
  installed <- file.path(lib, "Talvo", "DESCRIPTION")
  stale <- !file.exists(installed) ||
    max(file.mtime(sources), na.rm = TRUE) > file.mtime(installed)
  if (stale) {
    message("Installing Talvo from ", root, " into ", lib, " ...")
    r <- file.path(R.home("bin"), "R")
    log <- system2(r, c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib), shQuote(root)),
                   stdout = TRUE, stderr = TRUE)
    if (!is.null(attr(log, "status")) && attr(log, "status") != 0) {
      cat(log, sep = "\n")
      stop("installing Talvo failed")
    }
  }
  .libPaths(c(lib, .libPaths()))
})

library(Talvo)

out <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(out)) out[1] else "talvo-importance.png"

fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
                    by = "Month", na.action = na.omit, ntree = 500,
                    importance = TRUE, seed = 2026)
summary(fit)

cat("\nPurity importance (variables by data sets, named by month):\n")
print(round(importance(fit), 1))

cat("\nOut-of-bag error per month:\n")
print(oob_error(fit), digits = 4)

grDevices::png(png_file, width = 900, height = 600, res = 110)
plot(fit)
invisible(grDevices::dev.off())
cat("\nImportance plot written to", normalizePath(png_file), "\n")

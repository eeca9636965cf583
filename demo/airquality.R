# Joint forest on R's airquality data, split by month into five related data
# sets that share the predictors Solar.R, Wind and Temp.
#
#   Rscript demo/airquality.R [output.png]     # from a checkout
#   demo("airquality", package = "Talvo")      # with the package installed
#
# Run from a checkout, the script first installs the package from it, with
# its vignette, into the user library (the first directory of R_LIBS_USER,
# created when absent), where library(Talvo) and vignette(package = "Talvo")
# find it in any new R session; again whenever the sources differ from those
# of that installation. The vignette's tools (knitr and rmarkdown from CRAN,
# pandoc from Debian when run as root) are installed when missing; without
# them the package is installed without the vignette. So a fresh machine
# needs only R itself. TALVO_DEMO_LIB names another library to install into.

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", args[grep("^--file=", args)])
  if (!length(file)) return(invisible())
  root <- normalizePath(file.path(dirname(file[1]), ".."))
  if (!file.exists(file.path(root, "DESCRIPTION"))) return(invisible())
  source(file.path(root, "tests", "setup_deps.R"), local = TRUE)
  lib <- Sys.getenv("TALVO_DEMO_LIB")
  lib <- if (nzchar(lib)) { dir.create(lib, FALSE, TRUE); normalizePath(lib) } else user_library()
  install_talvo_if_stale(root, lib, vignette = TRUE)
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

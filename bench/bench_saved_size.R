# What a fit keeps that the user cannot see: the saved size of fits made
# inside a function that holds a large object (the formula's environment),
# and of fits of a data frame of many rows with automatic and with given row
# names (the case names). Each build runs in a fresh process; with
# --base-lib=DIR an older build installed there runs the same fits first.
#
#   Rscript bench/bench_saved_size.R [--no-install] [--big=5e7] [--rows=20000]
#                                    [--base-lib=DIR]
#
# Sizes: saveRDS() file size (its default compression) and object.size().

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
a <- commandArgs(trailingOnly = TRUE)

if (length(a) && a[1] == "--child") {
  # --child <lib> <big> <rows>: every fit of one build, a line per fit
  load_talvo(a[2])
  big_n <- as.numeric(a[3]); rows <- as.integer(a[4])
  saved <- function(x) { f <- tempfile(); saveRDS(x, f); on.exit(unlink(f)); file.size(f) }
  report <- function(what, fit, data_bytes = -1)
    cat(sprintf("RESULT\t%s\t%.0f\t%.0f\t%.0f\n", what, saved(fit),
                as.numeric(utils::object.size(fit)), data_bytes))
  inside <- function(text) {
    formula <- stats::as.formula(text)  # made here, so its environment is this frame
    big <- stats::runif(big_n)
    k <- 3
    tf <- function(v) log1p(v) * k
    set.seed(1)
    df <- data.frame(a = stats::runif(50), b = stats::runif(50), g = rep(1:2, 25))
    df$y <- df$a
    list(single = Talvo::single_forest(formula, data = df, ntree = 5, seed = 1),
         joint = Talvo::joint_forest(formula, data = df, by = "g", ntree = 5, seed = 1))
  }
  for (fo in c("y ~ a + b", "y ~ tf(a) + b")) {
    fits <- inside(fo)
    for (kind in names(fits))
      report(sprintf("%s, %s, made inside a function holding %g doubles", kind, fo, big_n),
             fits[[kind]])
  }
  set.seed(2)
  df <- data.frame(a = stats::runif(rows), b = stats::runif(rows))
  df$y <- df$a + stats::rnorm(rows)
  named <- df
  rownames(named) <- paste0("case", seq_len(rows))
  for (kind in c("automatic", "given")) {
    d <- if (kind == "automatic") df else named
    fit <- Talvo::single_forest(y ~ ., data = d, ntree = 5, seed = 1, progress = FALSE)
    invisible(format(fit$predicted))  # as printing them would
    report(sprintf("single, %d rows, %s row names, 5 trees", rows, kind), fit, saved(d))
  }
  quit(save = "no")
}

big <- script_option("big", "5e7")
rows <- script_option("rows", "20000")
builds <- bench_builds(root, a)
rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(root, "bench", "bench_saved_size.R")
cat(sprintf("saved size (saveRDS, MB) and object.size (MB) of fits; large object: %s doubles\n",
            big))
for (b in names(builds)) {
  out <- system2(rscript, c(shQuote(me), "--child", shQuote(builds[[b]]), big, rows),
                 stdout = TRUE)
  for (line in grep("^RESULT", out, value = TRUE)) {
    f <- strsplit(line, "\t")[[1]]
    n <- as.numeric(f[3:5]) / 2^20
    cat(sprintf("%-8s %-75s saved %9.3f  object.size %8.3f%s\n", b, f[2], n[1], n[2],
                if (n[3] < 0) "" else sprintf("  (data saved %.3f)", n[3])))
  }
}
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

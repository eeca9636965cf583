# What a fit keeps: the saved size of fits made inside a function that
# holds a large object (the formula's environment), of fits of a data frame
# of many rows with automatic and with given row names (the case names), and
# of forests of many trees against ranger's for the same data and settings.
# Each build runs in a fresh process; with --base-lib=DIR an older build
# installed there runs the same fits first.
#
#   Rscript bench/bench_saved_size.R [--no-install] [--big=5e7] [--rows=20000]
#                                    [--base-lib=DIR] [--forests-only]
#                                    [--forest-n=20000] [--forest-ntree=100]
#
# Sizes: saveRDS() file size (its default compression, gzip) and
# object.size(), in MiB (2^20 bytes).
#
# The forests: n = 20000, p = 10, 100 trees, trees uncapped, bootstrap of n
# cases, one thread for every tool.
#   regression: Friedman #1, node size 5, mtry 3 (Talvo nodesize = 5;
#     ranger min.node.size = 5, mtry = 3);
#   classes: p standard normal predictors, 2 or 5 classes from thresholds of
#     x1 + x2 + x3 / 2 + N(0, 1) at its quantiles (as classification_speed.R),
#     node size 1, mtry 3. Talvo's leaves hold class counts, from which it
#     predicts probabilities, so ranger's like-for-like forest is
#     probability = TRUE; its plain class forest (one class per leaf) is
#     reported too.
# Also the time of packing the grown trees (the work a fit adds) and of
# expanding them again into R vectors (grown_trees(); a prediction's
# expansion is the same work without the copy into R), the first time and
# again.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
a <- commandArgs(trailingOnly = TRUE)

# The forests of many trees, Talvo's and ranger's, and the time of packing
# and expanding Talvo's trees (where the build has them).
forest_sizes <- function() {
  n <- forest_n; ntree <- forest_ntree
  class_data <- function(n, p, k, seed = 1) {
    set.seed(seed)
    x <- as.data.frame(matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
    score <- x$x1 + x$x2 + 0.5 * x$x3 + stats::rnorm(n)
    y <- cut(score, stats::quantile(score, seq(0, 1, length.out = k + 1)), include.lowest = TRUE,
             labels = paste0("c", seq_len(k)))
    list(x = x, y = y)
  }
  ranger_fit <- function(x, y, nodesize, probability = FALSE)
    ranger::ranger(x = x, y = y, num.trees = ntree, mtry = 3, min.node.size = nodesize,
                   replace = TRUE, sample.fraction = 1, num.threads = 1, seed = 1,
                   probability = probability)
  packing <- function(fit) {
    ns <- asNamespace("Talvo")
    if (!exists("grown_trees", ns) || !ns$is_packed(fit$forest)) return("")
    fastest <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
    # the first expansion of these trees; later calls on the same trees find
    # it kept (the reader's check of the bytes and the copy into R remain)
    first <- system.time(grown <- ns$grown_trees(fit$forest, fit$training))[["elapsed"]]
    sets <- length(fit$sets)
    sprintf("  pack %.3f s, expand %.3f s first, %.3f s again (one thread)",
            fastest(function() ns$packed_trees(grown, sets)), first,
            fastest(function() ns$grown_trees(fit$forest, fit$training)))
  }
  d <- friedman1(n, 10, 1)
  x <- t(d$x); colnames(x) <- paste0("x", 1:10)
  fit <- Talvo::single_forest(x, d$y, ntree = ntree, nodesize = 5, mtry = 3, threads = 1,
                              seed = 1, progress = FALSE)
  rg <- ranger_fit(x, d$y, 5)
  line <- function(what, fit, rg, rg_what)
    cat(sprintf("FOREST\t%s\t%.0f\t%.0f\t%s\t%.0f\t%s\n", what, saved(fit), saved(fit$forest),
                rg_what, saved(rg), packing(fit)))
  line(sprintf("regression, n = %d, p = 10, %d trees, node size 5", n, ntree), fit, rg, "ranger")
  for (k in c(2L, 5L)) {
    cd <- class_data(n, 10, k)
    fit <- Talvo::single_forest(cd$x, cd$y, ntree = ntree, nodesize = 1, mtry = 3, threads = 1,
                                seed = 1, progress = FALSE)
    what <- sprintf("%d classes, n = %d, p = 10, %d trees, node size 1", k, n, ntree)
    line(what, fit, ranger_fit(cd$x, cd$y, 1, probability = TRUE), "ranger probability")
    line(what, fit, ranger_fit(cd$x, cd$y, 1), "ranger classes")
  }
}

if (length(a) && a[1] == "--child") {
  # --child <lib> <big> <rows>: every fit of one build, a line per fit
  load_talvo(a[2])
  big_n <- as.numeric(a[3]); rows <- as.integer(a[4])
  forests_only <- a[5] == "1"; forest_n <- as.integer(a[6]); forest_ntree <- as.integer(a[7])
  saved <- function(x) { f <- tempfile(); saveRDS(x, f); on.exit(unlink(f)); file.size(f) }
  report <- function(what, fit, data_bytes = -1)
    cat(sprintf("RESULT\t%s\t%.0f\t%.0f\t%.0f\n", what, saved(fit),
                as.numeric(utils::object.size(fit)), data_bytes))
  forest_sizes()
  if (forests_only) quit(save = "no")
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
forests_only <- "--forests-only" %in% a
forest_n <- script_option("forest-n", "20000")
forest_ntree <- script_option("forest-ntree", "100")
builds <- bench_builds(root, a)
rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(root, "bench", "bench_saved_size.R")
cat(sprintf("saved size (saveRDS, MiB) and object.size (MiB) of fits; large object: %s doubles\n",
            big))
for (b in names(builds)) {
  out <- system2(rscript, c(shQuote(me), "--child", shQuote(builds[[b]]), big, rows,
                            as.integer(forests_only), forest_n, forest_ntree),
                 stdout = TRUE)
  for (line in grep("^FOREST", out, value = TRUE)) {
    f <- strsplit(line, "\t")[[1]]
    n <- as.numeric(f[c(3, 4, 6)]) / 2^20
    cat(sprintf("%-8s %-52s saved %7.3f (trees %7.3f)  %-18s %7.3f  ratio %.3f%s\n", b, f[2],
                n[1], n[2], f[5], n[3], n[1] / n[3], if (length(f) > 6) f[7] else ""))
  }
  for (line in grep("^RESULT", out, value = TRUE)) {
    f <- strsplit(line, "\t")[[1]]
    n <- as.numeric(f[3:5]) / 2^20
    cat(sprintf("%-8s %-75s saved %9.3f  object.size %8.3f%s\n", b, f[2], n[1], n[2],
                if (n[3] < 0) "" else sprintf("  (data saved %.3f)", n[3])))
  }
}
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

# Classification forests against the peers on data they all handle: the
# out-of-bag error rate of Talvo within the spread of randomForest's and
# ranger's, and importance rankings that agree; and a joint forest against
# separate single-data-set forests on related simulated data sets.
#
#   Rscript bench/classification_peers.R [--reps=10] [--ntree=500] [--cores=4]
#       [--out=bench/results/classification_peers.txt] [--no-install]
#
# Protocol: the same data and settings for every tool, in one run on one
# machine: ntree trees; mtry = floor(sqrt(p)); node size 1 (randomForest's
# nodesize = 1, ranger's min.node.size = 1, Talvo's nodesize = 1); every tree
# a bootstrap sample of n cases with replacement (randomForest's default,
# ranger's replace = TRUE, sample.fraction = 1); one thread per fit, the
# replications spread over --cores processes. Each tool is fitted --reps
# times with different seeds; the table gives the mean out-of-bag error rate
# and its spread (sd, min, max) over the replications. Rankings: Spearman's
# rank correlation of the mean (over replications) permutation importance
# (Talvo's accuracy decrease; randomForest's unscaled MeanDecreaseAccuracy;
# ranger's "permutation") and of the mean impurity importance (Talvo's Gini
# decrease; randomForest's MeanDecreaseGini; ranger's "impurity").
# Data: iris (150 cases, 4 variables, 3 classes); two- and five-class data of
# 1000 cases with p = 10 variables, classes by thresholds of
# x1 + x2 + x3 / 2 + N(0, 1) at its quantiles (x4 .. x10 noise).
# Joint: three related data sets (n = 200, 300, 400) of the two-class
# design, the effect of x3 in the third doubled; the out-of-bag error of each
# data set in one joint forest against a forest of that data set alone.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
reps <- script_values("reps", 10L)
ntree <- script_values("ntree", 500L)
cores <- script_values("cores", 4L)
out_file <- script_values("out", file.path(root, "bench", "results", "classification_peers.txt"))
lib <- use_bench_lib(root)
ensure_peers(bench_lib(root))
if (!"--no-install" %in% commandArgs(trailingOnly = TRUE)) install_talvo(root, lib)
load_talvo(lib)
suppressPackageStartupMessages({ library(randomForest); library(ranger) })

class_sim <- function(n, k, p = 10, seed, x3 = 0.5) {
  set.seed(seed)
  x <- as.data.frame(matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p))))
  score <- x$x1 + x$x2 + x3 * x$x3 + rnorm(n)
  y <- cut(score, quantile(score, seq(0, 1, length.out = k + 1)), include.lowest = TRUE,
           labels = paste0("c", seq_len(k)))
  list(x = x, y = y)
}

datasets <- list(
  iris = function(seed) list(x = iris[1:4], y = iris$Species),
  `two classes` = function(seed) class_sim(1000, 2, seed = seed),
  `five classes` = function(seed) class_sim(1000, 5, seed = seed))

one_fit <- function(tool, dat, seed) {
  p <- ncol(dat$x)
  mtry <- floor(sqrt(p))
  if (tool == "Talvo") {
    f <- single_forest(dat$x, dat$y, ntree = ntree, mtry = mtry, nodesize = 1,
                       importance = TRUE, seed = seed, threads = 1, progress = FALSE)
    return(list(error = f$error, perm = Talvo::importance(f, "permutation"),
                gini = Talvo::importance(f, "purity")))
  }
  if (tool == "randomForest") {
    set.seed(seed)
    f <- randomForest(dat$x, dat$y, ntree = ntree, mtry = mtry, nodesize = 1,
                      importance = TRUE)
    imp <- randomForest::importance(f, type = 1, scale = FALSE)[, 1]
    return(list(error = f$err.rate[ntree, "OOB"], perm = imp,
                gini = f$importance[, "MeanDecreaseGini"]))
  }
  d <- data.frame(dat$x, .y = dat$y)
  f1 <- ranger(.y ~ ., data = d, num.trees = ntree, mtry = mtry, min.node.size = 1,
               replace = TRUE, sample.fraction = 1, importance = "permutation",
               num.threads = 1, seed = seed)
  f2 <- ranger(.y ~ ., data = d, num.trees = ntree, mtry = mtry, min.node.size = 1,
               replace = TRUE, sample.fraction = 1, importance = "impurity",
               num.threads = 1, seed = seed)
  list(error = f1$prediction.error, perm = f1$variable.importance,
       gini = f2$variable.importance)
}

tools <- c("Talvo", "randomForest", "ranger")
jobs <- expand.grid(rep = seq_len(reps), tool = tools, data = names(datasets),
                    stringsAsFactors = FALSE)
started <- Sys.time()
res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  j <- jobs[i, ]
  dat <- datasets[[j$data]](1000 + j$rep)
  one_fit(j$tool, dat, seed = j$rep)
}, mc.cores = cores)

lines <- c(sprintf("Classification against the peers (%s; load %s)", format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                   paste(round(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]), 1), collapse = " ")),
           sprintf("ntree %d, mtry floor(sqrt(p)), node size 1, bootstrap of n with replacement, %d replications, one thread per fit", ntree, reps),
           "")
for (dn in names(datasets)) {
  lines <- c(lines, sprintf("%s: out-of-bag error rate over the replications", dn),
             sprintf("  %-13s %8s %8s %8s %8s", "tool", "mean", "sd", "min", "max"))
  perm <- list(); gini <- list()
  for (tl in tools) {
    idx <- which(jobs$data == dn & jobs$tool == tl)
    e <- vapply(res[idx], `[[`, 0, "error")
    lines <- c(lines, sprintf("  %-13s %8.4f %8.4f %8.4f %8.4f", tl, mean(e), stats::sd(e), min(e), max(e)))
    perm[[tl]] <- rowMeans(sapply(res[idx], function(r) r$perm[names(res[idx][[1]]$perm)]))
    gini[[tl]] <- rowMeans(sapply(res[idx], function(r) r$gini[names(res[idx][[1]]$gini)]))
  }
  rk <- function(l, a, b) stats::cor(l[[a]][names(l[[a]])], l[[b]][names(l[[a]])], method = "spearman")
  lines <- c(lines, sprintf("  rankings (Spearman): permutation Talvo~randomForest %.3f, Talvo~ranger %.3f, randomForest~ranger %.3f",
                            rk(perm, "Talvo", "randomForest"), rk(perm, "Talvo", "ranger"), rk(perm, "randomForest", "ranger")),
             sprintf("                       impurity    Talvo~randomForest %.3f, Talvo~ranger %.3f, randomForest~ranger %.3f",
                            rk(gini, "Talvo", "randomForest"), rk(gini, "Talvo", "ranger"), rk(gini, "randomForest", "ranger")),
             sprintf("  top variables by permutation: Talvo %s | randomForest %s | ranger %s",
                     paste(names(sort(-perm$Talvo))[1:3], collapse = " "),
                     paste(names(sort(-perm$randomForest))[1:3], collapse = " "),
                     paste(names(sort(-perm$ranger))[1:3], collapse = " ")), "")
}

# joint against separate forests
joint_rows <- parallel::mclapply(seq_len(reps), function(r) {
  sets <- list(a = class_sim(200, 2, seed = 5000 + r), b = class_sim(300, 2, seed = 6000 + r),
               c = class_sim(400, 2, seed = 7000 + r, x3 = 1))
  jf <- joint_forest(lapply(sets, `[[`, "x"), lapply(sets, `[[`, "y"), ntree = ntree,
                     mtry = 3, nodesize = 1, seed = r, threads = 1, progress = FALSE)
  sep <- vapply(sets, function(s) single_forest(s$x, s$y, ntree = ntree, mtry = 3,
                                                nodesize = 1, seed = r, threads = 1,
                                                progress = FALSE)$error, 0)
  rbind(joint = jf$error, separate = sep)
}, mc.cores = cores)
j <- Reduce(`+`, joint_rows) / reps
lines <- c(lines, "Joint forest against a forest per data set (two classes; n = 200, 300, 400; x3 twice as strong in c):",
           sprintf("  mean out-of-bag error rate over %d replications", reps),
           sprintf("  %-9s %s", "", paste(sprintf("%8s", colnames(j)), collapse = "")),
           sprintf("  %-9s %s", rownames(j), apply(j, 1, function(v) paste(sprintf("%8.4f", v), collapse = ""))))
writeLines(lines)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)

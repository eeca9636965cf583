# Big n through the R interface: time per tree and peak memory of
# single_forest() and joint_forest() (three data sets of n/3 cases; plain and
# with equal selection weights) against ranger on all n cases, at n = 10^6,
# p = 10 and n = 2x10^5, p = 50, one thread and 8, and at n = 10^5, p = 50,
# one thread; Friedman #1 (p - 5 noise predictors), mtry = floor(p/3), node
# size 5 (ranger's min.node.size), trees uncapped, a bootstrap of n cases,
# impurity importance, forests kept; 4 trees per thread for every tool, so
# that ranger, which grows trees side by side, has four per thread. Every fit
# runs in a process of its own (bench/fit_interface.R: elapsed time of the
# fit, peak resident memory above the state just before it). With
# --base-lib=DIR the project's fits are also run with the build installed in
# DIR (an older commit), each setting's fits one after the other, the builds
# alternating, so that today's and the old figure come from the same run.
# Where the settings hold one thread at p = 10 for several n (the default:
# 2x10^4, 10^5 and 10^6), the exponent b of time per tree ~ n^b between
# neighbouring sizes and over the whole range follows, for every tool and
# build.
#
#   Rscript bench/bench_big_n.R [--no-install] [--base-lib=DIR]
#       [--settings=20000x10x1,100000x10x1,1000000x10x1,1000000x10x8,
#                   200000x50x1,200000x50x8,100000x50x1]
#       [--tools=single,joint,weighted,ranger]
#
# Results are printed and written to bench/out/big_n.txt.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
opts <- commandArgs(trailingOnly = TRUE)
lib <- use_bench_lib(root)
ensure_peers(bench_lib(root), "ranger")
if (!"--no-install" %in% opts) install_talvo(root, lib)
ensure_trim_helper(root)
base_lib <- script_option("base-lib", "")
settings <- lapply(strsplit(strsplit(script_option(
  "settings",
  "20000x10x1,100000x10x1,1000000x10x1,1000000x10x8,200000x50x1,200000x50x8,100000x50x1"),
  ",")[[1]], "x"), as.integer)
tools <- strsplit(script_option("tools", "single,joint,weighted,ranger"), ",")[[1]]

rows <- list()
loads <- character(0)
for (st in settings) {
  n <- st[1]; p <- st[2]; th <- st[3]
  ntree <- 4L * th
  for (tool in tools) {
    builds <- if (tool == "ranger") "" else c(if (nzchar(base_lib)) "base", "now")
    for (b in builds) {
      res <- fit_interface_once(root, tool, n, p, th, ntree,
                                if (b == "base") base_lib else if (b == "now") lib else "")
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, p = p, threads = th, trees = ntree,
        tool = if (nzchar(b)) paste(tool, b) else tool,
        s_per_tree = res[["seconds"]] / ntree, peak_mib = res[["peak"]])
    }
  }
  loads <- c(loads, sprintf("n = %d, p = %d, %d threads: load %s", n, p, th,
                            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                  collapse = " ")))
}
res <- do.call(rbind, rows)
ranger_time <- with(res[res$tool == "ranger", ], setNames(s_per_tree, paste(n, p, threads)))
ranger_peak <- with(res[res$tool == "ranger", ], setNames(peak_mib, paste(n, p, threads)))
key <- paste(res$n, res$p, res$threads)
res$vs_ranger <- round(res$s_per_tree / ranger_time[key], 3)
res$peak_vs_ranger <- round(res$peak_mib / ranger_peak[key], 2)
res$s_per_tree <- signif(res$s_per_tree, 4)
dir.create(file.path(root, "bench", "out"), showWarnings = FALSE)
# the slope: one thread, p = 10, neighbouring sizes
slope <- res[res$p == 10 & res$threads == 1, ]
exponents <- character(0)
sizes <- sort(unique(slope$n))
# neighbouring sizes, then the whole range
spans <- lapply(seq_len(length(sizes) - 1L), function(i) sizes[c(i, i + 1L)])
if (length(sizes) > 2L) spans <- c(spans, list(range(sizes)))
for (span in spans) {
  at <- function(n, tool) slope$s_per_tree[slope$n == n & slope$tool == tool]
  b <- vapply(unique(slope$tool), function(tool)
    log(at(span[2], tool) / at(span[1], tool)) / log(span[2] / span[1]), 1)
  exponents <- c(exponents, sprintf("exponent from n = %d to %d: %s", span[1], span[2],
                                    paste(sprintf("%s %.2f", names(b), b), collapse = ", ")))
}
report <- c(sprintf("Talvo build: %s%s", lib,
                    if (nzchar(base_lib)) paste0("; base build: ", base_lib) else ""),
            capture.output(print(res, row.names = FALSE)), exponents, loads)
writeLines(report, file.path(root, "bench", "out", "big_n.txt"))
cat(report, sep = "\n")

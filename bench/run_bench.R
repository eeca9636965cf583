# The benchmark, in one command from the project root:
#
#   Rscript bench/run_bench.R            # full run (about five minutes)
#   Rscript bench/run_bench.R --quick    # small sizes, a smoke run
#   options: --no-profile (skip perf/callgrind), --no-install, --reps=K (run
#   every fit K times, all tools alike, and keep the fastest: the machine may
#   be shared, and the slower runs are the ones disturbed), --base-lib=DIR
#   (the tie-heavy fits also with the build of the package in DIR, e.g. an
#   older commit installed with R CMD INSTALL -l DIR, interleaved with the
#   others), --only-profile (the perf and callgrind step alone)
#
# Installs randomForest and ranger from CRAN and the package from this working
# tree into bench/lib, then, on the same generated Friedman #1 data (p - 5
# noise predictors), times the single-data-set forest (Dulmoc_regRF, equal
# selection weights, numeric predictors) against randomForest and ranger with
# one thread, the same trees, mtry = floor(p/3), terminal size 5 and a
# bootstrap of n cases; times the joint, weighted joint and grouped joint
# forests on three data sets of n/3 cases each; reports the peak memory of
# every fit, the growth of time per tree from the smaller to the larger n,
# how often the split kernel fell back to R's sort, the four methods on
# tie-heavy data (every predictor rounded to 20 distinct values) with the
# kernel and with R's sort for every candidate, interleaved, and the share of
# one large fit spent in each sort.
#
# Every fit runs in a process of its own (bench/fit_one.R). Results are
# printed and also written to bench/out/.

root <- local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)][1])
  if (is.na(script)) script <- args[match("-f", args) + 1]  # R -d ... -f
  normalizePath(file.path(dirname(script), ".."))
})
source(file.path(root, "bench", "common.R"))
opts <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% opts
only_profile <- "--only-profile" %in% opts
lib <- use_bench_lib(root)
ensure_peers(bench_lib(root))
if (!"--no-install" %in% opts) install_talvo(root, lib)

r_bin <- file.path(R.home("bin"), "R")
rscript <- file.path(R.home("bin"), "Rscript")
trim_so <- file.path(bench_lib(root), paste0("bench_trim", .Platform$dynlib.ext))
local({
  log <- system2(r_bin, c("CMD", "SHLIB", "-o", shQuote(trim_so),
                          shQuote(file.path(root, "bench", "native", "trim.c"))),
                 stdout = TRUE, stderr = TRUE)
  unlink(file.path(root, "bench", "native", "trim.o"))
  if (!file.exists(trim_so)) cat("note: no malloc_trim helper; peaks may read low\n")
})

out_dir <- file.path(root, "bench", "out")
dir.create(out_dir, showWarnings = FALSE)
report_file <- file.path(out_dir, if (quick) "report-quick.txt" else
                         if (only_profile) "report-profile.txt" else "report.txt")
report <- file(report_file, "w")
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  cat(line, "\n", sep = "", file = report)
}

if (quick) {
  sizes <- c(4000L, 20000L); ps <- c(10L, 20L)
  trees <- c(5L, 2L)
  profile_n <- 20000L
} else {
  sizes <- c(20000L, 100000L); ps <- c(10L, 50L)
  trees <- c(10L, 4L)  # at least four trees for ranger's one thread
  profile_n <- 100000L
}
fit_script <- file.path(root, "bench", "fit_one.R")
reps <- local({
  r <- grep("^--reps=", opts, value = TRUE)
  if (length(r)) max(1L, as.integer(sub("^--reps=", "", r[1]))) else 1L
})
seed <- 20261222L
base_lib <- local({
  b <- grep("^--base-lib=", opts, value = TRUE)
  if (length(b)) normalizePath(sub("^--base-lib=", "", b[1])) else ""
})

run_fit <- function(tool, n, p, nTrees, extra = character(), lib_dir = "") {
  env <- if (nzchar(lib_dir)) paste0("TALVO_BENCH_LIB=", lib_dir) else character()
  line <- system2(rscript, c(shQuote(fit_script), tool, n, p, nTrees, seed, extra),
                  stdout = TRUE, stderr = TRUE, env = env)
  hit <- grep("^RESULT ", line, value = TRUE)
  if (!length(hit)) {
    cat(line, sep = "\n")
    stop("fit failed: ", tool, " ", n, " ", p)
  }
  f <- strsplit(hit[1], " ")[[1]]
  data.frame(tool = f[2], n = as.integer(f[3]), p = as.integer(f[4]),
             trees = as.integer(f[5]), seconds = as.numeric(f[6]),
             peak = as.numeric(f[7]), must = suppressWarnings(as.numeric(f[8])),
             fast = suppressWarnings(as.numeric(f[10])),
             fallback = suppressWarnings(as.numeric(f[11])))
}
fallback_share <- function(r) if (is.na(r$fast)) "" else
  sprintf("%.1f%%", 100 * r$fallback / (r$fast + r$fallback))

say("Talvo benchmark%s, %s, R %s, one thread", if (quick) " (quick)" else "",
    format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion())
say("Friedman #1, mtry = floor(p/3), terminal size 5, bootstrap of n cases%s",
    if (reps > 1) sprintf("; fastest of %d runs per fit", reps) else "")
say("")

tools <- c("single", "randomForest", "ranger", "joint", "weighted", "grouped")
if (!only_profile) {
rows <- list()
for (i in seq_along(sizes)) for (p in ps) for (tool in tools) {
  runs <- lapply(seq_len(reps), function(k) run_fit(tool, sizes[i], p, trees[i]))
  r <- runs[[which.min(vapply(runs, `[[`, 0, "seconds"))]]
  rows[[length(rows) + 1]] <- r
  cat(sprintf("  %-12s n=%-6d p=%-3d %d trees: %.3f s\n", tool, r$n, r$p,
              r$trees, r$seconds))
}
res <- do.call(rbind, rows)
res$perTree <- res$seconds / res$trees

say("%-12s %7s %4s %5s %10s %8s %8s %9s %9s %6s %9s", "fit", "n", "p", "trees",
    "s/tree", "/rF", "/ranger", "peak MiB", "must MiB", "ratio", "R's sort")
for (k in seq_len(nrow(res))) {
  r <- res[k, ]
  same <- res$n == r$n & res$p == r$p
  rf <- res$perTree[same & res$tool == "randomForest"]
  rg <- res$perTree[same & res$tool == "ranger"]
  vs <- if (r$tool %in% c("randomForest", "ranger")) c("", "") else
    sprintf("%.3f", r$perTree / c(rf, rg))
  say("%-12s %7d %4d %5d %10.4f %8s %8s %9.1f %9s %6s %9s", r$tool, r$n, r$p,
      r$trees, r$perTree, vs[1], vs[2], r$peak,
      if (is.na(r$must)) "" else sprintf("%.1f", r$must),
      if (is.na(r$must)) "" else sprintf("%.2f", r$peak / r$must),
      fallback_share(r))
}
say("")
say("s/tree: seconds per tree; /rF, /ranger: the project's time per tree over the")
say("peer's, same data and run; peak: resident memory of the fit above the state")
say("before it; must: the argument copies .C hands to the driver, the sample")
say("matrices and one tree's working tables; ratio: peak / must; R's sort: the")
say("share of candidate scans that the split kernel left to R's sort. The joint")
say("fits split the n cases over three data sets of n/3.")
say("")

# Tie-heavy data: the kernel against R's sort for every candidate (the search
# as it was before the kernel) and, with --base-lib, against the build there,
# the fits of a set run back to back.
methods <- c("single", "joint", "weighted", "grouped")
paths <- c("kernel", "plain", if (nzchar(base_lib)) "base")
tie_rows <- list()
for (i in seq_along(sizes)) for (p in ps) for (tool in methods) {
  best <- list()
  for (path in paths) best[[path]] <- list(seconds = Inf)
  for (k in seq_len(reps)) for (path in paths) {
    r <- run_fit(tool, sizes[i], p, trees[i], c("ties", if (path == "plain") "plain"),
                 lib_dir = if (path == "base") base_lib else "")
    if (r$seconds < best[[path]]$seconds) best[[path]] <- r
  }
  tie_rows[[length(tie_rows) + 1]] <- data.frame(
    tool = tool, n = sizes[i], p = p, trees = trees[i],
    kernel = best$kernel$seconds / trees[i], plain = best$plain$seconds / trees[i],
    base = if (nzchar(base_lib)) best$base$seconds / trees[i] else NA_real_,
    fast = best$kernel$fast, fallback = best$kernel$fallback)
  cat(sprintf("  ties %-8s n=%-6d p=%-3d kernel %.3f s, R's sort %.3f s%s\n", tool,
              sizes[i], p, best$kernel$seconds, best$plain$seconds,
              if (nzchar(base_lib)) sprintf(", base build %.3f s", best$base$seconds) else ""))
}
ties <- do.call(rbind, tie_rows)
say("Tie-heavy data (every predictor rounded to 20 distinct values), seconds per")
say("tree with the split kernel and with R's sort for every candidate%s:",
    if (nzchar(base_lib)) sprintf(", and with the build in %s", base_lib) else "")
say("%-12s %7s %4s %10s %10s %8s %10s %8s %9s", "fit", "n", "p", "kernel", "R's sort",
    "ratio", "base", "ratio", "R's sort")
for (k in seq_len(nrow(ties))) {
  r <- ties[k, ]
  say("%-12s %7d %4d %10.4f %10.4f %8.3f %10s %8s %9s", r$tool, r$n, r$p, r$kernel,
      r$plain, r$kernel / r$plain,
      if (is.na(r$base)) "" else sprintf("%.4f", r$base),
      if (is.na(r$base)) "" else sprintf("%.3f", r$kernel / r$base),
      fallback_share(r))
}
say("ratio: kernel over R's sort for every candidate, and over the base build;")
say("the last column: the share of the kernel's candidate scans that it left to")
say("R's sort.")
say("")

say("Growth of time per tree from n = %d to n = %d (exponent b in t ~ n^b):",
    sizes[1], sizes[2])
for (tool in tools) for (p in ps) {
  t1 <- res$perTree[res$tool == tool & res$n == sizes[1] & res$p == p]
  t2 <- res$perTree[res$tool == tool & res$n == sizes[2] & res$p == p]
  say("  %-12s p=%-3d b = %.2f", tool, p, log(t2 / t1) / log(sizes[2] / sizes[1]))
}
say("")

# The targets of the speed work, checked on this run.
say("Targets:")
for (k in which(res$tool %in% methods)) {
  r <- res[k, ]
  same <- res$n == r$n & res$p == r$p
  rf <- r$perTree / res$perTree[same & res$tool == "randomForest"]
  rg <- r$perTree / res$perTree[same & res$tool == "ranger"]
  say("  %-8s n=%-6d p=%-3d  /rF %.3f %-7s  /ranger %.3f %-7s  peak/must %.2f %s",
      r$tool, r$n, r$p, rf, if (rf <= 0.1) "met" else "NOT met", rg,
      if (rg <= 0.5) "met" else "NOT met", r$peak / r$must,
      if (r$peak <= 1.5 * r$must) "met" else "NOT met")
}
for (k in seq_len(nrow(ties))) {
  r <- ties[k, ]
  say("  ties %-8s n=%-6d p=%-3d  kernel / R's sort %.3f %s%s", r$tool, r$n, r$p,
      r$kernel / r$plain, if (r$kernel <= r$plain) "met" else "NOT met",
      if (is.na(r$base)) "" else sprintf("  kernel / base %.3f %s", r$kernel / r$base,
                                         if (r$kernel <= r$base) "met" else "NOT met"))
}
for (p in ps) {
  t1 <- res$perTree[res$tool == "single" & res$n == sizes[1] & res$p == p]
  t2 <- res$perTree[res$tool == "single" & res$n == sizes[2] & res$p == p]
  b <- log(t2 / t1) / log(sizes[2] / sizes[1])
  say("  p=%-3d growth exponent %.2f %s", p, b, if (b <= 1.3) "met (<= 1.3)" else "NOT met (> 1.3)")
}
say("  targets: /rF <= 0.1, /ranger <= 0.5, peak/must <= 1.5, exponent <= 1.3")
say("  (single-data-set forest), tie-heavy data no slower than R's sort for every")
say("  candidate")
say("")
}  # !only_profile

# Where the time of one large single-data-set fit goes.
profile_fit <- function(p) {
  if ("--no-profile" %in% opts) return(invisible())
  nTrees <- if (quick) 1L else 2L
  perf <- Sys.which("perf")
  if (nzchar(perf)) {
    data <- file.path(out_dir, sprintf("perf-%d-%d.data", profile_n, p))
    freq <- 2000L
    line <- system2(perf, c("record", "-q", "-F", freq, "-o", shQuote(data), "--",
                            rscript, shQuote(fit_script), "single", profile_n, p,
                            nTrees, seed), stdout = TRUE, stderr = TRUE)
    hit <- grep("^RESULT ", line, value = TRUE)
    rep <- system2(perf, c("report", "-i", shQuote(data), "--stdio",
                           "--sort", "dso,symbol", "-F", "sample,dso,symbol"),
                   stdout = TRUE, stderr = FALSE)
    unlink(data)
    if (length(hit)) {
      seconds <- as.numeric(strsplit(hit, " ")[[1]][6])
      rows <- grep("^ +[0-9]+ ", rep, value = TRUE)
      samples <- as.numeric(sub("^ +([0-9]+) .*", "\\1", rows))
      sym <- sub("^ +[0-9]+ +", "", rows)
      qs <- sum(samples[grepl("R_qsort_I", sym)])
      sort_s <- qs / freq
      # The kernel's sort: its entry and the bucket passes it calls (the
      # insertion sorts are inlined into these).
      kernel_s <- sum(samples[grepl("sortSlots|spreadByValue|sortRun|comparisonSort",
                                    sym)]) / freq
      say("perf, single forest n=%d p=%d, %d trees, %.3f s in the fit:", profile_n,
          p, nTrees, seconds)
      say("  inside R_qsort_I: %.3f s = %.0f%% of the fit; in the kernel's bucket",
          sort_s, 100 * sort_s / seconds)
      say("  sort: %.3f s = %.0f%%; everything else %.0f%%", kernel_s,
          100 * kernel_s / seconds, 100 - 100 * (sort_s + kernel_s) / seconds)
      say("  the package's own functions and R_qsort_I (inlined helpers count")
      say("  in their caller):")
      mine <- grepl("Talvo\\.so|R_qsort_I", sym)
      sym <- sub(" +- +- *$", "", gsub("  +", " ", sym))
      top <- which(mine)[order(-samples[mine])]
      for (k in utils::head(top, 8))
        say("    %6.3f s  %s", samples[k] / freq, sym[k])
    } else say("perf: no result (%s)", paste(utils::head(line, 3), collapse = " "))
  }
  vg <- Sys.which("valgrind")
  if (nzchar(vg) && p == ps[1]) {
    cg <- file.path(out_dir, sprintf("callgrind-%d-%d.out", profile_n, p))
    r_args <- c("-d", shQuote(paste(
      "valgrind --tool=callgrind --toggle-collect=Dulmoc_regRF",
      paste0("--callgrind-out-file=", cg))), "--vanilla", "--slave", "-f",
      shQuote(fit_script), "--args", "single", profile_n, p, 1L, seed)
    system2(r_bin, r_args, stdout = TRUE, stderr = TRUE)
    ann <- system2("callgrind_annotate", c("--inclusive=yes", shQuote(cg)),
                   stdout = TRUE, stderr = TRUE)
    ir_of <- function(pattern) {
      l <- grep(pattern, ann, value = TRUE)
      if (!length(l)) return(NA_real_)
      as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", l[1])))
    }
    total <- ir_of("PROGRAM TOTALS")
    qs <- ir_of("\\?\\?\\?:R_qsort_I")
    if (is.na(qs)) qs <- 0
    # The kernel's sort: everything inclusive in its entry.
    rs <- ir_of("sorted_scan::sortSlots")
    if (is.na(rs)) rs <- 0
    say("callgrind, single forest n=%d p=%d, 1 tree: %.3g instructions in the",
        profile_n, p, total)
    say("  driver, %.3g (%.0f%%) inclusive in R_qsort_I, %.3g (%.0f%%) in the",
        qs, 100 * qs / total, rs, 100 * rs / total)
    say("  kernel's bucket sort, the rest %.0f%%", 100 - 100 * (qs + rs) / total)
    unlink(cg)
  }
}
for (p in ps) profile_fit(p)
close(report)
cat("report written to", sub(paste0(root, "/"), "", report_file), "\n")

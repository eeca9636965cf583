# The full stress run: thousands of random configurations across the four
# drivers and the by-value routines, each replayed by the reference model in
# stress_lib.R, then a long run of forests in one process with its resident
# memory sampled from /proc/self/status.
#
#   Rscript tests/stress/run_stress.R                      # 4000 configurations
#   Rscript tests/stress/run_stress.R --configs=500 --forests=200 --seed=7
#
# Installs the package into tests/lib first (TALVO_TEST_LIB and
# TALVO_TEST_SKIP_INSTALL as for tests/run_tests.R). Ends with
# "N passed, N failed, 0 skipped", one count per configuration plus one for
# the memory run; a failure prints the seed that reproduces it:
#   Rscript tests/stress/run_stress.R --only=SEED

# The script's own path: Rscript passes --file=PATH, R -f passes -f PATH.
args <- commandArgs(trailingOnly = FALSE)
script <- c(sub("^--file=", "", args[grep("^--file=", args)]),
            args[which(args == "-f") + 1L])[1]
root <- normalizePath(file.path(dirname(script), "..", ".."))
setwd(root)
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(a)) as.integer(sub(".*=", "", a[1])) else default
}
configs <- opt("configs", 4000L)
forests <- opt("forests", 400L)
seed <- opt("seed", 1L)
only <- opt("only", NA_integer_)

source(file.path(root, "tests", "setup_deps.R"))
ensure_packages(c("testthat"))
lib <- talvo_test_library(root)
.libPaths(c(lib, .libPaths()))
library(Talvo, lib.loc = lib)
for (f in c("helper-model.R", "helper-trees.R", "helper-native.R", "helper-drivers.R"))
  source(file.path(root, "tests", "testthat", f))
source(file.path(root, "tests", "stress", "stress_lib.R"))
load_talvo_hooks()

if (!is.na(only)) {
  i <- only %% 100000L
  r <- run_stress(1L, seed = 0L, verbose = TRUE, first = i, base = only - i)
  quit(status = if (length(r$failures)) 1 else 0)
}

t0 <- proc.time()[["elapsed"]]
res <- run_stress(configs, seed = seed, verbose = TRUE)
t1 <- proc.time()[["elapsed"]]
cat(sprintf("stress: %d configurations in %.1f s, %d failed\n", res$n, t1 - t0,
            length(res$failures)))
for (f in res$failures)
  cat(sprintf("  %s, seed %d: %s\n", f$kind, f$seed, paste(unique(f$problems), collapse = "; ")))

mem <- memory_run(forests)
cat(sprintf("memory: %d forests in one process, VmRSS %.0f kB -> %.0f kB (min %.0f, max %.0f), growth over the second half %.0f kB: %s\n",
            mem$forests, mem$rss_kb[1], mem$rss_kb[length(mem$rss_kb)],
            min(mem$rss_kb), max(mem$rss_kb), mem$growth_kb,
            if (mem$flat) "flat" else "GROWING"))
# AddressSanitizer holds freed blocks in quarantine on purpose, and valgrind's
# resident set includes its own shadow memory, so under either the resident
# set grows by design and only the plain run judges it (the valgrind run
# judges leaks by its loss records instead).
judged <- !grepl("asan", Sys.getenv("LD_PRELOAD")) &&
  !nzchar(Sys.getenv("TALVO_UNDER_VALGRIND"))
if (!judged) cat("memory: not judged under a sanitizer or valgrind\n")
failed <- length(res$failures) + (judged && !mem$flat)
cat(sprintf("%d passed, %d failed, 0 skipped\n", res$n + 1L - failed, failed))
quit(status = if (failed) 1 else 0)

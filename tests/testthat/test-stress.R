# A small version of the stress run (tests/stress/run_stress.R runs the full
# one): random configurations of the four drivers and the by-value routines,
# each compared entry by entry with a replay by the reference model in plain R.

stress_env <- local({
  env <- new.env(parent = environment())
  sys.source(test_path("..", "stress", "stress_lib.R"), envir = env)
  env
})

test_that("random configurations of every method match the reference model", {
  res <- stress_env$run_stress(400L, seed = 2L)
  msgs <- vapply(res$failures, function(f)
    sprintf("%s, seed %d: %s", f$kind, f$seed, paste(unique(f$problems), collapse = "; ")), "")
  expect_equal(length(res$failures), 0, info = paste(msgs, collapse = "\n"))
})

test_that("growing forests in one process does not grow its memory", {
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "ASan quarantines freed memory")
  skip_if(nzchar(Sys.getenv("TALVO_UNDER_VALGRIND")), "too slow under valgrind")
  skip_if_not(file.exists("/proc/self/status"))
  mem <- stress_env$memory_run(80L)
  expect_true(mem$flat, info = sprintf("VmRSS grew by %.0f kB", mem$growth_kb))
})

# Control of the split kernel from the tests: the plain path (R's sort of
# every candidate's values) as the reference, and the kernel's counts of
# scans taken from its own order and of scans redone after R's sort.

sorted_scan_control <- function(plain = -1L, counting = -1L, reset = 0L) {
  load_talvo_hooks()
  r <- .C("Engine_sortedScanControl", as.integer(plain), as.integer(counting),
          numeric(3), as.integer(reset), PACKAGE = "Talvo")
  c(fast = r[[3]][1], fallback = r[[3]][2])
}

# Evaluates expr on the plain path.
with_plain_sort <- function(expr) {
  sorted_scan_control(plain = 1L)
  on.exit(sorted_scan_control(plain = 0L))
  force(expr)
}

# Evaluates expr on the kernel; returns its value with attribute "scans",
# the kernel's counts during expr.
with_scan_counts <- function(expr) {
  sorted_scan_control(plain = 0L, counting = 1L, reset = 1L)
  on.exit(sorted_scan_control(counting = 0L, reset = 1L))
  value <- force(expr)
  attr(value, "scans") <- sorted_scan_control()
  value
}

# Runs run() on the kernel and on the plain path from the same R seed and
# expects identical results; returns the kernel's counts.
expect_same_as_plain <- function(run, seed = 1L, info = NULL) {
  set.seed(seed)
  fast <- with_scan_counts(run())
  scans <- attr(fast, "scans")
  attr(fast, "scans") <- NULL
  set.seed(seed)
  plain <- with_plain_sort(run())
  testthat::expect_identical(fast, plain, info = info)
  scans
}

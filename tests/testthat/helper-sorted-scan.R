# Control of the numeric split search from the tests: the plain path (R's
# sort of every candidate's values) as the reference, the split kernel
# without the lists that trees carry down, and the counts of scans done
# without R's sort ("fast"), of scans redone after it ("fallback") and of the
# fast ones read from carried lists ("carried").

scan_modes <- c(carried = 0L, plain = 1L, kernel = 2L)

sorted_scan_control <- function(mode = -1L, counting = -1L, reset = 0L) {
  load_talvo_hooks()
  r <- .Call("Test_sortedScanControl", as.integer(mode), as.integer(counting),
             reset == 1L, PACKAGE = "Talvo")
  c(fast = r[1], fallback = r[2], carried = r[3])
}

# Evaluates expr with the search in mode (a name of scan_modes).
with_scan_mode <- function(mode, expr) {
  sorted_scan_control(mode = scan_modes[[mode]])
  on.exit(sorted_scan_control(mode = scan_modes[["carried"]]))
  force(expr)
}

# Evaluates expr on the plain path.
with_plain_sort <- function(expr) with_scan_mode("plain", expr)

# Evaluates expr on the kernel; returns its value with attribute "scans",
# the kernel's counts during expr.
with_scan_counts <- function(expr) {
  sorted_scan_control(mode = scan_modes[["carried"]], counting = 1L, reset = 1L)
  on.exit(sorted_scan_control(counting = 0L, reset = 1L))
  value <- force(expr)
  attr(value, "scans") <- sorted_scan_control()
  value
}

# Runs run() with carried lists, on the kernel alone and on the plain path,
# each from the same R seed, and expects identical results; returns the
# counts of the first.
expect_same_as_plain <- function(run, seed = 1L, info = NULL) {
  set.seed(seed)
  fast <- with_scan_counts(run())
  scans <- attr(fast, "scans")
  attr(fast, "scans") <- NULL
  set.seed(seed)
  kernel <- with_scan_mode("kernel", run())
  set.seed(seed)
  plain <- with_plain_sort(run())
  testthat::expect_identical(fast, plain, info = info)
  testthat::expect_identical(kernel, plain, info = paste(info, "(kernel alone)"))
  scans
}

# The candidate draw with the plain list for every draw (plain = TRUE), the
# reference for the compact list that long lists of one weight keep.
candidate_draw_control <- function(plain = NA) {
  load_talvo_hooks()
  mode <- if (is.na(plain)) -1L else as.integer(plain)
  .Call("Test_candidateDrawControl", mode, PACKAGE = "Talvo")
}

with_plain_candidate_list <- function(expr) {
  candidate_draw_control(TRUE)
  on.exit(candidate_draw_control(FALSE))
  force(expr)
}

# nDraws = length(u) draws of one node from a fresh list of weights w, in the
# first-match form (first = TRUE) or the full scan: the variables drawn, the
# list after them and its count and one-weight flag; "compact" whether the
# list started in the compact form, "deferred" whether it started in the
# deferred form of unequal weights and "stayed" whether it was still in it
# after the last draw (no draw had to be decided by the plain list).
candidate_draws <- function(w, u, first) {
  load_talvo_hooks()
  r <- .Call("Test_candidateDraws", as.double(w), as.double(u), as.logical(first),
             PACKAGE = "Talvo")
  list(drawn = r$drawn, var = r$var, weight = r$weight, count = r$state[1],
       same = r$state[2], compact = r$state[3] == 1L,
       deferred = r$state[5] == 1L, stayed = r$state[6] == 1L)
}

# Progress of long fits: messages with the share done and the time left, one
# phase for the trees and one for the permutation importance (one for both
# with a stream per tree); nothing for short fits or with progress = FALSE,
# and the same forest either way.

test_that("progress messages name the phase, the share done and the time left", {
  jd <- interface_joint_data()
  cases <- list(
    list(fit = function(p) joint_forest(jd$x, jd$y, ntree = 4, chunk.size = 1,
                                        importance = TRUE, seed = 3, progress = p,
                                        rng = "sequential"),
         phases = c("Growing trees", "Computing permutation importance")),
    # with a stream per tree, each chunk's permutation importance follows
    # its trees: one phase
    list(fit = function(p) joint_forest(jd$x, jd$y, ntree = 4, chunk.size = 1,
                                        importance = TRUE, seed = 3, progress = p),
         phases = "Growing trees and their permutation importance"),
    list(fit = function(p) single_forest(jd$x$a, jd$y$a, ntree = 4, chunk.size = 1,
                                         seed = 3, progress = p),
         phases = "Growing trees"))
  for (case in cases) {
    msgs <- testthat::capture_messages(loud <- case$fit(0))
    shares <- c("25%", "50%", "75%")
    expected <- paste0("^", rep(case$phases, each = 3), "\\.\\. Progress: ",
                       shares, "\\. Estimated remaining time: [0-9]+ seconds?\\.\n$")
    expect_length(msgs, length(expected))
    for (i in seq_along(expected)) expect_match(msgs[i], expected[i])
    # a quick fit says nothing with the default, nor with progress = FALSE
    expect_silent(quiet <- case$fit(TRUE))
    expect_silent(case$fit(FALSE))
    for (f in c("forest", "importance", "importance_oob", "predicted"))
      expect_identical(loud[[f]], quiet[[f]], info = f)
  }
})

test_that("a bad progress setting is refused by name", {
  jd <- interface_joint_data()
  for (bad in list("yes", -1, NA, c(1, 2), NULL))
    expect_error(joint_forest(jd$x, jd$y, ntree = 2, progress = bad),
                 "'progress' must be TRUE, FALSE or the number of seconds", info = format(bad))
})

test_that("the time left reads as people say it", {
  cases <- list(c(0.2, "1 second"), c(1, "1 second"), c(42.1, "43 seconds"),
                c(59.5, "1 minute, 0 seconds"), c(61, "1 minute, 1 second"),
                c(150, "2 minutes, 30 seconds"), c(3725, "1 hour, 2 minutes"),
                c(7200, "2 hours, 0 minutes"))
  for (case in cases)
    expect_identical(Talvo:::format_duration(as.numeric(case[1])), case[2], info = case[1])
})

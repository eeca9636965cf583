# Progress messages of long fits.

# Reports the progress of a fit through message(), at most every 'interval'
# seconds and never when it is NULL. A call with done = 0 starts a phase;
# later calls give the share of the phase done and the time left, estimated
# from the time the phase took so far.
progress_reporter <- function(interval) {
  phase <- NULL; start <- 0; last <- 0
  function(label, done, total) {
    if (is.null(interval)) return(invisible(FALSE))
    now <- proc.time()[["elapsed"]]
    if (!done) {
      phase <<- label; start <<- now; last <<- now
      return(invisible(FALSE))
    }
    if (done >= total || now - last < interval) return(invisible(FALSE))
    last <<- now
    left <- (now - start) / done * (total - done)
    message(sprintf("%s.. Progress: %d%%. Estimated remaining time: %s.", phase,
                    as.integer(floor(100 * done / total)), format_duration(left)))
    invisible(TRUE)
  }
}

format_duration <- function(seconds) {
  seconds <- max(1, ceiling(seconds))
  unit <- function(n, what) sprintf("%d %s%s", as.integer(n), what, if (n == 1) "" else "s")
  if (seconds < 60) return(unit(seconds, "second"))
  if (seconds < 3600)
    return(paste0(unit(seconds %/% 60, "minute"), ", ", unit(seconds %% 60, "second")))
  paste0(unit(seconds %/% 3600, "hour"), ", ", unit(seconds %% 3600 %/% 60, "minute"))
}

# Hands a caught interrupt on to the caller, as if it had not been caught:
# an outer handler gets it, and without one R returns to the top level as
# on any interrupt. Functions that grow many forests set
# 'pass_interrupts', so that an interrupt stops them whole instead of
# cutting one forest short.
pass_interrupt <- function(e) {
  signalCondition(e)
  invokeRestart("abort")
}

# Sizes checked before anything large is allocated: a request that no native
# call can take or that the machine cannot hold stops with an error naming
# the argument.

# Memory the machine can give a fit now, in bytes (available memory and free
# swap), or NA where the platform does not say.
machine_memory <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  kb <- function(key) {
    line <- grep(paste0("^", key, ":"), info, value = TRUE)
    if (!length(line)) return(NA_real_)
    as.numeric(sub("^[^:]*:\\s*([0-9]+).*$", "\\1", line[1L]))
  }
  avail <- kb("MemAvailable")
  if (is.na(avail)) avail <- kb("MemTotal")
  total <- avail + max(kb("SwapFree"), 0, na.rm = TRUE)
  if (!is.na(total) && total > 0) total * 1024 else NA_real_
}

# The machine's cores, or NA. parallel::detectCores() asks the system through
# a shell on some platforms, a few milliseconds each time, so it is asked once
# per session.
session_facts <- new.env(parent = emptyenv())

machine_cores <- function() {
  if (is.null(session_facts$cores)) {
    n <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
    session_facts$cores <- if (is.na(n) || n < 1L) NA_integer_ else as.integer(n)
  }
  session_facts$cores
}

format_bytes <- function(b) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  i <- max(1, min(length(units), floor(log(max(b, 1), 1024)) + 1))
  sprintf("%.3g %s", b / 1024^(i - 1), units[i])
}

# Trees per native call: .C takes no vector of more than 2^31 - 1 elements,
# and copies every vector twice, so the default keeps each chunk's tree and
# in-bag vectors to a few million elements.
chunk_limits <- function(d, capacity) {
  slots <- as.double(capacity) * d$n_sets
  cases <- as.double(d$n_cases) * d$n_sets
  list(slots = slots, cases = cases,
       most = floor(.Machine$integer.max / max(slots, cases)))
}

# The memory a fit must hold at once, by the argument that decides each part:
# the data and its copies for .C, the sample matrices of one call, one
# chunk's tree and in-bag vectors (twice, as .C copies them) and the in-bag
# counts kept for the whole forest.
fit_memory <- function(d, s) {
  lim <- chunk_limits(d, s$node_capacity)
  # with a stream per tree, chunks are grown with a guess of the node slots
  # a tree needs (and only the trees that need more are grown again)
  slots <- if (identical(s$rng, "per-tree"))
    chunk_limits(d, first_node_guess(d, s))$slots else lim$slots
  per_tree <- 2 * (32 * slots + 4 * lim$cases)
  # one tree's sample, case index and search scratch, measured at about
  # 8 * nVars + 96 bytes per drawn case, and 80 more for every further thread;
  # with a stream per tree every thread grows a tree of its own
  drawn <- if (identical(d$kind, "single")) as.double(s$sampsize)
           else as.double(max(d$set_size)) * d$n_sets
  threads <- min(max(s$threads, 1), 64)
  sample <- drawn * (8 * d$n_vars + 96 + 80 * (threads - 1))
  if (identical(s$rng, "per-tree"))
    sample <- sample + drawn * (8 * d$n_vars + 96) * (min(threads, s$ntree) - 1)
  kept <- if (s$keep.inbag || s$importance) 4 * lim$cases * s$ntree else 0
  c(x = 3 * 8 * (length(d$x) + length(d$y)),
    sampsize = sample,
    chunk.size = per_tree * min(s$chunk.size, s$ntree),
    ntree = kept + 8 * s$ntree)
}

check_fit_size <- function(d, s) {
  lim <- chunk_limits(d, s$node_capacity)
  if (lim$most < 1)
    talvo_stop("'x': the data are too large for one native call: a tree needs ",
               "vectors of ", format(max(lim$slots, lim$cases), big.mark = ","),
               " elements, and .C takes at most 2^31 - 1.")
  # a chunk never holds more trees than the forest
  if (min(s$chunk.size, s$ntree) > lim$most)
    talvo_stop("'chunk.size' must be at most ", lim$most, " for these data: ",
               "a chunk of ", min(s$chunk.size, s$ntree), " trees needs vectors of more than ",
               "2^31 - 1 elements, which .C cannot take.")
  need <- fit_memory(d, s)
  have <- machine_memory()
  if (!is.na(have) && sum(need) > have) {
    arg <- names(need)[which.max(need)]
    talvo_stop("'", arg, "': this fit needs at least ", format_bytes(sum(need)),
               " of memory (", format_bytes(max(need)), " of it for '", arg,
               "'), more than the machine's ", format_bytes(have), ".")
  }
  invisible(TRUE)
}

# Worker processes beyond the machine's cores only wait for one another.
usable_cores <- function(cores) {
  if (cores <= 1L) return(cores)
  n <- machine_cores()
  if (is.na(n) || cores <= n) return(cores)
  warning(sprintf("'cores' = %d is more than the machine's %d cores; using %d.",
                  cores, n, n), call. = FALSE)
  n
}

# predict.all = TRUE keeps every tree's prediction of every case (of every
# data set the walk lays out): refused, as a fit that would not fit is, when
# that table alone is more than the machine can give.
check_prediction_size <- function(n_cases, ntree, n_sets = 1L) {
  cells <- as.double(n_cases) * ntree * n_sets
  # the walk's table and the result's copy of it
  need <- 2 * 8 * cells
  have <- machine_memory()
  if (!is.na(have) && need > have)
    talvo_stop("'predict.all': the predictions of every tree (", format(n_cases, big.mark = ","),
               " cases x ", ntree, " trees", if (n_sets > 1L) paste0(" x ", n_sets, " data sets"),
               ") need at least ", format_bytes(need), " of memory, more than the machine's ",
               format_bytes(have), ". Predict fewer cases at a time, or leave predict.all = FALSE.")
  invisible(TRUE)
}

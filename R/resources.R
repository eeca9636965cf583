# Sizes checked before anything large is allocated: a request that the fit
# cannot use is trimmed to what it can use, one that no native call can take
# or that the machine cannot hold stops with an error naming the argument.

# Memory of the machine in bytes (physical memory and swap), or NA where the
# platform does not say.
machine_memory <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  kb <- function(key) {
    line <- grep(paste0("^", key, ":"), info, value = TRUE)
    if (!length(line)) return(0)
    as.numeric(sub("^[^:]*:\\s*([0-9]+).*$", "\\1", line[1L]))
  }
  total <- kb("MemTotal") + kb("SwapTotal")
  if (total > 0) total * 1024 else NA_real_
}

machine_cores <- function() {
  n <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
  if (is.na(n) || n < 1L) NA_integer_ else as.integer(n)
}

format_bytes <- function(b) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  i <- max(1, min(length(units), floor(log(max(b, 1), 1024)) + 1))
  sprintf("%.3g %s", b / 1024^(i - 1), units[i])
}

# No tree can have more nodes than twice its distinct sampled cases less one
# (copies of one case never part), so a larger node capacity is trimmed to
# 2 * cases + 1; the trees are the same either way.
usable_maxnodes <- function(maxnodes, d, sampsize) {
  cases <- if (identical(d$kind, "single")) min(sampsize, d$n_cases) else sum(d$set_size)
  as.integer(min(maxnodes, 2 * cases + 1, .Machine$integer.max))
}

# Trees per native call: .C takes no vector of more than 2^31 - 1 elements,
# and copies every vector twice, so the default keeps each chunk's tree and
# in-bag vectors to a few million elements.
chunk_limits <- function(d, maxnodes) {
  slots <- as.double(maxnodes) * d$n_sets
  cases <- as.double(d$n_cases) * d$n_sets
  list(slots = slots, cases = cases,
       most = floor(.Machine$integer.max / max(slots, cases)))
}

# The memory a fit must hold at once, by the argument that decides each part:
# the data and its copies for .C, the sample matrices of one call, one
# chunk's tree and in-bag vectors (twice, as .C copies them) and the in-bag
# counts kept for the whole forest.
fit_memory <- function(d, s) {
  lim <- chunk_limits(d, s$maxnodes)
  per_tree <- 2 * (32 * lim$slots + 4 * lim$cases)
  sample <- if (identical(d$kind, "single")) as.double(s$sampsize) * (d$n_vars * 8 + 12)
            else as.double(max(d$set_size)) * d$n_sets * (d$n_vars * 8 + 12)
  kept <- if (s$keep.inbag || s$importance) 4 * lim$cases * s$ntree else 0
  c(x = 3 * 8 * (length(d$x) + length(d$y)),
    sampsize = sample,
    chunk.size = per_tree * min(s$chunk.size, s$ntree),
    ntree = kept + 8 * s$ntree)
}

check_fit_size <- function(d, s) {
  lim <- chunk_limits(d, s$maxnodes)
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
  n <- machine_cores()
  if (is.na(n) || cores <= n) return(cores)
  warning(sprintf("'cores' = %d is more than the machine's %d cores; using %d.",
                  cores, n, n), call. = FALSE)
  n
}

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

# The cores this process may really run on: the machine's, or fewer where its
# CPU affinity (taskset, a batch scheduler's cpuset) or its control group's
# CPU quota (a container's limit) allows fewer. NA when nothing is known.
process_cores <- function() {
  n <- suppressWarnings(min(machine_cores(), affinity_cores(), cgroup_cpu_limit(),
                            na.rm = TRUE))
  if (is.finite(n)) as.integer(max(1, n)) else NA_integer_
}

# The number of CPUs in the process's affinity mask, from the
# Cpus_allowed_list line of 'status' ("0-3,8,10-11"), or NA.
affinity_cores <- function(status = "/proc/self/status") {
  line <- read_lines_quietly(status)
  line <- grep("^Cpus_allowed_list:", line, value = TRUE)
  if (!length(line)) return(NA_integer_)
  ranges <- strsplit(trimws(sub("^[^:]*:", "", line[1L])), ",", fixed = TRUE)[[1L]]
  ends <- lapply(strsplit(ranges, "-", fixed = TRUE), function(r) suppressWarnings(as.integer(r)))
  if (!length(ends) || any(vapply(ends, function(e) anyNA(e) || !length(e), TRUE)))
    return(NA_integer_)
  as.integer(sum(vapply(ends, function(e) e[length(e)] - e[1L] + 1L, 1L)))
}

# The CPU quota of the process's control group and of every group above it,
# in whole CPUs rounded up (a quota of 1.5 CPUs keeps two threads busy part
# of the time), the smallest of them; NA without a quota. Reads cgroup v2
# (cpu.max: "quota period" or "max period") and v1 (cpu.cfs_quota_us, -1 for
# none, and cpu.cfs_period_us) below the mount points under 'root'.
cgroup_cpu_limit <- function(cgroup = "/proc/self/cgroup", root = "/sys/fs/cgroup") {
  lines <- read_lines_quietly(cgroup)
  if (!length(lines)) return(NA_integer_)
  fields <- strsplit(lines, ":", fixed = TRUE)
  limits <- double(0)
  for (f in fields) {
    if (length(f) < 3L) next
    path <- paste(f[-(1:2)], collapse = ":")
    v2 <- f[1L] == "0" && f[2L] == ""
    v1 <- "cpu" %in% strsplit(f[2L], ",", fixed = TRUE)[[1L]]
    if (!v2 && !v1) next
    mounts <- if (v2) file.path(root, c("", "unified")) else file.path(root, c(f[2L], "cpu", "cpu,cpuacct"))
    for (m in unique(mounts)) for (dir in cgroup_ancestors(m, path))
      limits <- c(limits, if (v2) cpu_max_limit(dir) else cfs_quota_limit(dir))
  }
  limits <- limits[is.finite(limits) & limits > 0]
  if (length(limits)) as.integer(ceiling(min(limits))) else NA_integer_
}

# The directories of a control group and of the groups above it, up to the
# mount point 'mount', that exist.
cgroup_ancestors <- function(mount, path) {
  parts <- strsplit(path, "/", fixed = TRUE)[[1L]]
  parts <- parts[nzchar(parts)]
  dirs <- vapply(seq(length(parts), 0L), function(k)
    do.call(file.path, as.list(c(mount, parts[seq_len(k)]))), "")
  dirs[dir.exists(dirs)]
}

cpu_max_limit <- function(dir) {
  v <- strsplit(read_lines_quietly(file.path(dir, "cpu.max"))[1L], " ", fixed = TRUE)[[1L]]
  if (length(v) < 2L || v[1L] == "max") return(NA_real_)
  suppressWarnings(as.numeric(v[1L]) / as.numeric(v[2L]))
}

cfs_quota_limit <- function(dir) {
  quota <- suppressWarnings(as.numeric(read_lines_quietly(file.path(dir, "cpu.cfs_quota_us"))[1L]))
  period <- suppressWarnings(as.numeric(read_lines_quietly(file.path(dir, "cpu.cfs_period_us"))[1L]))
  if (is.na(quota) || is.na(period) || quota <= 0 || period <= 0) return(NA_real_)
  quota / period
}

read_lines_quietly <- function(file) {
  if (!file.exists(file)) return(character(0))
  tryCatch(readLines(file, warn = FALSE), error = function(e) character(0))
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

# Worker processes beyond the cores this process may use only wait for one
# another.
usable_cores <- function(cores) {
  if (cores <= 1L) return(cores)
  n <- process_cores()
  if (is.na(n) || cores <= n) return(cores)
  warning(sprintf("'cores' = %d is more than the %d cores this process may use; using %d.",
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

# R's random state: saved and put back, switched to L'Ecuyer-CMRG for a
# while, seeded for one expression, and the L'Ecuyer streams of the trees and
# of the worker processes. Every function that touches .Random.seed lives
# here.

# The caller's random number kind and state, and a function that puts them
# back (removing .Random.seed if there was none).
saved_random_state <- function() {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
  function() {
    do.call(RNGkind, as.list(old_kind))
    if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
}

# Evaluates 'expr' and puts the random number kind and state back as they were.
keep_random_state <- function(expr) {
  restore <- saved_random_state()
  on.exit(restore())
  expr
}

# Runs expr with R's generator switched to kind L'Ecuyer-CMRG, leaving the
# caller's kind and state as they were.
with_lecuyer <- function(expr) {
  restore <- saved_random_state()
  on.exit(restore())
  RNGkind("L'Ecuyer-CMRG")
  force(expr)
}

# Evaluates 'expr' with the random stream seeded by 'seed'.
with_seed_of <- function(seed, expr) {
  set.seed(seed)
  expr
}

# The states S_first .. S_(first + n - 1) (by default S_1 .. S_n) as columns of a 7-row integer matrix (.Random.seed of
# kind L'Ecuyer-CMRG): S_1 is the state set.seed(seed) gives that kind, and
# S_t+1 = parallel::nextRNGStream(S_t). Without a seed, the seed is one draw
# from the caller's current stream. (The package imports nextRNGStream, so
# that its namespace is loaded with the package and not by the first fit.)
tree_streams <- function(seed, n, first = 1L) {
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  with_lecuyer({
    set.seed(seed)
    out <- matrix(0L, 7L, n)
    s <- get(".Random.seed", envir = globalenv())
    # trees first, first + 1, ... of the chain
    for (t in seq_len(first - 1L)) s <- parallel::nextRNGStream(s)
    for (t in seq_len(n)) {
      out[, t] <- s
      if (t < n) s <- parallel::nextRNGStream(s)
    }
    out
  })
}

# Independent L'Ecuyer streams, one per worker, from one seed; the caller's
# random number kind and state are left as they were.
worker_streams <- function(seed, n) with_lecuyer({
  set.seed(seed)
  streams <- vector("list", n)
  streams[[1L]] <- get(".Random.seed", envir = globalenv())
  if (n > 1L) for (i in 2:n) streams[[i]] <- parallel::nextRNGStream(streams[[i - 1L]])
  streams
})

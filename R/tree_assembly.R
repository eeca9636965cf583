# Stored trees put together: the tree vectors of several native calls
# joined, padded, cut and subset along the trees; and the two forms a fit
# keeps them in.
#
# The growers write every node's status, value, split point, children and
# variable (the grown form). A fit keeps its trees packed: what a walk
# reads and nothing else, the doubles in byte planes that R's compression of
# a saved object handles well (src/interface/stored_forest.cpp). Every
# native call that walks stored trees reads either form; R code that works
# on the tree vectors themselves (joining forests, tests) asks
# grown_trees() for them. Fits saved before the packed form keep the grown
# one and work as before.

# The trees 'tr' (grown form) as a fit keeps them: packed, unless they are
# not in the form the growers leave (they then stay as they are) or the
# option talvo.stored_trees is "grown" (the fingerprints digest the growers'
# vectors, inner nodes' values included).
pack_trees <- function(tr, n_sets) {
  if (is.null(tr) || is_packed(tr) || identical(getOption("talvo.stored_trees"), "grown"))
    return(tr)
  packed <- packed_trees(tr, n_sets)
  if (is.null(packed)) tr else packed
}

is_packed <- function(tr) is.list(tr) && !is.null(tr$packed)

# The grown form of a fit's stored trees 'tr' ('d' the fit's training
# record): inner nodes hold value 0 and no class counts once packed.
grown_trees <- function(tr, d, threads = 1L) {
  if (!is_packed(tr)) return(tr)
  unpacked_trees(tr, d$n_vars, d$kind != "single", threads)
}

tree_count <- function(tr) if (is_packed(tr)) length(tr$size) else ncol(tr$left)

tree_fields <- c("status", "value", "point", "left", "right", "var")

# The fields of stored trees 'tr': a class forest's trees also hold the
# leaves' class counts, whose nodes run along their second dimension.
fields_of <- function(tr) c(tree_fields, if (!is.null(tr$class_count)) "class_count")
node_dim <- function(f, point_dim) if (f == "point") point_dim else if (f == "class_count") 2L else 1L

# Stored trees with a common node capacity, grown by several calls.
pad_trees <- function(tr, m, point_dim) {
  if (tr$m == m) return(tr)
  join_trees(list(tr), m, point_dim)
}

# Stored trees of several calls in one set of tree vectors: each call's node
# dimension padded with zeros to m nodes, the trees one after another.
join_trees <- function(list_of_trees, m, point_dim, threads = 1L) {
  out <- list(m = m)
  for (f in fields_of(list_of_trees[[1L]]))
    out[[f]] <- join_parts(lapply(list_of_trees, `[[`, f), m, node_dim(f, point_dim),
                           threads)
  out
}

bind_trees <- function(list_of_trees, point_dim, threads = 1L) {
  list_of_trees <- Filter(Negate(is.null), list_of_trees)
  if (!length(list_of_trees)) return(NULL)
  if (length(list_of_trees) == 1L) return(list_of_trees[[1L]])
  join_trees(list_of_trees, max(vapply(list_of_trees, function(t) t$m, 1L)), point_dim,
             threads)
}

# Arrays of the same leading dimensions joined along their last one, the
# trees; NULL parts are left out.
bind_last <- function(parts, threads = 1L) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  if (length(parts) == 1L) return(parts[[1]])
  join_parts(parts, dim(parts[[1]])[1], 1L, threads)
}

# Indices 'idx' of the last dimension (the trees) of 'a'.
take_last <- function(a, idx) {
  at <- c(lapply(dim(a)[-length(dim(a))], seq_len), list(idx))
  do.call(`[`, c(list(a), at, list(drop = FALSE)))
}

subset_trees <- function(tr, idx) {
  if (is.null(tr)) return(NULL)
  for (f in fields_of(tr)) tr[[f]] <- take_last(tr[[f]], idx)
  tr
}

# 'a' with the indices 'idx' of its last dimension replaced by 'value'.
put_last <- function(a, idx, value) {
  at <- c(lapply(dim(a)[-length(dim(a))], seq_len), list(idx))
  do.call(`[<-`, c(list(a), at, list(value = value)))
}

# Tree vectors cut or padded to m node slots.
resize_trees <- function(tr, m, point_dim) {
  if (tr$m < m) return(pad_trees(tr, m, point_dim))
  if (tr$m == m) return(tr)
  cut <- function(a, along) {
    at <- lapply(dim(a), seq_len)
    at[[along]] <- seq_len(m)
    do.call(`[`, c(list(a), at, list(drop = FALSE)))
  }
  for (f in c("status", "value", "left", "right", "var")) tr[[f]] <- cut(tr[[f]], 1L)
  tr$point <- cut(tr$point, point_dim)
  tr$m <- m
  tr
}

# The chunk 'ch' with its trees 'idx' taken from 're', the same trees grown
# again; the tree vectors are cut to the largest tree of the result.
replace_trees <- function(ch, idx, re, point_dim) {
  ch$tree_size[idx] <- re$tree_size
  if (!is.null(ch$trees)) {  # else both calls put their trees into a store
    m <- max(ch$tree_size)
    ch$trees <- resize_trees(ch$trees, m, point_dim)
    re$trees <- resize_trees(re$trees, m, point_dim)
    for (f in tree_fields) ch$trees[[f]] <- put_last(ch$trees[[f]], idx, re$trees[[f]])
  }
  ch$inbag <- put_last(ch$inbag, idx, re$inbag)
  if (!is.null(ch$pred)) ch$pred <- put_last(ch$pred, idx, re$pred)
  ch$gain[, idx] <- re$gain
  ch$streams[, idx] <- re$streams
  if (!is.null(ch$perm)) for (f in names(ch$perm)) ch$perm[[f]][, idx] <- re$perm[[f]]
  ch
}

# Every call into the package's native code from the R layer, and the few
# helpers that shape their arguments and results. The rest of the R layer
# calls these functions and never .C or .Call itself.

# The request of one native call growing 'n' trees (R's stream; 'streams'
# NULL) or the trees whose streams are the columns of 'streams' (a stream
# per tree), with 'capacity' node slots per tree; 'imp' carries the raw
# importance sums from call to call on R's stream. Every field is named;
# the native side reads and checks it once (src/interface/forest_request.h).
grow_request <- function(d, s, n, imp = NULL, streams = NULL,
                         capacity = s$node_capacity, outputs = NULL) {
  joint <- d$kind != "single"
  grouped <- d$method == "grouped"
  data <- list(x = d$x, y = d$y, classes = class_count(d), n_cases = as.integer(d$n_cases),
               n_vars = as.integer(d$n_vars), n_sets = as.integer(d$n_sets),
               set_size = as.integer(d$set_size))
  if (joint) data$set_weight <- native_set_weight(d$set_weight)
  if (!joint || d$method == "weighted") data$var_weight <- as.double(d$var_weight)
  if (!joint) data$cat_count <- d$cat_count
  if (grouped) {
    data$group_size <- d$layout$group_size
    data$group_start <- d$layout$group_start
    data$n_group_cols <- length(d$layout$columns)
  }
  if (joint && !is.null(streams)) data$x_oob <- d$xj
  list(family = if (joint) "joint" else "single", method = d$method, data = data,
       settings = list(ntree = as.integer(n), mtry = s$mtry, nodesize = s$nodesize,
                       node_capacity = as.integer(capacity), replace = s$replace,
                       sampsize = as.integer(s$sampsize), threads = s$threads,
                       streams = streams, strata = strata_argument(d, s),
                       missing_side = if (!is.null(s$missing_side))
                         match(s$missing_side, c("larger", "score"))),
       outputs = c(list(importance = imp, permutation = growth_permutes(d, s)), outputs))
}

# One native call growing 'n' trees on R's stream: their sizes, the raw
# importance sums with theirs added, the trees cut to the largest one and
# the in-bag counts (cases by data sets by trees, data sets left out for a
# single-data-set forest).
grow_chunk <- function(d, s, n, imp) {
  out <- .Call("Iface_growForest", grow_request(d, s, n, imp), PACKAGE = "Talvo")
  list(n = n, tree_size = out$tree_size, imp = out$importance, trees = out$trees,
       inbag = out$inbag)
}

# One native call growing the trees whose streams are the columns of
# 'streams', as grow_chunk() grows them on one stream. Also returns each
# tree's importance table (a column per tree), its stream after its last
# draw and its predictions of its out-of-bag training cases ('pred', in the
# layout of the kind's 'predict'), made by the thread that grew it; with
# s$importance, also each tree's permutation importance, shuffled from the
# tree's stream where its growth ended: one column per tree of increases,
# of the data sets in which the tree had out-of-bag cases, and of its own
# increases with NaN where it had none (the per-tree table).
#
# 'outputs' may ask for more (see src/interface/forest_request.h): the trees
# put into a tree store (store, store_at: the fit's index of each tree, from
# 0) or left out (trees = FALSE), and the out-of-bag sums and counts formed
# in the call (oob_sum, oob_n: the running ones; sums_up_to: no tree may
# have more nodes, or the call returns 'pred' instead; inbag: whether the
# in-bag counts are still returned); the sums come back as 'oob_sum' and
# 'oob_n'.
grow_streams <- function(d, s, streams, capacity = s$node_capacity, outputs = NULL) {
  n <- ncol(streams)
  n_imp <- d$n_vars * d$n_sets
  out <- .Call("Iface_growForest", grow_request(d, s, n, streams = streams,
                                                capacity = capacity, outputs = outputs),
               PACKAGE = "Talvo")
  perm <- out$perm
  if (!is.null(perm))
    perm <- list(inc = matrix(perm$inc, n_imp, n), used = matrix(perm$used, d$n_sets, n),
                 own = matrix(perm$own, n_imp, n))
  list(n = n, tree_size = out$tree_size, trees = out$trees, inbag = out$inbag,
       gain = matrix(out$gain, n_imp, n), streams = matrix(out$streams, 7L, n),
       pred = out$prediction, perm = perm, oob_sum = out$oob_sum, oob_n = out$oob_n)
}

# A store for the 'ntree' trees of one fit, outside R's heap (see
# src/interface/tree_store.h): the growth calls put their trees into it,
# store_trees() makes the forest's tree vectors once (packed: the packed
# form alone, see pack_trees()), and release_tree_store() frees it (R's
# collector would, later).
new_tree_store <- function(d, ntree) {
  .Call("Iface_newTreeStore", as.integer(ntree), as.integer(d$n_sets), d$kind != "single",
        PACKAGE = "Talvo")
}

store_trees <- function(store, count, threads, packed = FALSE) {
  .Call("Iface_treeStoreTrees", store, as.integer(count), as.integer(threads),
        isTRUE(packed), PACKAGE = "Talvo")
}

release_tree_store <- function(store) {
  invisible(.Call("Iface_releaseTreeStore", store, PACKAGE = "Talvo"))
}

# The forest's trees (either stored form, see tree_assembly.R) as the calls
# that walk stored trees read them (class shares and votes, prediction
# sums), with the cases 'x' (the layout of the kind's 'predict') of
# 'set_size' cases per data set.
forest_request <- function(d, trees, x, set_size, threads) {
  single <- d$kind == "single"
  list(dims = as.integer(c(max(set_size, 0L), d$n_vars, d$n_sets, class_count(d))),
       trees = trees, x = x, setSize = as.integer(set_size),
       catCount = if (single) as.integer(d$cat_count), threads = as.integer(threads))
}

# Each case's sum over the stored trees of a numeric response (see
# forest_request) of the values of the leaves it reaches, formed as the walk
# goes and equal to R's row sums of the per-tree predictions: for runs of
# 'chunk' trees (0: all of them) added one run after another, the row sums
# of each run's predictions added up. $sum holds the sums at s + n_sets * c;
# with per_tree, $every also every tree's prediction (as
# tree_predictions() gives them), else it is empty.
prediction_sums <- function(d, trees, x, set_size, chunk = 0L, per_tree = FALSE,
                            threads = 1L) {
  req <- forest_request(d, trees, x, set_size, threads)
  req$chunk <- as.integer(chunk)
  req$perTree <- isTRUE(per_tree)
  .Call("Iface_predictionSums", req, PACKAGE = "Talvo")
}

# Per-tree predictions of stored trees for cases in the native layout of the
# family ("single" or "joint"): cases by trees for a single-data-set forest,
# data sets by cases by trees for a joint one; the trees walked on up to
# 'threads' threads.
predict_trees <- function(family, trees, x, n_cases, n_vars, n_sets = 1L,
                          cat_count = NULL, threads = 1L) {
  data <- list(x = x, n_cases = as.integer(n_cases), n_vars = as.integer(n_vars),
               n_sets = as.integer(n_sets))
  if (family == "single") data$cat_count <- cat_count
  .Call("Iface_predictTrees", list(family = family, trees = trees, data = data,
                                   settings = list(threads = as.integer(threads))),
        PACKAGE = "Talvo")
}

predict_single_trees <- function(trees, x, n_cases, n_vars, n_sets = 1L,
                                 cat_count = NULL, threads = 1L)
  predict_trees("single", trees, x, n_cases, n_vars, 1L, cat_count, threads)

predict_joint_trees <- function(trees, x, n_cases, n_vars, n_sets,
                                cat_count = NULL, threads = 1L)
  predict_trees("joint", trees, x, n_cases, n_vars, n_sets, NULL, threads)

# Permutation importance of a run of stored trees: the raw sums of the
# increases 'inc' and the counts 'used' of trees that had out-of-bag cases,
# with these trees' added, and every tree's own increases ('per_tree', NaN
# where a tree had no out-of-bag case in a data set).
perm_trees <- function(family, d, x, trees, inbag, inc, used) {
  data <- list(x = x, y = d$y, n_cases = as.integer(d$n_cases),
               n_vars = as.integer(d$n_vars), n_sets = as.integer(d$n_sets),
               inbag = if (is.integer(inbag)) inbag else as.integer(inbag))
  if (family == "single") data$cat_count <- d$cat_count
  else data$set_size <- as.integer(d$set_size)
  .Call("Iface_oobImportance",
        list(family = family, trees = trees, data = data, settings = list(threads = 1L),
             outputs = list(increase = as.double(inc), used = as.integer(used))),
        PACKAGE = "Talvo")
}

perm_single <- function(d, trees, inbag, inc, used)
  perm_trees("single", d, d$x, trees, inbag, inc, used)

perm_joint <- function(d, trees, inbag, inc, used)
  perm_trees("joint", d, d$xj, trees, inbag, inc, used)

# Arrays of one type, their dimension 'along' padded with zeros to m cells
# and joined along the last one (natively: R's subassignment and unlist() of
# a forest's tree vectors would take longer than growing its trees).
join_parts <- function(parts, m, along, threads) {
  .Call("Iface_joinTreeParts", parts, as.integer(m), as.integer(along),
        as.integer(threads), PACKAGE = "Talvo")
}

# Three numbers that tell data sets apart: their size, sum and a sum
# weighted by a position-dependent factor (so that reordered values differ),
# in one native pass that makes no copy of the data.
data_checksum <- function(x) {
  if (!is.double(x)) x <- as.double(x)
  .Call("Iface_dataChecksum", x, PACKAGE = "Talvo")
}

# The predictors as the growers read them, made natively in one pass that
# also counts the non-finite values of every column.
#   sets     a list of data sets, each a double, integer or logical matrix or
#            a list (data frame) of such columns;
#   orders   for each data set the position of every variable's column in it
#            (NULL: the data set's own order);
#   set_size the cases of each data set.
# joint = FALSE (one data set): x is a matrix with a row per variable, the
# values as doubles. joint = TRUE: x is the array [variables, data sets,
# cases], with zeros beyond each data set's size; the values of the data sets
# flagged in plus_zero are laid out plus zero, as `v + 0` gives them (which
# turns -0 into +0). missing: the non-finite count of every variable (rows)
# in every data set (columns). The layout runs on up to 'threads' threads,
# with the same result for any number.
lay_out_columns <- function(sets, orders, set_size, n_vars, joint,
                            plus_zero = rep(joint, length(sets)), threads = 1L) {
  r <- .Call("Iface_layOutColumns", sets, orders, as.integer(set_size),
             as.integer(n_vars), joint, plus_zero, as.integer(threads),
             PACKAGE = "Talvo")
  list(x = r[[1L]], missing = r[[2L]])
}

# Adds, cell by cell, the trees of 'p' (its last dimension) to 'sum' in tree
# order, on up to 'threads' threads.
sum_in_tree_order <- function(sum, p, threads) {
  .Call("Iface_sumInTreeOrder", sum, p, as.integer(threads), PACKAGE = "Talvo")
}

# Adds to the counts 'n' the cases that each tree of the in-bag counts 'bag'
# left out of bag; 'sizes' are the data sets' numbers of cases.
count_out_of_bag <- function(n, bag, sizes, threads) {
  .Call("Iface_countOutOfBag", n, bag, sizes, as.integer(threads), PACKAGE = "Talvo")
}

# A fit's stored trees 'tr' (grown form) of a forest of 'n_sets' data sets
# packed (see tree_assembly.R), or NULL where they are not in the form the
# growers leave.
packed_trees <- function(tr, n_sets)
  .Call("Iface_packTrees", tr, as.integer(n_sets), PACKAGE = "Talvo")

# Packed trees in the grown form, inner nodes with value 0 and no counts.
unpacked_trees <- function(tr, n_vars, joint, threads = 1L)
  .Call("Iface_unpackTrees", tr, as.integer(n_vars), isTRUE(joint), as.integer(threads),
        PACKAGE = "Talvo")

# The first kind of damage in the links of stored trees 'tr' of tree sizes
# 'size' (0 for none; see check_stored_trees()); 'dims' holds the node
# slots, data sets, variables, trees and whether the forest is single.
tree_link_damage <- function(tr, size, dims, cat_count) {
  .Call("Iface_checkTreeLinks", tr, as.double(size), as.integer(dims), cat_count,
        PACKAGE = "Talvo")
}

# The class counts of the leaves of a chunk's trees, from the training cases
# and their in-bag counts 'bag' (the chunk's, as the growers return them):
# an integer array [K, m, T] (single) or [K, m, n_sets, T] (joint).
class_leaf_counts <- function(d, trees, bag, threads = 1L) {
  req <- forest_request(d, trees, kind_of(d)$training_x(d), d$set_size, threads)
  req$classCode <- as.integer(d$y)
  req$inBag <- if (is.integer(bag)) bag else as.integer(bag)
  counts <- .Call("Iface_classLeafCounts", req, PACKAGE = "Talvo")
  nt <- tree_count(trees)
  dim(counts) <- if (d$kind == "single") c(class_count(d), trees$m, nt)
                 else c(class_count(d), trees$m, d$n_sets, nt)
  counts
}

# The class shares and votes of the cases of a class request (see
# forest_request; its trees hold their leaves' class counts) summed over its
# trees, added to 'start'; 'skip' (in-bag counts) leaves each tree's own
# cases out; per_tree also gives every tree's vote, keep_leaves the leaf
# that each tree's counted cases reached.
class_shares <- function(req, skip = NULL, start = NULL, per_tree = FALSE,
                         keep_leaves = FALSE) {
  req["skip"] <- list(if (is.null(skip) || is.integer(skip)) skip else as.integer(skip))
  req["start"] <- list(start)
  req$perTree <- per_tree
  req$keepLeaves <- keep_leaves
  .Call("Iface_classShares", req, PACKAGE = "Talvo")
}
# The permutation importance of a chunk's class trees, from each tree's
# stream after growth ('streams'): list(inc, used, own) for the decrease of
# accuracy and brier_inc, brier_own for the growth of the Brier score, a
# column per tree (as perm_columns gives the regression growers').
class_permutation <- function(d, trees, bag, streams, s) {
  req <- forest_request(d, trees, kind_of(d)$training_x(d), d$set_size, s$threads)
  req$classCode <- as.integer(d$y)
  req$inBag <- if (is.integer(bag)) bag else as.integer(bag)
  req$streams <- streams
  out <- .Call("Iface_classPermutation", req, PACKAGE = "Talvo")
  n <- tree_count(trees)
  k <- d$n_vars * d$n_sets
  list(inc = matrix(out$error, k, n), used = matrix(out$used, d$n_sets, n),
       own = matrix(out$errorOwn, k, n), brier_inc = matrix(out$brier, k, n),
       brier_own = matrix(out$brierOwn, k, n))
}

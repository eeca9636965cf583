# What differs between joint and single-data-set forests, described once.

# What differs between the two kinds of forest, chosen once per forest:
#   class         the class of the forest object;
#   sample_size   cases drawn per tree (and checks 'sampsize');
#   predict       per-tree predictions (see predict_trees);
#   training_x    the training cases in the layout 'predict' reads;
#   oob_mask      TRUE where a case is out of bag, in the layout of 'predict';
#   perm          the permutation importance of a run of stored trees;
#   point_dim     the dimension of the stored split points that runs over
#                 the nodes;
#   set_oob       one data set's responses and out-of-bag sums;
#   by_variable   importance figures (variables by data sets) as the object
#                 holds them;
#   gather        the per-data-set out-of-bag figures as the object holds them.
# A single-data-set forest is otherwise a joint forest of one data set. The
# description is made when asked for, so that it always holds the functions
# the namespace holds at that time.
forest_kind <- function(kind) switch(kind,
  single = list(
    class = "single_forest",
    sample_size = sample_size_single,
    predict = predict_single_trees,
    training_x = function(d) d$x,
    oob_mask = function(d, inbag) inbag == 0L,
    perm = perm_single,
    point_dim = 1L,
    set_oob = function(d, r, i) list(y = d$y, sum = r$oob_sum, n = r$oob_n,
                                     names = d$case_names),
    by_variable = function(d, v) stats::setNames(v, d$vars),
    gather = function(d, figs) {
      f <- figs[[1L]]
      list(predicted = f$predicted, oob_times = f$n, mse = f$mse, rsq = f$rsq)
    }),
  joint = list(
    class = "joint_forest",
    sample_size = sample_size_joint,
    predict = predict_joint_trees,
    training_x = function(d) d$xj,
    oob_mask = function(d, inbag) {
      oob <- aperm(inbag, c(2L, 1L, 3L)) == 0L
      for (s in seq_len(d$n_sets)) if (d$set_size[s] < d$n_cases)
        oob[s, (d$set_size[s] + 1L):d$n_cases, ] <- FALSE
      oob
    },
    perm = perm_joint,
    point_dim = 2L,
    set_oob = function(d, r, i) {
      rows <- seq_len(d$set_size[i])
      list(y = d$y[i, rows], sum = r$oob_sum[i, rows], n = r$oob_n[i, rows],
           names = d$case_names[[i]])
    },
    by_variable = function(d, v) matrix(v, d$n_vars, d$n_sets, dimnames = list(d$vars, d$sets)),
    gather = function(d, figs) {
      names(figs) <- d$sets
      list(predicted = lapply(figs, `[[`, "predicted"),
           oob_times = lapply(figs, `[[`, "n"),
           mse = vapply(figs, `[[`, 0, "mse"), rsq = vapply(figs, `[[`, 0, "rsq"))
    }))

kind_of <- function(d) forest_kind(d$kind)

# Per-tree predictions of stored trees of a forest kind ("single" or
# "joint") for new data in the native layout.
tree_predictions <- function(kind, trees, x, n_cases, n_vars, n_sets = 1L,
                             cat_count = NULL, threads = 1L) {
  forest_kind(kind)$predict(trees, x, n_cases, n_vars, n_sets, cat_count, threads)
}

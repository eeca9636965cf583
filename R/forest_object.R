# The forest object: the raw sums of a fit turned into the figures a user
# reads, with what the forest keeps of its training data.

# Turns the raw sums into the figures a user reads.
finish_forest <- function(d, s, r) {
  k <- kind_of(d)
  imp <- k$by_variable(d, r$imp_sum / r$ntree)
  perm <- if (!is.null(r$perm_inc))
    k$by_variable(d, r$perm_inc / rep(r$perm_used, each = d$n_vars))
  if (!is.null(perm)) perm[is.nan(perm)] <- NA_real_
  brier <- if (!is.null(r$brier_inc))
    k$by_variable(d, r$brier_inc / rep(r$perm_used, each = d$n_vars))
  if (!is.null(brier)) brier[is.nan(brier)] <- NA_real_
  classes <- class_count(d) > 0L
  oob <- if (classes) gather_class_oob(d, r$class_oob)
         else k$gather(d, lapply(seq_len(d$n_sets), function(i)
           set_oob_figures(k$set_oob(d, r, i))))
  per_tree <- tree_importance(d, r$tree_gain, r$perm_trees, r$brier_trees)
  e <- response_exponent_of(d)
  if (e) {
    back <- unscale_figures(
      list(`the purity importance` = imp, `the permutation importance` = perm,
           `the out-of-bag MSE` = oob$mse, `the out-of-bag predictions` = oob$predicted,
           `the per-tree purity importance` = per_tree$purity,
           `the per-tree permutation importance` = per_tree$permutation),
      e, list(`the purity importance` = 2, `the permutation importance` = 2,
              `the out-of-bag MSE` = 2, `the out-of-bag predictions` = 1,
              `the per-tree purity importance` = 2,
              `the per-tree permutation importance` = 2))
    imp <- back[[1L]]; perm <- back[[2L]]; oob$mse <- back[[3L]]; oob$predicted <- back[[4L]]
    if (!is.null(per_tree$purity)) per_tree$purity[] <- back[[5L]]
    if (!is.null(per_tree$permutation)) per_tree$permutation[] <- back[[6L]]
  }
  warn_no_oob(d, if (classes) oob$error else oob$mse, r$perm_used)
  fit <- structure(list(
    call = NULL, method = d$method, kind = d$kind,
    ntree = r$ntree, mtry = s$mtry, nodesize = s$nodesize,
    maxnodes = s$maxnodes, node_capacity = s$node_capacity, missing_side = s$missing_side,
    replace = s$replace, sampsize = s$sampsize, sampsize_class = s$strata,
    sets = d$sets, vars = d$vars, set_size = d$set_size, response = d$response,
    set_weight = d$set_weight, var_weight = d$var_weight,
    groups = if (!is.null(d$layout)) d$layout$groups,
    importance = imp, importance_oob = perm, importance_oob_brier = brier,
    predicted = oob$predicted, oob_times = oob$oob_times, mse = oob$mse, rsq = oob$rsq,
    prob = oob$prob, error = oob$error, confusion = oob$confusion, brier = oob$brier,
    classes = d$class_levels,
    tree_size = r$tree_size,
    forest = if (!isFALSE(s$keep.forest)) pack_trees(r$trees, d$n_sets), inbag = r$inbag,
    importance_trees = per_tree, rng = s$rng, streams = r$streams,
    threads = s$threads, cores = s$cores,
    # the per-tree gains in the unit the trees were grown in, where that is
    # not the response's (combine() grows the merged figures from them)
    sums = list(imp = r$imp_sum, oob_sum = r$oob_sum, oob_n = r$oob_n,
                class_oob = r$class_oob, class_oob_terms = r$class_oob_terms,
                perm_inc = r$perm_inc, perm_used = r$perm_used,
                perm_trees = r$perm_trees, brier_inc = r$brier_inc,
                brier_trees = r$brier_trees, tree_gain = if (e) r$tree_gain,
                oob_terms = r$oob_terms),
    training = training_record(d)),
    class = c(k$class, "talvo_forest"))
  # importance() then says why the permutation importance is missing
  if (isTRUE(r$perm_interrupted)) fit$sums$perm_interrupted <- TRUE
  fit
}

# Out-of-bag predictions, mean squared error and percentage of variance
# explained of one data set, from its responses and out-of-bag sums.
set_oob_figures <- function(o) {
  pred <- o$sum / o$n
  pred[o$n == 0] <- NA_real_
  names(pred) <- o$names
  ok <- o$n > 0
  mse <- if (any(ok)) mean((o$y[ok] - pred[ok])^2) else NA_real_
  rsq <- 100 * (1 - mse / mean((o$y - mean(o$y))^2))
  list(predicted = pred, n = o$n, mse = mse, rsq = rsq)
}

# One warning naming the out-of-bag figures that could not be computed
# because no case was out of bag (they are left NA).
warn_no_oob <- function(d, mse, perm_used) {
  lost <- character(0)
  where <- function(bad) if (d$kind == "single") "" else
    paste0(" of ", if (sum(bad) == 1L) "data set " else "data sets ",
           quote_names(d$sets[bad]))
  if (any(is.na(mse)))
    lost <- c(lost, paste0("the out-of-bag error", where(is.na(mse))))
  if (!is.null(perm_used) && any(perm_used == 0L))
    lost <- c(lost, paste0("the permutation importance", where(perm_used == 0L)))
  if (length(lost))
    warning("no case was out of bag in any tree, so ", paste(lost, collapse = " and "),
            " could not be computed and ", if (length(lost) > 1L) "are" else "is",
            " NA; draw fewer cases per tree ('sampsize', 'replace') or grow more trees.",
            call. = FALSE)
}

# Each tree's importance tables, variables by data sets by trees (one data
# set for a single-data-set forest): the purity gains, except where the
# trees' tables were not kept apart (the sequential stream), and the
# permutation increases when computed (NA where a tree had no out-of-bag
# case in a data set). NULL when there is neither.
tree_importance <- function(d, gain, perm = NULL, brier = NULL) {
  as_trees <- function(v) if (!is.null(v))
    array(v, c(d$n_vars, d$n_sets, length(v) / (d$n_vars * d$n_sets)),
          dimnames = list(d$vars, if (d$kind != "single") d$sets, NULL))
  out <- Filter(Negate(is.null), list(purity = as_trees(gain), permutation = as_trees(perm),
                                      permutation_brier = as_trees(brier)))
  if (length(out)) out
}

# What a forest keeps of its training data: everything prediction, combine()
# and the figures need (sizes, names, factor levels, the grouped layout, the
# responses), and a checksum of the predictors instead of the predictors.
training_record <- function(d) {
  if (is.null(d$checksum)) d$checksum <- data_checksum(d$x)
  # the case names are those of the out-of-bag predictions, kept there once
  # (training_with_names() gives them back)
  d[setdiff(names(d), c("x", "xj", "case_names"))]
}

# The training record of a forest with its case names, as finish_forest()
# reads it: from the names of the out-of-bag predictions (without the rows
# that na.exclude padded in), or as forests grown before kept them.
training_with_names <- function(fit) {
  tr <- fit$training
  if (!is.null(tr$case_names)) return(tr)
  kept <- function(pred, drop) {
    nm <- names(pred)
    if (inherits(drop, "exclude") && length(drop) && !is.null(nm)) nm[-drop] else nm
  }
  tr$case_names <- if (fit$kind == "single") kept(fit$predicted, fit$na.action)
    else lapply(seq_along(fit$sets), function(i)
      kept(fit$predicted[[i]], fit$na.action[[fit$sets[i]]]))
  tr
}

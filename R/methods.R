# The call as the fit shows it. A formula given as an object (through
# do.call(), say) is in the call itself: it is given the environment the fit
# keeps ('formula'), not the caller's whole frame.
forest_call <- function(call, name, formula = NULL) {
  call[[1L]] <- as.name(name)
  if (!is.null(names(call)) && names(call)[2L] == "x") names(call)[2L] <- ""
  if (!is.null(formula))
    for (i in seq_along(call)[-1L])
      if (inherits(call[[i]], "formula")) environment(call[[i]]) <- environment(formula)
  call
}

method_label <- c(joint = "joint forest", weighted = "weighted joint forest",
                  grouped = "grouped joint forest", single = "single-data-set forest")

# The method as print() and plot() name it; a single-data-set forest grown
# with selection weights says so.
forest_label <- function(x) {
  label <- method_label[[x$method]]
  if (x$method == "single" && isTRUE(x$training$weighted))
    label <- paste(label, "(weighted candidate draws)")
  label
}

# The response as the call named it: a name or a short expression, else "y".
response_label <- function(expr) {
  label <- deparse(expr, width.cutoff = 500L)
  if (length(label) == 1L && nchar(label) <= 40L) label else "y"
}

# Names the response of a fit (and of its training record, which combine()
# grows the merged forest from).
name_response <- function(fit, name) {
  fit$response <- name
  if (!is.null(fit$training)) fit$training$response <- name
  fit
}

# Variables ranked by their importance summed over the data sets, each data
# set's column first divided by its total so that responses on different
# scales weigh alike.
rank_variables <- function(imp) {
  m <- as.matrix(imp)
  tot <- colSums(m)
  tot[tot == 0] <- 1
  order(rowSums(sweep(m, 2L, tot, "/")), decreasing = TRUE)
}

#' Print and summarise a forest
#'
#' \code{print} shows the method, the settings, the data sets with their
#' sizes and the out-of-bag error; \code{summary} adds the top variables with
#' their importance in every data set and, for a joint forest with
#' \code{pooling = TRUE}, whether pooling the data sets helped each of them
#' (\code{\link{pooling_benefit}}). Across several data sets the
#' variables are ranked by the sum of their shares: each data set's purity
#' importance divided by that data set's total, so that data sets whose
#' responses have other units or variances count alike.
#'
#' @param x,object A \code{joint_forest} or \code{single_forest}.
#' @param top Number of variables to list (\code{Inf} for all).
#' @param pooling Also compare every data set's out-of-bag error with that of
#'   a forest grown on it alone (a joint forest only; this grows one forest
#'   per data set).
#' @param data The training data, for \code{pooling}; may be left out when
#'   the forest was grown with \code{keep.data = TRUE}.
#' @param seed Seed of the separate forests of \code{pooling}.
#' @param digits Significant digits.
#' @param ... Not used.
#' @return \code{print} returns \code{x} invisibly; \code{summary} an object
#'   of class \code{summary.talvo_forest} with the pieces it prints.
#' @examples
#' fit <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = airquality,
#'                     by = "Month", na.action = na.omit, ntree = 30, seed = 1)
#' print(fit)
#' summary(fit)
#' @name print.talvo_forest
#' @export
print.talvo_forest <- function(x, digits = 4L, ...) {
  refuse_dots(list(...), "print")
  cat("Talvo", forest_label(x), "\n")
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat(sprintf("Trees: %d, candidates per split: %d of %d variables, terminal node size: %d\n",
              x$ntree, x$mtry, length(x$vars), x$nodesize))
  units <- if (is.null(x$clusters)) x$set_size else vapply(x$clusters, nlevels, 1L)
  what <- if (is.null(x$clusters)) "cases" else "clusters"
  full <- identical(as.numeric(unname(x$sampsize)), as.numeric(units))
  drawn <- if (full) if (x$replace) paste("as many draws as", what)
                     else if (is.null(x$clusters)) "every case" else "every cluster"
           else paste(what, "per tree:", paste(sprintf("%d of %d", x$sampsize, units),
                                              collapse = ", "))
  if (!is.null(x$clusters)) drawn <- paste0(drawn, ", whole clusters")
  if (!is.null(x$sampsize_class))
    drawn <- paste0(drawn, ", by class: ", paste(apply(x$sampsize_class, 2L, function(v)
      paste(paste0(names(v), " ", v), collapse = ", ")), collapse = "; "))
  cat(sprintf("Sampling: %s, %s\n",
              if (x$replace) "with replacement" else "without replacement", drawn))
  if (x$kind == "single") {
    cat(sprintf("Cases: %d\n", x$set_size))
  } else {
    cat(sprintf("Data sets (%d), cases: %s\n", length(x$sets),
                paste0(x$sets, " (", x$set_size, ")", collapse = ", ")))
  }
  cat("Out-of-bag error:\n")
  e <- oob_error(x)
  if (is_class_forest(x)) {
    cat(sprintf("Classes (%d): %s\n", length(x$classes), paste(x$classes, collapse = ", ")))
    print(data.frame(`Error rate` = signif(e$error_rate, digits),
                     `Brier score` = signif(e$brier, digits),
                     row.names = rownames(e), check.names = FALSE))
    conf <- if (x$kind == "single") list(x$confusion) else x$confusion
    names(conf) <- rownames(e)
    for (s in names(conf)) {
      cat("Confusion matrix", if (x$kind != "single") paste0("of ", set_label(s)),
          "(rows observed, columns predicted out of bag):\n")
      print(signif(conf[[s]], digits))
    }
    return(invisible(x))
  }
  e <- data.frame(MSE = signif(e$mse, digits),
                  `% Var explained` = round(e$pct_var_explained, 2),
                  row.names = rownames(e), check.names = FALSE)
  print(e)
  invisible(x)
}

#' @rdname print.talvo_forest
#' @export
summary.talvo_forest <- function(object, top = 10L, pooling = FALSE, data = NULL,
                                 seed = NULL, ...) {
  refuse_dots(list(...), "summary")
  pooling <- check_flag(pooling, "pooling")
  imp <- as.matrix(object$importance)
  if (object$kind == "single") colnames(imp) <- "purity"
  ord <- rank_variables(imp)
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 0 ||
      is.finite(top) && top != round(top))
    talvo_stop("'top' must be the number of variables to list, a whole number of ",
               "at least 0 (or Inf for all), not ",
               if (is.numeric(top) && length(top) == 1L) format(top)
               else paste0("a ", class(top)[1], " of length ", length(top)), ".")
  top <- min(top, nrow(imp))
  perm <- object$importance_oob
  structure(list(forest = object, top = imp[ord[seq_len(top)], , drop = FALSE],
                 permutation = if (!is.null(perm))
                   as.matrix(perm)[ord[seq_len(top)], , drop = FALSE],
                 n_vars = nrow(imp),
                 pooling = if (pooling) pooling_benefit(object, data, seed = seed)),
            class = "summary.talvo_forest")
}

#' @rdname print.talvo_forest
#' @export
print.summary.talvo_forest <- function(x, digits = 4L, ...) {
  refuse_dots(list(...), "print")
  print(x$forest, digits = digits)
  classes <- is_class_forest(x$forest)
  cat(sprintf("\nTop %d of %d variables by purity importance (decrease of %s per tree)%s:\n",
              nrow(x$top), x$n_vars,
              if (classes) "the Gini impurity times the cases" else "RSS",
              if (ncol(x$top) > 1L) paste0(",\nranked by the sum over the data sets of each ",
                                           "variable's share of its data set's total")
              else ""))
  print(signif(x$top, digits))
  if (!is.null(x$permutation)) {
    cat("\nOut-of-bag permutation importance (", if (classes) "decrease of accuracy"
        else "increase of MSE", "):\n", sep = "")
    p <- x$permutation
    if (ncol(p) == 1L) colnames(p) <- "permutation"
    print(signif(p, digits))
  }
  if (!is.null(x$pooling)) {
    cat("\n")
    print(x$pooling, digits = digits)
  }
  invisible(x)
}

#' Combine forests
#'
#' Merges forests grown on the same data with the same settings into one
#' forest whose trees are those of all of them, in order. The importance
#' tables are weighted by the numbers of trees (that is, the sums of the
#' gains are added and divided by the total number of trees), and the
#' out-of-bag figures are recomputed from the pooled out-of-bag sums. The
#' permutation importance is kept, weighted by trees, when every forest has
#' it; when only some have it, it is dropped with a warning.
#'
#' Forests grown in parts, each with the same seed and its own range of
#' trees (\code{first.tree}), are joined in the order of their trees,
#' whatever the order given, and the importance tables are summed again
#' tree after tree: the result has the trees, in-bag counts, per-tree
#' tables and importance of one fit with all the trees, bit for bit. So has
#' its out-of-bag error: a part that does not start at the first tree keeps
#' its trees' out-of-bag predictions (in \code{sums$oob_terms}, one number
#' per tree and out-of-bag case; for a class forest, the leaf each
#' out-of-bag case reached), and \code{c()} adds them tree after tree to the
#' sums of the parts before it, as one fit does; without them (forests of
#' earlier versions) the parts' sums are added, equal to one fit's up to
#' rounding. Forests that hold the same trees
#' (\code{c(a, a)}, or parts of one seed whose ranges overlap) are refused: their trees
#' would count twice. Forests of different seeds are independent and joined
#' in the order given.
#'
#' Forests that differ in their data, variables, data sets, method or
#' settings (\code{mtry}, \code{nodesize}, \code{maxnodes}, \code{replace},
#' \code{sampsize}, \code{set.weight}, \code{var.weight}, \code{groups})
#' are not combined: the error names the difference.
#'
#' \pkg{randomForest} has a \code{combine()} function as well, and whichever
#' package was attached last masks the other's. Talvo's \code{combine()}
#' hands \pkg{randomForest} forests on to \pkg{randomForest}'s, so attaching
#' Talvo last breaks nothing. When \pkg{randomForest} was attached after
#' Talvo, combine Talvo forests with \code{c()}, which works whatever the
#' order of attaching, or call \code{Talvo::combine()}.
#'
#' @param ... Forests of the same class, grown on the same data sets and
#'   variables with the same settings (or one list of them).
#'   \pkg{randomForest} forests are handed on to \pkg{randomForest}'s
#'   \code{combine()}.
#' @param recursive Not used; part of the signature of \code{c()}.
#' @return A forest of the same class.
#' @examples
#' aq <- airquality
#' a <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                   na.action = na.omit, ntree = 20, seed = 1)
#' b <- joint_forest(Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
#'                   na.action = na.omit, ntree = 30, seed = 2)
#' ab <- combine(a, b)
#' ab$ntree
#' identical(c(a, b)$importance, ab$importance)
#' @export
combine <- function(...) {
  fs <- list(...)
  owners <- unique(unlist(lapply(fs, peer_owner)))
  if (length(owners) == 1L && !any(vapply(fs, inherits, TRUE, what = "talvo_forest")))
    return(peer_function(owners, "combine", "argument 1 of 'combine'")(...))
  if (length(fs) == 1L && is.list(fs[[1]]) && !inherits(fs[[1]], "talvo_forest"))
    fs <- fs[[1]]
  if (!length(fs)) talvo_stop("'combine' needs at least one forest.")
  for (i in seq_along(fs)) {
    if (!inherits(fs[[i]], "talvo_forest"))
      talvo_stop("argument ", i, " of 'combine' is not a Talvo forest.")
    label <- paste0("argument ", i, " of 'combine'")
    check_forest_fields(fs[[i]], label)
    if (!is.null(fs[[i]]$forest)) check_stored_trees(fs[[i]], label)
  }
  a <- fs[[1]]
  for (i in seq_along(fs)[-1L]) check_combinable(a, fs[[i]], i)
  fs <- in_stream_order(fs)
  perm <- vapply(fs, function(f) !is.null(f$sums$perm_inc), TRUE)
  if (any(perm) && !all(perm))
    warning("only forest(s) ", paste(which(perm), collapse = ", "), " of ", length(fs),
            " have the permutation importance; the combined forest has none.",
            call. = FALSE)
  shares <- lapply(fs, function(f) list(
    ntree = f$ntree, tree_size = f$tree_size, imp_sum = f$sums$imp,
    oob_sum = f$sums$oob_sum, oob_n = f$sums$oob_n, class_oob = f$sums$class_oob,
    class_oob_terms = f$sums$class_oob_terms,
    trees = grown_trees(f$forest, f$training), inbag = f$inbag, perm_inc = f$sums$perm_inc,
    perm_used = f$sums$perm_used, perm_trees = f$sums$perm_trees,
    brier_inc = f$sums$brier_inc, brier_trees = f$sums$brier_trees,
    tree_gain = if (!is.null(f$sums$tree_gain)) f$sums$tree_gain
                else if (!is.null(f$importance_trees$purity))
                  matrix(f$importance_trees$purity, ncol = f$ntree),
    oob_terms = f$sums$oob_terms))
  kept <- vapply(fs, function(f) !is.null(f$forest), TRUE)
  inb <- vapply(fs, function(f) !is.null(f$inbag), TRUE)
  r <- sums_in_tree_order(merge_shares(shares, kind_of(a)), length(a$vars), length(a$sets))
  r <- oob_sums_in_tree_order(r, shares)
  r <- class_oob_in_tree_order(r, shares, length(a$sets))
  r$streams <- joined_stream_runs(fs)
  if (!all(kept)) r$trees <- NULL
  if (!all(inb)) r$inbag <- NULL
  s <- list(mtry = a$mtry, nodesize = a$nodesize, maxnodes = a$maxnodes,
            node_capacity = a$node_capacity, replace = a$replace,
            missing_side = a$missing_side,
            sampsize = a$sampsize, strata = a$sampsize_class,
            threads = a$threads, cores = a$cores,
            rng = if (length(unique(lapply(fs, `[[`, "rng"))) == 1L) a$rng else "mixed")
  out <- finish_forest(training_with_names(a), s, r)
  out$call <- match.call()
  for (f in c("formula", "terms", "by", "na.action", "data", "clusters")) out[[f]] <- a[[f]]
  pad_excluded(out)
}

# The forests in the order of their trees' streams when they are all parts
# of one forest (trees of one seed), so that parts joined in any order give
# the forest of one fit; else as given. Forests that hold a tree of the same
# stream twice are refused: their trees would count twice.
in_stream_order <- function(fs) {
  runs <- lapply(fs, `[[`, "streams")
  if (any(vapply(runs, is.null, TRUE))) return(fs)
  all_runs <- do.call(rbind, Map(function(r, i) cbind(r, forest = i), runs, seq_along(runs)))
  all_runs <- all_runs[!is.na(all_runs$origin), , drop = FALSE]
  for (o in unique(all_runs$origin)) {
    r <- all_runs[all_runs$origin == o, , drop = FALSE]
    r <- r[order(r$first), , drop = FALSE]
    clash <- which(r$first[-1L] <= r$last[-nrow(r)])
    if (length(clash)) {
      k <- clash[1L]
      talvo_stop("forests ", paste(sort(r$forest[k + 0:1]), collapse = " and "),
                 " hold the same trees (trees ", max(r$first[k + 0:1]), " to ",
                 min(r$last[k + 0:1]), " of ", o, "), which would count twice; ",
                 "grow the parts of a forest with one seed and 'first.tree' ranges that ",
                 "do not overlap.")
    }
  }
  origins <- unique(vapply(runs, function(r) paste(r$origin, collapse = "\r"), ""))
  if (length(origins) != 1L || anyNA(all_runs$origin) || nrow(all_runs) != length(fs)) return(fs)
  fs[order(vapply(runs, function(r) r$first[1L], 1L))]
}

# The stream runs of forests joined in this order, runs that continue one
# another merged.
joined_stream_runs <- function(fs) {
  runs <- lapply(fs, `[[`, "streams")
  if (any(vapply(runs, is.null, TRUE))) return(NULL)
  runs <- do.call(rbind, runs)
  keep <- rep(TRUE, nrow(runs))
  for (i in seq_len(nrow(runs))[-1L]) {
    j <- max(which(keep[seq_len(i - 1L)]))
    if (identical(runs$origin[i], runs$origin[j]) && !is.na(runs$origin[i]) &&
        runs$first[i] == runs$last[j] + 1L) {
      runs$last[j] <- runs$last[i]
      keep[i] <- FALSE
    }
  }
  out <- runs[keep, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The sums over the trees formed again from every tree's own tables, tree
# after tree from zero as one fit forms them, where the forests kept them:
# forests grown in parts then have the importance of one fit with all their
# trees, bit for bit. (The out-of-bag sums: oob_sums_in_tree_order().)
sums_in_tree_order <- function(r, n_vars, n_sets) {
  if (!is.null(r$tree_gain)) {
    imp <- double(nrow(r$tree_gain))
    for (t in seq_len(ncol(r$tree_gain))) imp <- imp + r$tree_gain[, t]
    r$imp_sum <- imp
  }
  if (!is.null(r$perm_inc) && !is.null(r$perm_trees)) {
    own <- matrix(r$perm_trees, n_vars * n_sets)
    first_var <- seq(1L, by = n_vars, length.out = n_sets)
    used <- integer(n_sets)
    for (t in seq_len(ncol(own))) used <- used + !is.na(own[first_var, t])
    r$perm_inc <- tree_order_sum(own)
    r$perm_used <- used
  }
  # a class forest's growth of the Brier score, summed as the accuracy's
  if (!is.null(r$brier_inc) && !is.null(r$brier_trees))
    r$brier_inc <- tree_order_sum(matrix(r$brier_trees, n_vars * n_sets))
  r
}

# Per-tree tables (a column per tree, NA where a tree had no out-of-bag
# case) summed tree after tree from zero.
tree_order_sum <- function(own) {
  inc <- double(nrow(own))
  for (t in seq_len(ncol(own))) {
    v <- own[, t]
    v[is.na(v)] <- 0
    inc <- inc + v
  }
  inc
}

# The out-of-bag sums of joined forests formed as one fit forms them: from
# the first forest's sums on, the trees of every later forest added one by
# one, where that forest kept them (a part grown with first.tree > 1 does);
# else its sums are added whole, equal to one fit's only to rounding. The
# joined forest keeps the trees' terms when every forest had them.
oob_sums_in_tree_order <- function(r, shares) {
  shares <- Filter(function(x) x$ntree > 0L, shares)
  terms <- lapply(shares, `[[`, "oob_terms")
  if (length(shares) < 2L || is.null(shares[[1L]]$oob_sum) ||
      !any(vapply(terms[-1L], Negate(is.null), TRUE)))
    return(r)
  sum <- shares[[1L]]$oob_sum
  for (i in seq_along(shares)[-1L])
    sum <- if (!is.null(terms[[i]])) add_oob_terms(sum, terms[[i]]) else sum + shares[[i]]$oob_sum
  r$oob_sum <- sum
  r$oob_terms <- if (all(vapply(terms, Negate(is.null), TRUE))) unlist(terms, recursive = FALSE)
  r
}

# The same for the out-of-bag shares of class forests: a part grown with
# first.tree > 1 keeps the leaves its trees' out-of-bag cases reached
# (sums$class_oob_terms), and its trees' shares are added to the sums of the
# parts before it tree after tree (add_class_oob_terms()).
class_oob_in_tree_order <- function(r, shares, n_sets) {
  shares <- Filter(function(x) x$ntree > 0L, shares)
  terms <- lapply(shares, `[[`, "class_oob_terms")
  if (length(shares) < 2L || is.null(shares[[1L]]$class_oob) ||
      !any(vapply(terms[-1L], Negate(is.null), TRUE)))
    return(r)
  sums <- shares[[1L]]$class_oob
  for (i in seq_along(shares)[-1L])
    sums <- if (!is.null(terms[[i]]))
      add_class_oob_terms(sums, terms[[i]], shares[[i]]$trees, n_sets)
    else add_class_sums(list(sums, shares[[i]]$class_oob))
  r$class_oob <- sums
  r$class_oob_terms <- if (all(vapply(terms, Negate(is.null), TRUE)))
    unlist(terms, recursive = FALSE)
  r
}

# What two forests must share to be combined; the error names the first
# difference.
check_combinable <- function(a, b, i) {
  differ <- function(what) talvo_stop("forest ", i, " differs from forest 1 in ", what,
                                      "; only forests grown alike can be combined.")
  if (!identical(class(a), class(b)) || a$method != b$method)
    talvo_stop("forest ", i, " is a ", method_label[[b$method]], ", forest 1 a ",
               method_label[[a$method]], ".")
  if (!identical(a$vars, b$vars)) differ("its variables")
  if (!identical(a$sets, b$sets)) differ("its data sets")
  # class codes agree with the data's checksum; their names must agree too
  if (!identical(a$classes, b$classes)) differ("its classes")
  if (!identical(a$training$checksum, b$training$checksum) ||
      !identical(a$training$y, b$training$y))
    talvo_stop("forest ", i, " was grown on other data than forest 1.")
  settings <- c(mtry = "mtry", nodesize = "nodesize", maxnodes = "maxnodes",
                replace = "replace", sampsize = "sampsize", sampsize_class = "sampsize",
                set_weight = "set.weight",
                var_weight = "var.weight", groups = "groups")
  for (f in names(settings))
    if (!identical(a[[f]], b[[f]])) differ(paste0("'", settings[[f]], "'"))
  if (!identical(a$clusters, b$clusters)) differ("'clusters'")
  # fits on data without missing values record none; fits grown before the
  # choice existed went the score's way
  side_a <- fit_missing_side(a)
  side_b <- fit_missing_side(b)
  if (!is.null(side_a) && !is.null(side_b) && !identical(side_a, side_b))
    differ("'missing.side'")
  invisible(TRUE)
}

#' @rdname combine
#' @export
c.talvo_forest <- function(..., recursive = FALSE) {
  out <- combine(...)
  out$call <- match.call()
  out
}

# Class outcomes: a factor response (character and logical ones are taken as
# factors) grows a classification forest. The trees split by the Gini
# decrease within each data set; a joint forest works on the union of the
# data sets' levels. Responses go to the native code as 0-based class codes,
# and after growth every tree's leaves get the class counts of the cases it
# was grown on (trees$class_count). A forest's probability for a case is the
# mean over trees of its leaves' class shares; its class is the majority
# vote of the trees, each voting for its leaf's most frequent class (the
# first level among equal counts). Tied votes go to the class with the
# larger probability, and then to the first level: the rule reads only sums
# formed in tree order, so it does not depend on threads, workers or chunks.

# ---- responses ---------------------------------------------------------------

is_class_response <- function(y) is.factor(y) || is.character(y) || is.logical(y)

# A class response as a factor; a character or logical one with a message.
class_factor <- function(y, what) {
  if (is.factor(y)) return(y)
  message(what, " is ", if (is.character(y)) "character" else "logical",
          ": taken as a factor, a class outcome.")
  factor(y)
}

# The number of classes of prepared data: 0 for a numeric response.
class_count <- function(d) length(d$class_levels)

is_class_forest <- function(object) length(object$training$class_levels) > 0L

# Checks one data set's class response (already a factor): no missing
# value, one class per case. 'what' opens the messages.
check_class_values <- function(y, n, what) {
  if (length(y) != n)
    talvo_stop(what, " has ", length(y), " responses for ", n, " cases.")
  bad <- sum(is.na(y))
  if (bad) talvo_stop(what, " has ", bad, " missing value(s).")
  invisible(y)
}

# The class levels of several data sets' factors: the union of their levels,
# in the order of their first appearance, and every level held by some
# case. 'where' names the argument in messages.
class_levels_of <- function(ys, where) {
  lev <- unique(unlist(lapply(ys, levels), use.names = FALSE))
  seen <- unique(unlist(lapply(ys, function(y) as.character(unique(y))), use.names = FALSE))
  empty <- setdiff(lev, seen)
  if (length(empty))
    talvo_stop(where, " has level(s) ", quote_names(empty), " with no case",
               if (length(ys) > 1L) " in any data set", "; drop them (droplevels()).")
  if (length(lev) < 2L)
    talvo_stop(where, " has one class (", quote_names(lev), "): a classification ",
               "forest needs at least two.")
  if (length(lev) > 1024L)
    talvo_stop(where, " has ", length(lev), " classes; at most 1024 are supported.")
  lev
}

# 0-based class codes of a factor in the levels 'lev', as doubles.
class_codes <- function(y, lev) as.double(match(as.character(y), lev) - 1L)

# ---- settings ----------------------------------------------------------------

# The peers' defaults for class outcomes: mtry floor(sqrt(p)), nodesize 1.
default_mtry <- function(d) {
  if (class_count(d)) max(floor(sqrt(d$n_vars)), 1) else max(floor(d$n_vars / 3), 1)
}
default_nodesize <- function(d) if (class_count(d)) 1L else 5L

# Whether the growers compute the permutation importance as they grow (that
# of regression forests); a class forest's needs the leaves' class counts,
# which are counted after growth.
growth_permutes <- function(d, s) isTRUE(s$importance) && !class_count(d)

# ---- stratified draws --------------------------------------------------------

# Cases drawn per class and tree when 'sampsize' gives them per class (a
# class forest's balanced draw): a vector named by the classes (for a joint
# forest the same in every data set), for a single-data-set forest also one
# count per class in level order, or for a joint forest a list naming the
# data sets, each such a vector. Returns an integer matrix [classes, data
# sets], or NULL when 'sampsize' is not given per class.
class_strata_sizes <- function(d, sampsize, replace) {
  lev <- d$class_levels
  if (!length(lev) || is.null(sampsize)) return(NULL)
  per_set <- d$kind == "joint" && is.list(sampsize)
  # named, but not by the data sets; or one count per class in level order
  by_class <- function(v) !is.list(v) && is.numeric(v) &&
    (!is.null(names(v)) && !all(names(v) %in% d$sets) ||
       is.null(names(v)) && d$kind == "single" && length(v) == length(lev) && length(v) > 1L)
  if (!per_set && !by_class(sampsize)) return(NULL)
  if (per_set) {
    if (is.null(names(sampsize)) || !setequal(names(sampsize), d$sets))
      talvo_stop("'sampsize': a list of per-class sizes must name every data set (",
                 quote_names(d$sets), ").")
    sampsize <- sampsize[d$sets]
  } else {
    sampsize <- rep(list(sampsize), d$n_sets)
  }
  out <- matrix(0L, length(lev), d$n_sets, dimnames = list(lev, d$sets))
  for (s in seq_len(d$n_sets)) {
    v <- sampsize[[s]]
    where <- if (d$kind == "single") "'sampsize'" else paste0("'sampsize' for ", set_label(d$sets[s]))
    if (!by_class(v) && !(is.numeric(v) && !is.null(names(v))))
      talvo_stop(where, " must give whole numbers of cases per class, named by the classes.")
    if (!is.null(names(v))) {
      unknown <- setdiff(names(v), lev)
      if (length(unknown)) talvo_stop(where, " names unknown class(es) ", quote_names(unknown), ".")
      # a class left out would silently never be drawn
      left_out <- setdiff(lev, names(v))
      if (length(left_out))
        talvo_stop(where, " does not name class(es) ", quote_names(left_out),
                   "; give every class its count (0 to leave one out of the draw).")
      full <- stats::setNames(integer(length(lev)), lev)
      full[names(v)] <- v
      v <- full
    }
    if (anyNA(v) || any(v < 0) || any(v != round(v)))
      talvo_stop(where, " must give whole numbers of cases per class, at least 0.")
    have <- tabulate(class_codes_of(d, s) + 1L, length(lev))
    big <- if (replace) v > 0 & have == 0 else v > have
    if (any(big))
      talvo_stop(where, " draws ", paste0(v[big], " of class '", lev[big], "'", collapse = ", "),
                 ", which has only ", paste(have[big], collapse = ", "), " case(s)",
                 if (d$kind != "single") paste0(" in ", set_label(d$sets[s])),
                 if (!replace) " (without replacement a class gives at most its cases)", ".")
    if (sum(v) < 1) talvo_stop(where, " draws no case.")
    if (d$kind != "single" && sum(v) > d$set_size[s])
      talvo_stop(where, " draws ", sum(v), " cases of ", d$set_size[s], ": a joint forest ",
                 "draws at most a data set's cases.")
    out[, s] <- as.integer(v)
  }
  out
}

# The 0-based classes of data set s's cases.
class_codes_of <- function(d, s) {
  if (d$kind == "single") as.integer(d$y) else as.integer(d$y[s, seq_len(d$set_size[s])])
}

# The strata of a growth request: NULL, or per data set a block of the
# classes as strata (offsets, draws, members in case order) behind a header
# of the blocks' 0-based positions.
strata_argument <- function(d, s) {
  if (is.null(s$strata)) return(NULL)
  blocks <- lapply(seq_len(d$n_sets), function(i) {
    y <- class_codes_of(d, i)
    members <- lapply(seq_len(nrow(s$strata)) - 1L, function(k) which(y == k) - 1L)
    c(nrow(s$strata), 0L, cumsum(lengths(members)), s$strata[, i], unlist(members))
  })
  header <- d$n_sets + c(0L, cumsum(lengths(blocks)))[seq_len(d$n_sets)]
  as.integer(c(header, unlist(blocks)))
}

# ---- leaves, shares and votes ------------------------------------------------

# Shares and votes of the training cases out of bag in the trees of a chunk
# ('bag' their in-bag counts), added to 'start' (NULL: none yet); with
# keep_terms, also $terms: per tree, the cells (s + n_sets * c, 1-based) of
# its out-of-bag cases and the leaves they reached, from which c() adds the
# tree's shares to the sums of the trees before it as a fit does
# (add_class_oob_terms()).
class_oob_sums <- function(d, trees, bag, start, threads = 1L, keep_terms = FALSE) {
  req <- forest_request(d, trees, kind_of(d)$training_x(d), d$set_size, threads)
  sums <- class_shares(req, skip = bag, start = start, keep_leaves = keep_terms)
  leaf <- sums$leaf
  sums$leaf <- NULL
  if (keep_terms) {
    leaf <- matrix(leaf, ncol = ncol(trees$left))
    sums$terms <- lapply(seq_len(ncol(leaf)), function(t) {
      at <- which(leaf[, t] != 0L)
      list(at = at, leaf = leaf[at, t])
    })
  }
  sums
}

# The out-of-bag sums 'sums' with the trees of a part added tree after tree,
# as Iface_classShares adds them: 'terms' as class_oob_sums() keeps them,
# 'trees' the part's trees (their leaves' class counts).
add_class_oob_terms <- function(sums, terms, trees, n_sets) {
  cc <- trees$class_count
  k <- dim(cc)[1L]
  counts <- matrix(cc, k)
  m <- dim(cc)[2L]
  share <- sums$share
  votes <- sums$votes
  used <- sums$used
  for (t in seq_along(terms)) {
    at <- terms[[t]]$at
    set <- (at - 1L) %% n_sets
    cnt <- counts[, terms[[t]]$leaf + m * (set + n_sets * (t - 1L)), drop = FALSE]
    total <- colSums(cnt)
    counted <- total > 0
    vote <- rep(1L, length(at))
    for (j in seq_len(k)[-1L]) {
      more <- cnt[j, ] > cnt[cbind(vote, seq_along(at))]
      vote[more] <- j
    }
    for (j in seq_len(k)) {
      cell <- j + k * (at - 1L)
      share[cell] <- share[cell] + ifelse(counted, cnt[j, ] / total, 1 / k)
    }
    cell <- vote[counted] + k * (at[counted] - 1L)
    votes[cell] <- votes[cell] + 1L
    used[at] <- used[at] + 1L
  }
  list(share = share, votes = votes, used = used, vote = integer(0))
}

# The out-of-bag sums of several shares of trees added up (NULL for
# regression forests).
add_class_sums <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  Reduce(function(a, b) list(share = a$share + b$share, votes = a$votes + b$votes,
                             used = a$used + b$used, vote = integer(0)), parts)
}

# The per-data-set out-of-bag figures from the sums: the predicted class
# (NA where a case was never out of bag), the probabilities, the error rate,
# the confusion matrix and the Brier score.
class_oob_figures <- function(d, sums, i) {
  lev <- d$class_levels
  k <- length(lev)
  ns <- d$n_sets
  rows <- seq_len(d$set_size[i])
  cell <- i + ns * (rows - 1L)  # s + n_sets * c, 1-based
  share <- matrix(sums$share, k)[, cell, drop = FALSE]
  votes <- matrix(sums$votes, k)[, cell, drop = FALSE]
  n <- sums$used[cell]
  y <- if (d$kind == "single") d$y else d$y[i, rows]
  names_of <- if (d$kind == "single") d$case_names else d$case_names[[i]]
  prob <- t(share) / n
  prob[n == 0, ] <- NA_real_
  dimnames(prob) <- list(names_of, lev)
  cls <- vote_winner(t(votes), prob)
  cls[n == 0] <- NA_integer_
  predicted <- factor(lev[cls], levels = lev)
  names(predicted) <- names_of
  truth <- factor(lev[y + 1], levels = lev)
  c(list(predicted = predicted, prob = prob, n = n), class_figures(truth, predicted, prob))
}

# The out-of-bag figures of every data set as the forest object holds them:
# for a single-data-set forest the figures themselves, for a joint forest
# lists (predicted, prob, oob_times, confusion) and named vectors (error,
# brier) by data set.
gather_class_oob <- function(d, sums) {
  figs <- lapply(seq_len(d$n_sets), function(i) class_oob_figures(d, sums, i))
  names(figs) <- d$sets
  pick <- function(f) lapply(figs, `[[`, f)
  num <- function(f) vapply(figs, `[[`, 0, f)
  if (d$kind == "single") {
    f <- figs[[1L]]
    return(list(predicted = f$predicted, prob = f$prob, oob_times = f$n,
                error = f$error, confusion = f$confusion, brier = f$brier))
  }
  list(predicted = pick("predicted"), prob = pick("prob"), oob_times = pick("n"),
       error = num("error"), confusion = pick("confusion"), brier = num("brier"))
}

# Error rate, confusion matrix and Brier score of predictions of the cases
# 'truth' (NA predictions left out).
class_figures <- function(truth, predicted, prob) {
  ok <- !is.na(predicted)
  lev <- levels(truth)
  conf <- table(observed = truth[ok], predicted = predicted[ok])
  cm <- matrix(as.vector(conf), length(lev), dimnames = list(lev, lev))
  class_error <- 1 - diag(cm) / rowSums(cm)
  class_error[rowSums(cm) == 0] <- NA_real_
  onehot <- outer(as.integer(truth[ok]), seq_along(lev), `==`) + 0
  list(error = if (any(ok)) mean(predicted[ok] != truth[ok]) else NA_real_,
       confusion = cbind(cm, class.error = class_error),
       brier = if (any(ok)) mean(rowSums((prob[ok, , drop = FALSE] - onehot)^2)) else NA_real_)
}

# The class with the most votes in each row of 'votes', ties to the one with
# the larger probability and then to the first level.
vote_winner <- function(votes, prob) {
  if (!nrow(votes)) return(integer(0))
  # each row's most votes, a column at a time (apply() would call max() once
  # per case, the larger part of a fit of a few trees on many threads)
  most <- votes[, 1L]
  for (j in seq_len(ncol(votes))[-1L]) most <- pmax(most, votes[, j])
  top <- votes == most
  p <- prob
  p[is.na(p)] <- 0
  p[!top] <- -Inf
  max.col(p, ties.method = "first")
}

# ---- prediction --------------------------------------------------------------

# Class predictions of new cases in the native layout x (n_cases per data
# set as set_size), for each of the forest's data sets 'idx': per data set,
# the classes (type "class"), or the probability matrix (type "prob"); with
# predict.all, list(aggregate, individual) where individual holds every
# tree's vote (a character matrix of levels, cases by trees).
predict_classes <- function(object, x, set_size, idx, type, predict.all, threads) {
  d <- object$training
  tr <- object$forest
  check_class_counts(tr, d)
  req <- forest_request(d, tr, x, set_size, threads)
  # the sets the cases belong to: zero cases for the others
  size <- integer(d$n_sets)
  size[idx] <- set_size[idx]
  req$setSize <- as.integer(size)
  sums <- class_shares(req, per_tree = predict.all)
  lev <- d$class_levels
  k <- length(lev)
  nt <- tree_count(tr)
  out <- list()
  for (i in idx) {
    rows <- seq_len(size[i])
    cell <- i + d$n_sets * (rows - 1L)
    prob <- t(matrix(sums$share, k)[, cell, drop = FALSE]) / nt
    colnames(prob) <- lev
    agg <- if (type == "prob") prob
           else factor(lev[vote_winner(t(matrix(sums$votes, k)[, cell, drop = FALSE]), prob)],
                       levels = lev)
    if (predict.all) {
      vote <- array(sums$vote, c(d$n_sets, req$dims[1], nt))[i, rows, , drop = TRUE]
      ind <- matrix(lev[vote], length(rows), nt)
      out[[length(out) + 1L]] <- list(aggregate = agg, individual = ind)
    } else {
      out[[length(out) + 1L]] <- agg
    }
  }
  out
}

# The leaves' class counts of a class forest's stored trees: an integer
# array of one cell per class, node (and data set) and tree, none negative
# or missing; a damaged one is refused before any walk.
check_class_counts <- function(tr, d) {
  # packed counts are checked by the native reader of stored trees
  if (is_packed(tr)) return(invisible(TRUE))
  k <- length(d$class_levels)
  want <- if (d$kind == "single") c(k, tr$m, ncol(tr$left)) else c(k, tr$m, d$n_sets, ncol(tr$left))
  cc <- tr$class_count
  if (!is.integer(cc) || !identical(as.integer(dim(cc)), as.integer(want)) || anyNA(cc) ||
      any(cc < 0L))
    talvo_stop("'object': the stored trees' class counts (forest$class_count) are ",
               "damaged: they must be whole numbers of at least 0 in an array of ",
               paste(want, collapse = " x "), " (classes, nodes",
               if (d$kind != "single") ", data sets", ", trees).")
  invisible(TRUE)
}

# The type argument of predict(): "response" is the class for a class forest.
match_predict_type <- function(type, object) {
  if (!is.character(type) || length(type) != 1L ||
      !type %in% c("response", "class", "prob"))
    talvo_stop("'type' must be \"response\", \"class\" or \"prob\".")
  if (!is_class_forest(object) && type != "response")
    talvo_stop("'type' = \"", type, "\" is for classification forests; this forest ",
               "has a numeric response: use type = \"response\".")
  if (type == "response" && is_class_forest(object)) "class" else type
}

# Class predictions of the data sets 'res' (by predict_sets) put back in the
# order of the rows of one data frame, whose data sets are 'key'.
class_rows <- function(res, key, sets, names, predict.all) {
  one <- function(part) {
    first <- part(res[[sets[1L]]])
    out <- if (is.matrix(first)) matrix(first[1L], length(key), ncol(first),
                                        dimnames = list(names, colnames(first)))
           else if (is.factor(first)) factor(rep(NA_character_, length(key)),
                                             levels = levels(first))
    if (is.factor(first)) names(out) <- names
    if (is.matrix(first)) out[] <- NA
    for (s in sets) {
      at <- key == s
      if (is.matrix(first)) out[at, ] <- part(res[[s]]) else out[at] <- part(res[[s]])
    }
    out
  }
  if (!predict.all) return(one(identity))
  list(aggregate = one(function(r) r$aggregate), individual = one(function(r) r$individual))
}

# Missing or NA-padded rows of class predictions: a factor or a matrix of
# probabilities with NA where 'ok' is FALSE, named by 'names'.
pad_class_rows <- function(p, ok, names) {
  if (is.matrix(p)) {
    out <- matrix(NA_real_, length(ok), ncol(p), dimnames = list(names, colnames(p)))
    out[ok, ] <- p
  } else if (is.factor(p)) {
    out <- factor(rep(NA_character_, length(ok)), levels = levels(p))
    out[ok] <- p
    names(out) <- names
  } else {
    out <- matrix(NA_character_, length(ok), ncol(p))
    out[ok, ] <- p
  }
  out
}

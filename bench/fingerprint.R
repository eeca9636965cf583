# Fingerprints of the forests the drivers grow: an MD5 digest of every
# returned vector and of the random number state after the call, for a few
# seeds and configurations of each driver. An optimisation must leave every
# line unchanged.
#
#   Rscript bench/fingerprint.R            # build, compare with fingerprints.txt
#   Rscript bench/fingerprint.R --write    # build, (re)write fingerprints.txt
#   add --no-install to use the package already in bench/lib

root <- local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", args[grep("^--file=", args)][1])
  if (is.na(script)) script <- args[match("-f", args) + 1]  # R -d ... -f
  normalizePath(file.path(dirname(script), ".."))
})
source(file.path(root, "bench", "common.R"))
opts <- commandArgs(trailingOnly = TRUE)
lib <- use_bench_lib(root)
if (!"--no-install" %in% opts) install_talvo(root, lib)
load_talvo(lib)

digest_of <- function(out) {
  # The interface entry points later gained a threads element of their
  # options, an in-bag counts flag (single) and per-data-set sample sizes
  # (joint, argument 50); they are left out so that the recorded
  # fingerprints stay valid.
  if (length(out) == 50L) out <- out[-50L]
  if (length(out) == 49L) out[[45L]] <- out[[45L]][1:4]
  if (length(out) == 43L) out[[43L]] <- out[[43L]][1L]
  f <- tempfile()
  con <- file(f, "wb")
  for (v in out) {
    writeBin(if (is.integer(v)) as.vector(v) else as.double(v), con)
  }
  writeBin(as.integer(.Random.seed), con)
  close(con)
  on.exit(unlink(f))
  unname(tools::md5sum(f))
}

rounded <- function(d, digits) { d$x <- round(d$x, digits); d }

cases <- list()
add <- function(name, f) cases[[name]] <<- f

for (seed in 1:3) local({
  seed <- seed
  # Single-data-set forest: numeric predictors with ties, both importance
  # flags, every tree and in-bag flag kept.
  add(sprintf("single/numeric/seed%d", seed), function() {
    d <- rounded(friedman1(400, 7, seed), 2)
    set.seed(100 + seed)
    single_call(d$x, d$y, nTrees = 6L, nTry = 3L, keep = c(1L, 1L),
                impFlags = c(1L, 1L))
  })
  # Categorical predictors (4 and 32 categories), uneven weights, no
  # replacement, terminal size 1 and a node capacity that runs out.
  add(sprintf("single/categorical/seed%d", seed), function() {
    d <- friedman1(300, 6, seed)
    d$x[2, ] <- 1 + floor(d$x[2, ] * 4)
    d$x[5, ] <- 1 + floor(d$x[5, ] * 32)
    set.seed(200 + seed)
    single_call(d$x, d$y, nTrees = 5L, nTry = 4L, terminalSize = 1L,
                maxNodes = 151L, keep = c(1L, 1L), withReplacement = 0L,
                catCount = c(1L, 4L, 1L, 1L, 32L, 1L),
                varWeight = c(0.3, 0.2, 0.1, 0.15, 0.15, 0.1))
  })
  # A sample smaller than the data, trees written over one slice.
  add(sprintf("single/subsample/seed%d", seed), function() {
    d <- rounded(friedman1(500, 9, seed), 1)
    set.seed(300 + seed)
    single_call(d$x, d$y, nTrees = 4L, nTry = 9L, terminalSize = 3L,
                sampleSize = 350L, keep = c(0L, 1L))
  })
  add(sprintf("grow-single/seed%d", seed), function() {
    d <- rounded(friedman1(400, 7, seed), 2)
    set.seed(400 + seed)
    single_call(d$x, d$y, nTrees = 3L, nTry = 2L, keep = c(1L, 1L),
                impFlags = c(1L, 0L), entry = "Test_growSingle")
  })

  for (method in c("Kovin", "Talvo", "Begolm")) local({
    method <- method
    groupCols <- if (method == "Begolm") 3L else 0L
    p <- 6L
    gs <- rep(groupCols, p)
    gst <- (seq_len(p) - 1L) * groupCols + 1L
    vw <- c(0.25, 0.1, 0.2, 0.15, 0.2, 0.1)
    # Unequal data sets, with replacement, weighted score.
    add(sprintf("%s/replace/seed%d", method, seed), function() {
      d <- joint_data(200, p, 3L, seed, groupCols)
      d$x <- round(d$x, 2)
      set.seed(500 + seed)
      joint_call(method, d$x, d$y, p, 3L, setSize = c(150L, 200L, 120L),
                 nTrees = 5L, nTry = 2L, keep = c(1L, 1L),
                 impFlags = c(1L, 1L), setWeight = c(1, 0.5, 2),
                 varWeight = vw, groupSize = gs, groupStart = gst,
                 nGroupCols = p * groupCols)
    })
    # Without replacement, every variable a candidate, small capacity.
    add(sprintf("%s/noreplace/seed%d", method, seed), function() {
      d <- joint_data(120, p, 2L, seed, groupCols)
      set.seed(600 + seed)
      joint_call(method, d$x, d$y, p, 2L, setSize = c(120L, 90L),
                 nTrees = 4L, nTry = p, terminalSize = 1L, maxNodes = 121L,
                 keep = c(0L, 1L), withReplacement = 0L, varWeight = vw,
                 groupSize = gs, groupStart = gst, nGroupCols = p * groupCols)
    })
    # The interface driver with node values and bootstrap counts.
    add(sprintf("grow-%s/seed%d", method, seed), function() {
      d <- joint_data(150, p, 3L, seed, groupCols)
      d$x <- round(d$x, 1)
      set.seed(700 + seed)
      code <- match(method, c("Kovin", "Talvo", "Begolm")) - 1L
      joint_call(method, d$x, d$y, p, 3L, setSize = c(150L, 100L, 130L),
                 nTrees = 3L, nTry = 3L, keep = c(1L, 1L),
                 varWeight = vw, groupSize = gs, groupStart = gst,
                 nGroupCols = p * groupCols,
                 growOptions = c(code, 1L, 1L, 0L, 1L))
    })
  })
})

# The exported by-value growers and searches, through the test suite's
# native wrappers (rows layout, as native callers pass it).
hooks <- local({
  dir <- file.path(tempdir(), "fingerprint_hooks")
  dir.create(dir, showWarnings = FALSE)
  file.copy(file.path(root, "tests", "native", "test_hooks.c"), dir, overwrite = TRUE)
  so <- file.path(dir, paste0("talvo_test_hooks", .Platform$dynlib.ext))
  # The hooks include the package's public header, as native callers do.
  include <- system.file("include", package = "Talvo", mustWork = TRUE)
  system2(file.path(R.home("bin"), "R"),
          c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "test_hooks.c"))),
          stdout = TRUE, stderr = TRUE,
          env = paste0("PKG_CPPFLAGS=", shQuote(paste0("-I", include))))
  dyn.load(so)
  so
})
hook <- function(name, ...) .C(name, ..., PACKAGE = "talvo_test_hooks", NAOK = TRUE)

for (seed in 1:3) local({
  seed <- seed
  for (method in 0:2) local({
    method <- method
    p <- 6L; nSets <- 3L; m <- 150L
    groupCols <- if (method == 2L) 3L else 0L
    gs <- rep(max(groupCols, 1L), p)
    gst <- if (groupCols) (seq_len(p) - 1L) * groupCols + 1L else seq_len(p)
    vw <- c(0.25, 0.1, 0.2, 0.15, 0.2, 0.1)
    setSize <- c(150L, 100L, 130L)
    maxNodes <- 301L
    add(sprintf("tree-%d/seed%d", method, seed), function() {
      d <- joint_data(m, p, nSets, seed, groupCols)
      d$x <- round(d$x, 2)
      set.seed(800 + seed)
      hook("hooks_jointTree", int1(method), d$x, d$y, p, setSize, m,
           integer(maxNodes), integer(maxNodes), double(nSets * maxNodes),
           double(1), integer(nSets * maxNodes), maxNodes, 0L, 3L, 3L,
           integer(maxNodes), double(p * nSets), integer(p), nSets,
           c(1, 0.5, 2), vw, gs, gst, int1(p * groupCols))
    })
    add(sprintf("search-%d/seed%d", method, seed), function() {
      d <- joint_data(m, p, nSets, seed, groupCols)
      set.seed(900 + seed)
      status <- integer(nSets * maxNodes)
      status[1 + (0:(nSets - 1)) * maxNodes] <- c(-2L, -2L, -1L)
      sums <- vapply(1:nSets, function(s)
        sum(matrix(d$y, nSets)[s, seq_len(setSize[s])]), 0)
      hook("hooks_jointSearch", int1(method), d$x,
           as.integer(rep(seq_len(m), each = nSets)), d$y, p, m,
           integer(nSets), setSize - 1L, 0L, double(nSets), double(nSets),
           integer(nSets), 0L, 4L, sums, setSize, nSets, status, maxNodes, 0L,
           c(1, 2, 1), vw, gs, gst, int1(p * groupCols))
    })
  })
  add(sprintf("single-tree/seed%d", seed), function() {
    d <- rounded(friedman1(300, 6, seed), 2)
    # Codes 1 .. 5: a value rounded up to 1.00 would give code 6, outside
    # the grower's contract, and its category mean would be read unset.
    d$x[3, ] <- pmin(1 + floor(d$x[3, ] * 5), 5)
    set.seed(1000 + seed)
    hook("hooks_singleTree", as.double(d$x), d$y, 6L, 300L, integer(601),
         integer(601), double(601), double(601), integer(601), 601L, 0L, 4L,
         3L, integer(601), c(1L, 1L, 5L, 1L, 1L, 1L), double(6), integer(6),
         rep(1 / 6, 6))
  })
  add(sprintf("single-search/seed%d", seed), function() {
    d <- friedman1(200, 6, seed)
    set.seed(1100 + seed)
    hook("hooks_singleSearch", as.double(d$x), 1:200, d$y, 6L, 200L, 0L, 199L,
         0L, 0, 0, 0L, 0L, 3L, sum(d$y), 200L, rep(1L, 6),
         c(0.3, 0.1, 0.2, 0.1, 0.2, 0.1))
  })
})

# The interface's fits of the capabilities that reach the native growers
# through the named request alone: class responses (Gini scan, leaf class
# counts, both permutation losses, per-class draws), missing predictor values
# (the missing-value scan and stored sides) and clusters (whole clusters
# drawn per tree). Every stored tree vector, the in-bag counts, the
# importance tables and the out-of-bag figures are digested. The trees are
# digested as the growers wrote them (fits keep them packed, without the
# inner nodes' values, which no walk reads): each fit is also grown packed,
# and its trees must expand to the growers' but for those values, and every
# other field must be the same.
fit_vectors <- function(fit) {
  fields <- c(fit$forest, list(fit$inbag), fit$importance_trees,
              lapply(list(fit$predicted, fit$prob, fit$mse), function(v) {
                if (is.list(v)) v <- unlist(lapply(v, as.numeric))
                as.numeric(v)
              }))
  lapply(fields[!vapply(fields, is.null, TRUE)], function(v)
    if (is.integer(v) || is.logical(v)) as.integer(v) else as.double(v))
}
check_packed <- function(packed, grown) {
  want <- grown$forest
  want$value[want$status != -1L] <- 0
  if (!is.null(want$class_count)) {
    leaf <- rep(as.vector(want$status == -1L), each = dim(want$class_count)[1])
    want$class_count[!leaf] <- 0L
  }
  # (formula and terms carry the environment of each call)
  other <- setdiff(names(grown), c("forest", "call", "formula", "terms"))
  if (!Talvo:::is_packed(packed$forest) ||
      !identical(Talvo:::grown_trees(packed$forest, packed$training), want) ||
      !identical(unclass(packed)[other], unclass(grown)[other]))
    stop("a packed fit's trees do not expand to the growers' trees")
}
with_holes <- function(x, share, seed) {
  set.seed(seed)
  x[matrix(stats::runif(length(x)) < share, nrow(x))] <- NA
  x
}
class_frame <- function(n, seed) {
  d <- friedman1(n, 6, seed)
  x <- as.data.frame(round(t(d$x), 2))
  names(x) <- paste0("x", 1:6)
  x$y <- cut(d$y, c(-Inf, 12, 17, Inf), labels = c("low", "mid", "high"))
  x
}
for (seed in 1:2) local({
  seed <- seed
  grow <- function(f, ...) {
    fit_of <- function(form) {
      was <- options(talvo.stored_trees = form)
      on.exit(options(was))
      f(..., seed = seed, threads = 1L, progress = FALSE)
    }
    grown <- fit_of("grown")
    if (exists("grown_trees", asNamespace("Talvo"))) check_packed(fit_of(NULL), grown)
    fit_vectors(grown)
  }
  add(sprintf("iface-class-single/seed%d", seed), function() {
    d <- class_frame(300, seed)
    d$x4 <- factor(1 + floor(d$x4 * 3.999))
    grow(single_forest, y ~ ., data = d, ntree = 4L, importance = TRUE,
         var.weight = c(0.3, 0.1, 0.2, 0.15, 0.15, 0.1))
  })
  add(sprintf("iface-class-joint/seed%d", seed), function() {
    d <- class_frame(300, seed)
    d$g <- rep(1:3, 100)
    grow(joint_forest, y ~ ., data = d, by = "g", ntree = 4L, importance = TRUE,
         sampsize = c(low = 20L, mid = 20L, high = 20L))
  })
  add(sprintf("iface-missing-single/seed%d", seed), function() {
    d <- friedman1(300, 6, seed)
    grow(single_forest, with_holes(round(t(d$x), 2), 0.15, 50 + seed), d$y,
         ntree = 4L, importance = TRUE)
  })
  add(sprintf("iface-missing-joint/seed%d", seed), function() {
    d <- class_frame(300, seed)
    d[1:6] <- as.data.frame(with_holes(as.matrix(d[1:6]), 0.1, 60 + seed))
    d$g <- rep(1:2, 150)
    grow(joint_forest, y ~ ., data = d, by = "g", ntree = 4L, importance = TRUE)
  })
  add(sprintf("iface-clusters-joint/seed%d", seed), function() {
    d <- friedman1(240, 5, seed)
    x <- as.data.frame(round(t(d$x), 2))
    x$y <- d$y
    x$g <- rep(1:2, 120)
    x$id <- rep(1:40, each = 6)
    grow(joint_forest, y ~ V1 + V2 + V3 + V4 + V5, data = x, by = "g",
         clusters = ~ id, ntree = 4L, importance = TRUE)
  })
})
# The regression fits with missing values grown by the score's choice of
# side (missing.side = "score"): the trees every regression fit with
# missing values grew before the larger child became its default.
for (seed in 1:2) local({
  seed <- seed
  add(sprintf("iface-missing-score/seed%d", seed), function() {
    d <- friedman1(300, 6, seed)
    was <- options(talvo.stored_trees = "grown")
    on.exit(options(was))
    fit_vectors(single_forest(with_holes(round(t(d$x), 2), 0.15, 50 + seed), d$y,
                              ntree = 4L, importance = TRUE, missing.side = "score",
                              seed = seed, threads = 1L, progress = FALSE))
  })
})

lines <- unname(vapply(names(cases), function(n) paste(n, digest_of(cases[[n]]())), ""))
file <- file.path(root, "bench", "fingerprints.txt")
if ("--write" %in% opts) {
  writeLines(lines, file)
  cat(sprintf("wrote %d fingerprints to bench/fingerprints.txt\n", length(lines)))
} else {
  want <- readLines(file)
  same <- identical(lines, want)
  if (!same) {
    bad <- setdiff(lines, want)
    cat("CHANGED:\n", paste0("  ", bad, "\n"), sep = "")
  }
  cat(sprintf("fingerprints: %d checked, %s\n", length(lines),
              if (same) "all identical" else "DIFFERENCES"))
  quit(status = if (same) 0 else 1)
}

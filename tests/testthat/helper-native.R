# Loads the package's shared library and the test-only native library that
# provides scripted uniforms and .C wrappers around the by-value routines.

talvo_hooks_path <- local({
  path <- NULL
  function() {
    if (!is.null(path) && file.exists(path)) return(path)
    prebuilt <- Sys.getenv("TALVO_TEST_HOOKS")
    if (nzchar(prebuilt) && file.exists(prebuilt)) {
      path <<- prebuilt
      return(path)
    }
    src <- normalizePath(testthat::test_path("..", "native", "test_hooks.c"))
    out <- file.path(tempdir(), "talvo_test_hooks")
    dir.create(out, showWarnings = FALSE)
    file.copy(src, out, overwrite = TRUE)
    so <- file.path(out, paste0("talvo_test_hooks", .Platform$dynlib.ext))
    r <- file.path(R.home("bin"), "R")
    # The hooks include the package's public header, as native callers do.
    include <- system.file("include", package = "Talvo", mustWork = TRUE)
    status <- system2(r, c("CMD", "SHLIB", "-o", shQuote(so),
                           shQuote(file.path(out, "test_hooks.c"))),
                      stdout = TRUE, stderr = TRUE,
                      env = paste0("PKG_CPPFLAGS=", shQuote(paste0("-I", include))))
    if (!file.exists(so)) stop("could not build the test hooks:\n",
                               paste(status, collapse = "\n"))
    path <<- so
    path
  }
})

load_talvo_hooks <- function() {
  library(Talvo)
  so <- talvo_hooks_path()
  loaded <- vapply(getLoadedDLLs(), function(d) d[["path"]], "")
  if (!so %in% loaded) dyn.load(so)
  invisible(so)
}

hooks_C <- function(name, ...) {
  load_talvo_hooks()
  .C(name, ..., PACKAGE = "talvo_test_hooks", NAOK = TRUE)
}

# Runs expr with every unif_rand() answered from u, in order; returns the
# value of expr with attribute "draws", the number of uniforms consumed.
with_uniforms <- function(u, expr) {
  load_talvo_hooks()
  old <- RNGkind()
  hooks_C("hooks_script", as.double(u), length(u))
  RNGkind("user-supplied")
  on.exit(do.call(RNGkind, as.list(old)), add = TRUE)
  value <- force(expr)
  used <- hooks_C("hooks_used", integer(1))[[1]]
  attr(value, "draws") <- used
  value
}

# Number of unif_rand() draws made by expr under R's default generator,
# read off .Random.seed: expr's final state is matched against runif draws
# from the starting state.
count_draws <- function(expr, max_draws = 1e6) {
  set.seed(20261222)
  start <- .Random.seed
  force(expr)
  end <- .Random.seed
  assign(".Random.seed", start, envir = globalenv())
  for (i in 0:max_draws) {
    if (identical(get(".Random.seed", envir = globalenv()), end)) return(i)
    stats::runif(1)
  }
  NA_integer_
}

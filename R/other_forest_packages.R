# Living beside the other forest packages that users load in the same
# session. Two of them define functions named importance() and combine()
# as well; whichever package is attached last masks the others' functions.
# Talvo's own functions hand objects of other classes on to the package
# that made them, and Talvo's importance method is registered on the other
# packages' importance generics whenever those load, so that importance()
# works on a Talvo forest whichever package was attached last.

# Packages (in Suggests) whose importance() generic gets Talvo's method, and
# the classes whose objects Talvo's functions hand on to them.
peer_packages <- list(randomForest = "randomForest", ranger = "ranger")

# The peer package that made 'x', or NULL.
peer_owner <- function(x) {
  for (pkg in names(peer_packages))
    if (inherits(x, peer_packages[[pkg]])) return(pkg)
  NULL
}

# A function of a peer package, loading its namespace; a clear error when
# the package is not installed.
peer_function <- function(pkg, name, what) {
  if (!requireNamespace(pkg, quietly = TRUE))
    talvo_stop(what, " is a ", pkg, " object, but the package ", pkg,
               " is not installed.")
  if (!name %in% getNamespaceExports(pkg))
    talvo_stop(what, " is a ", pkg, " object, and ", pkg, " has no ", name, "().")
  getExportedValue(pkg, name)
}

# Registers 'method' for 'generic' and 'class' in the namespace 'pkg' now,
# when it is loaded, and again whenever it is loaded later.
register_peer_method <- function(pkg, generic, class, method) {
  register <- function(...) {
    ns <- asNamespace(pkg)
    if (exists(generic, envir = ns, mode = "function", inherits = FALSE))
      registerS3method(generic, class, method, envir = ns)
  }
  attr(register, "talvo_hook") <- TRUE
  setHook(packageEvent(pkg, "onLoad"), register)
  if (isNamespaceLoaded(pkg)) register()
  invisible(NULL)
}

.onLoad <- function(libname, pkgname) {
  for (pkg in names(peer_packages))
    register_peer_method(pkg, "importance", "talvo_forest", importance.talvo_forest)
}

.onUnload <- function(libpath) {
  for (pkg in names(peer_packages)) {
    hook <- packageEvent(pkg, "onLoad")
    kept <- Filter(function(f) is.null(attr(f, "talvo_hook")), getHook(hook))
    setHook(hook, if (length(kept)) kept, "replace")
  }
}

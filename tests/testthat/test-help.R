# The help pages: every exported function and method has one, the package
# page gives an overview, and every example runs without error or warning.

help_db <- function() tools::Rd_db("Talvo", lib.loc = dirname(find.package("Talvo")))

test_that("every exported function and S3 method has a help page", {
  db <- help_db()
  skip_if(!length(db), "the installed package has no help pages")
  aliases <- unlist(lapply(db, tools:::.Rd_get_metadata, "alias"))
  ns <- asNamespace("Talvo")
  methods <- getNamespaceInfo(ns, "S3methods")
  needed <- c(getNamespaceExports(ns), paste(methods[, 1], methods[, 2], sep = "."),
              "Talvo-package")
  expect_identical(setdiff(needed, aliases), character(0))
})

test_that("the examples of every help page run without error or warning", {
  db <- help_db()
  skip_if(!length(db), "the installed package has no help pages")
  for (page in names(db)) {
    ex <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[page]], ex)
    if (!file.exists(ex)) next
    grDevices::pdf(NULL)
    out <- tryCatch({
      utils::capture.output(withCallingHandlers(
        sys.source(ex, envir = new.env(parent = globalenv())),
        warning = function(w) stop("warning: ", conditionMessage(w))))
      NULL
    }, error = function(e) conditionMessage(e))
    grDevices::dev.off()
    unlink(ex)
    expect_null(out, label = paste("the examples of", page))
  }
})

test_that("the package page gives an overview with links to the main functions", {
  db <- help_db()
  skip_if(!length(db), "the installed package has no help pages")
  page <- db[["Talvo-package.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(page, options = list(underline_titles = FALSE))),
                collapse = "\n")
  for (f in c("joint_forest", "single_forest", "importance", "oob_error", "combine"))
    expect_match(text, f, fixed = TRUE, info = f)
  links <- unlist(tools:::.Rd_get_xrefs(page)[, "Target"])
  expect_true(all(c("joint_forest", "single_forest", "importance", "oob_error") %in% links))
  expect_true(length(tools:::.Rd_get_section(page, "examples")) > 0)
})

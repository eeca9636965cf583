# The importance plot, read back from the device's display list: what is
# drawn, in which colours, at which sizes.

# Runs 'draw' on a display-list device of the given size (inches) and hands
# the drawing calls, as list(name, args), to 'check' while the device is open.
on_device <- function(draw, check, width = 7, height = 7) {
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  calls <- lapply(grDevices::recordPlot()[[1]], function(e)
    list(name = e[[2]][[1]]$name, args = e[[2]][-1]))
  check(calls)
}
named <- function(calls, name) Filter(function(e) identical(e$name, name), calls)
texts <- function(calls) unlist(lapply(named(calls, "C_text"), function(e) e$args[[2]]))

# WCAG contrast of a colour against white
contrast_on_white <- function(col) {
  rgb <- grDevices::col2rgb(col) / 255
  lin <- ifelse(rgb <= 0.03928, rgb / 12.92, ((rgb + 0.055) / 1.055)^2.4)
  lum <- colSums(lin * c(0.2126, 0.7152, 0.0722))
  1.05 / (lum + 0.05)
}

plot_fits <- local({
  fits <- NULL
  function() {
    if (!is.null(fits)) return(fits)
    aq <- na.omit(airquality)
    set.seed(4)
    genes <- as.data.frame(matrix(rnorm(120 * 60), 120, 60,
                                  dimnames = list(NULL, sprintf("gene_%03d_probe", 1:60))))
    tissues <- do.call(rbind, lapply(sprintf("tissue_%02d", 1:9), function(t)
      cbind(genes[sample(120, 40), 1:6], tissue = t)))
    tissues$y <- tissues[[1]] + rnorm(nrow(tissues))
    q <- function(f, ...) f(..., ntree = 15, seed = 1, progress = FALSE)
    fits <<- list(
      months = q(joint_forest, Ozone ~ Solar.R + Wind + Temp, data = aq, by = "Month",
                 na.action = na.omit, importance = TRUE),
      lists = q(joint_forest, split(aq[2:4], aq$Month), split(aq$Ozone, aq$Month)),
      weighted = q(single_forest, mpg ~ ., data = mtcars, var.weight = c(4, rep(1, 9))),
      genes = q(single_forest, genes, genes[[1]] + rnorm(120)),
      tissues = q(joint_forest, y ~ ., data = tissues, by = "tissue"),
      seven = q(joint_forest, y ~ ., data = tissues[tissues$tissue <= "tissue_07", ],
                by = "tissue"))
    fits
  }
})

test_that("the legend is titled by the 'by' column, the scale is common unless asked", {
  f <- plot_fits()
  cases <- list(
    list(fit = "months", args = list(), legend = "Month", upper = max(f$months$importance),
         xlab = "Purity importance"),
    list(fit = "months", args = list(scale = TRUE), legend = "Month", upper = 1,
         xlab = "Purity importance (scaled to each data set's maximum)"),
    list(fit = "months", args = list(type = 1), legend = "Month",
         upper = max(f$months$importance_oob), xlab = "Permutation importance"),
    list(fit = "lists", args = list(), legend = "Data set", upper = max(f$lists$importance),
         xlab = "Purity importance"))
  for (case in cases) on_device(function() do.call(plot, c(list(f[[case$fit]]), case$args)),
    function(calls) {
      info <- paste(case$fit, deparse(case$args))
      expect_true(case$legend %in% texts(calls), info = info)
      window <- named(calls, "C_plot_window")[[1]]$args[[1]]
      expect_equal(window[2], case$upper, info = info)
      expect_identical(named(calls, "C_title")[[1]]$args[[3]], case$xlab, info = info)
      expect_length(named(calls, "C_image"), 0L)
    })
})

test_that("many data sets get the heatmap, and either view can be chosen", {
  f <- plot_fits()
  cases <- list(list("tissues", NULL, TRUE), list("tissues", "dots", FALSE),
                list("months", NULL, FALSE), list("months", "heatmap", TRUE))
  for (case in cases) on_device(function() plot(f[[case[[1]]]], view = case[[2]]),
    function(calls) {
      info <- paste(case[[1]], format(case[[2]]))
      expect_identical(length(named(calls, "C_image")) == 1L, case[[3]], info = info)
      if (case[[3]]) {
        # data sets across, titled by the 'by' column, under the cells
        sets <- f[[case[[1]]]]$sets
        axis1 <- Filter(function(e) identical(e$args[[1]], 1) && length(e$args[[3]]) > 1,
                        named(calls, "C_axis"))
        expect_identical(as.character(axis1[[1]]$args[[3]]), sets, info = info)
        mt <- vapply(named(calls, "C_mtext"), function(e) e$args[[1]], "")
        expect_true(f[[case[[1]]]]$by %in% mt, info = info)
      }
    })
  expect_error(plot(f$months, view = "bars"), "'view' must be \"dots\" or \"heatmap\"")
})

test_that("data sets have distinct, colour-blind safe colours with contrast on white", {
  f <- plot_fits()
  # up to seven data sets: the Okabe-Ito colours without the faint yellow and
  # grey; more (dots asked for): distinct colours and symbols all the same
  for (case in list(list("seven", 3, 2), list("tissues", 2, 2))) on_device(
    function() plot(f[[case[[1]]]], view = "dots"), function(calls) {
      n <- length(f[[case[[1]]]]$sets)
      pts <- named(calls, "C_plotXY")
      pts <- Filter(function(e) identical(e$args[[2]], "p") && length(e$args[[5]]) == 1L, pts)
      cols <- vapply(pts, function(e) e$args[[5]], "")[seq_len(n)]
      syms <- vapply(pts, function(e) as.integer(e$args[[3]]), 1L)[seq_len(n)]
      expect_false(anyDuplicated(cols) > 0, info = case[[1]])
      expect_false(anyDuplicated(syms[seq_len(min(n, 7))]) > 0, info = case[[1]])
      contrast <- contrast_on_white(cols)
      first <- seq_len(min(n, 5))
      expect_true(all(contrast[first] >= case[[2]]), info = paste(case[[1]], cols[first]))
      expect_true(all(contrast >= case[[3]]), info = paste(case[[1]], cols))
      if (n <= 7) expect_false(any(toupper(cols) %in% c("#F0E442", "#999999")))
    })
})

test_that("titles fit the device's width and labels its height", {
  f <- plot_fits()
  long <- paste("A title that a user wrote to say what the forest was grown on,",
                "at length")
  cases <- list(
    list("weighted", list(), 7, 7), list("weighted", list(), 480 / 72, 480 / 72),
    list("weighted", list(main = long), 5, 5), list("months", list(), 4, 4),
    list("genes", list(top = 60), 480 / 72, 480 / 72), list("genes", list(), 5, 5),
    list("tissues", list(), 5, 4), list("genes", list(top = 60, view = "heatmap"), 6, 6))
  for (case in cases) on_device(function() do.call(plot, c(list(f[[case[[1]]]]), case[[2]])),
    function(calls) {
      info <- paste(case[[1]], deparse(case[[2]]), case[[3]], "x", case[[4]])
      title <- Filter(function(e) isTRUE(e$args[[4]]), named(calls, "C_mtext"))[[1]]$args
      width <- graphics::strwidth(title[[1]], units = "inches", cex = title[[8]], font = 2)
      expect_lte(width, case[[3]], label = info)
      if (is.null(case[[2]]$main))
        expect_match(title[[1]], paste0(", ", f[[case[[1]]]]$ntree, " trees$"), info = info)
      # the variable labels: stacked without overlap in the plot height
      lab <- Filter(function(e) identical(e$args[[1]], 2) && length(e$args[[3]]) > 1,
                    named(calls, "C_axis"))[[1]]$args
      n <- length(lab[[3]])
      expect_lte(n * lab[[length(lab)]] * graphics::par("csi"), case[[4]], label = info)
      expect_gte(lab[[length(lab)]], 0.2, label = info)
    }, width = case[[3]], height = case[[4]])
})

test_that("bad plot settings are refused by name", {
  f <- plot_fits()
  expect_error(plot(f$months, scale = "yes"), "'scale' must be TRUE or FALSE")
  expect_error(plot(f$months, top = 0), "'top' must be")
  expect_error(plot(f$lists, type = "permutation"), "permutation importance was not computed")
})

# Peak resident memory of predict() on many new rows: a forest of 500 trees
# grown on 20000 cases (p = 10, node size 5), then predict() on 10^6 new rows,
# without predict.all. Each build and each kind of forest runs in a fresh
# process; the process's peak resident set (VmHWM) is reset just before the
# call (/proc/self/clear_refs), so the figure is the peak during predict()
# alone, beside the resident set at its start. --base-lib=DIR runs an older
# build installed in DIR first.
#
#   Rscript bench/bench_predict_memory.R [--no-install] [--base-lib=DIR]
#       [--n=20000] [--new=1e6] [--ntree=500] [--threads=8]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "common.R"))
root <- bench_root()
a <- commandArgs(trailingOnly = TRUE)

resident_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

if (length(a) && a[1] == "--child") {
  # --child <lib> <kind> <n> <new> <ntree> <threads>
  load_talvo(a[2])
  kind <- a[3]; n <- as.integer(a[4]); new_rows <- as.numeric(a[5])
  ntree <- as.integer(a[6]); threads <- as.integer(a[7])
  friedman <- function(m, seed) {
    set.seed(seed)
    x <- matrix(stats::runif(m * 10), m, 10, dimnames = list(NULL, paste0("x", 1:10)))
    y <- 10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] +
      5 * x[, 5] + stats::rnorm(m)
    list(x = x, y = y)
  }
  train <- friedman(n, 1)
  fresh <- friedman(new_rows, 2)$x
  fit <- if (kind == "single") {
    Talvo::single_forest(train$x, train$y, ntree = ntree, nodesize = 5L,
                         threads = threads, seed = 1, progress = FALSE)
  } else {
    half <- seq_len(n) <= n / 2
    Talvo::joint_forest(list(A = train$x[half, ], B = train$x[!half, ]),
                        list(A = train$y[half], B = train$y[!half]), ntree = ntree,
                        nodesize = 5L, threads = threads, seed = 1, progress = FALSE)
  }
  newdata <- if (kind == "single") fresh else {
    half <- seq_len(nrow(fresh)) <= nrow(fresh) / 2
    list(A = fresh[half, ], B = fresh[!half, ])
  }
  invisible(gc())
  start <- resident_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  took <- system.time(p <- stats::predict(fit, newdata, threads = threads))[["elapsed"]]
  peak <- resident_kb("VmHWM")
  cat(sprintf("RESULT\t%s\t%.0f\t%.0f\t%.2f\n", kind, start / 1024, peak / 1024, took))
  quit(save = "no")
}

n <- script_option("n", "20000")
new_rows <- script_option("new", "1e6")
ntree <- script_option("ntree", "500")
threads <- script_option("threads", "8")
builds <- bench_builds(root, a)
rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(root, "bench", "bench_predict_memory.R")
cat(sprintf(paste0("predict() on %s new rows, %s trees grown on %s cases (p = 10, node",
                   " size 5), %s threads; resident MB at the call's start and peak",
                   " during it\n"), new_rows, ntree, n, threads))
for (b in names(builds)) for (kind in c("single", "joint")) {
  out <- system2(rscript, c(shQuote(me), "--child", shQuote(builds[[b]]), kind, n,
                            new_rows, ntree, threads), stdout = TRUE)
  for (line in grep("^RESULT", out, value = TRUE)) {
    f <- strsplit(line, "\t")[[1]]
    cat(sprintf("%-8s %-7s start %7s MB  peak %7s MB  (%s s)\n", b, f[2], f[3], f[4], f[5]))
  }
}
cat("load average at the end:", readLines("/proc/loadavg"), "\n")

#!/usr/bin/env bash
# Builds the package with ThreadSanitizer into a private library and runs the
# thread tests, the per-tree-stream tests and the (threaded) predictor layout
# tests under it. Fails when TSan reports anything.
#
#   bash tools/tsan_threads.sh            # from anywhere in the checkout
#
# R itself is not instrumented, so the TSan runtime must be loaded first
# (LD_PRELOAD), as with ASan. The runtime is preloaded into the R binary only
# (started through "R CMD env", which sets up R's environment): the shell
# scripts around R do not survive it on every system. For the same reason the
# test hooks are built beforehand and the preload is dropped from the
# environment of anything the tests start.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lib="$root/tests/lib-tsan"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cxx="${TSAN_CXX:-g++}"
runtime="$("$cxx" -print-file-name=libtsan.so)"
if [ ! -e "$runtime" ]; then
  echo "ThreadSanitizer runtime not found for $cxx" >&2
  exit 1
fi

cat > "$work/Makevars" <<MK
CXX = $cxx -fsanitize=thread -fno-omit-frame-pointer
CXX17 = $cxx -fsanitize=thread -fno-omit-frame-pointer
CXXFLAGS = -g -O1
CXX17FLAGS = -g -O1
LDFLAGS = -fsanitize=thread
MK

mkdir -p "$lib"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load \
  -l "$lib" "$root" > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}

mkdir -p "$work/hooks"
cp "$root/tests/native/test_hooks.c" "$work/hooks/"
PKG_CPPFLAGS="-I$lib/Talvo/include" R CMD SHLIB -o "$work/hooks/talvo_test_hooks.so" "$work/hooks/test_hooks.c" \
  > "$work/hooks.log" 2>&1 || {
  cat "$work/hooks.log" >&2
  exit 1
}

cat > "$work/run.R" <<'RS'
Sys.unsetenv("LD_PRELOAD")
lib <- Sys.getenv("TALVO_TSAN_LIB")
root <- Sys.getenv("TALVO_ROOT")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(Talvo, lib.loc = lib)
res <- as.data.frame(testthat::test_dir(
  file.path(root, "tests", "testthat"), filter = "threads|tree-streams|predictor-layout",
  reporter = "summary", stop_on_failure = FALSE, load_package = "none"))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("%d passed, %d failed\n", sum(res$passed), failed))
quit(status = if (failed > 0) 1 else 0)
RS

log="$work/tsan.log"
set +e
R CMD env TALVO_TSAN_LIB="$lib" TALVO_ROOT="$root" \
  TALVO_TEST_HOOKS="$work/hooks/talvo_test_hooks.so" LD_PRELOAD="$runtime" \
  TSAN_OPTIONS="log_path=$work/tsan-report exitcode=66 report_signal_unsafe=0" \
  "$(R RHOME)/bin/exec/R" --vanilla --slave -f "$work/run.R" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
reports=$(cat "$work"/tsan-report* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "$reports"
  echo "ThreadSanitizer reported problems" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "thread tests failed under ThreadSanitizer (status $status)" >&2
  exit 1
fi
echo "ThreadSanitizer: no reports"

#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run: builds the package and
# the test hooks with -fsanitize=address,undefined into a private library,
# then runs the whole test suite (tests/run_tests.R) and the stress run in an
# R process with the ASan runtime preloaded, and a fuzz run of the drivers
# with consistent and inconsistent scalar arguments
# (tests/stress/fuzz_drivers.R). The first report stops the
# process (-fno-sanitize-recover, halt_on_error), which fails the run.
#
#   tools/sanitize.sh                 # suite + stress (default size)
#   TALVO_STRESS_CONFIGS=3000 tools/sanitize.sh
#   TALVO_FUZZ_CALLS=10000 tools/sanitize.sh
#
# Ends with "N passed, N failed, N skipped" over the three parts; exits non-zero
# when anything failed or a sanitizer reported.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TALVO_ROOT"

CC_BIN="${TALVO_SAN_CC:-gcc}"
CXX_BIN="${TALVO_SAN_CXX:-g++}"

asan_runtime() {
  local f name=libasan.so
  case "$CC_BIN" in *clang*) name="libclang_rt.asan-$(uname -m).so" ;; esac
  f="$("$CC_BIN" -print-file-name="$name" 2>/dev/null)"
  case "$f" in /*) [ -e "$f" ] && { echo "$f"; return 0; } ;; esac
  return 1
}
if ! ASAN_SO="$(asan_runtime)"; then
  gccver="$("$CC_BIN" -dumpversion 2>/dev/null | cut -d. -f1)"
  talvo_apt_install "libgcc-${gccver:-12}-dev" || exit 1
  ASAN_SO="$(asan_runtime)" || { echo "no ASan runtime for $CC_BIN" >&2; exit 1; }
fi

work="$TALVO_ROOT/tests/build-asan"
lib="$TALVO_ROOT/tests/lib-asan"
rm -rf "$work" "$lib"
mkdir -p "$work" "$lib"
src="$(talvo_copy_sources "$work")"

SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat > "$work/Makevars" <<MK
CC = $CC_BIN $SAN
CXX = $CXX_BIN $SAN
CXX11 = $CXX_BIN $SAN
CXX14 = $CXX_BIN $SAN
CXX17 = $CXX_BIN $SAN
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
MK

echo "== sanitizer build ($CC_BIN, $CXX_BIN)"
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load \
     -l "$lib" "$src" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi
mkdir -p "$work/hooks"
cp "$src/tests/native/test_hooks.c" "$work/hooks/"
if ! PKG_CPPFLAGS="-I$lib/Talvo/include" R_MAKEVARS_USER="$work/Makevars" R CMD SHLIB -o "$work/hooks/talvo_test_hooks.so" \
     "$work/hooks/test_hooks.c" > "$work/hooks.log" 2>&1; then
  cat "$work/hooks.log"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi

# detect_leaks=0: R itself does not free everything at exit; leaks of the
# library's own allocations are the valgrind run's business.
export LD_PRELOAD="$ASAN_SO"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TALVO_TEST_LIB="$lib" TALVO_TEST_SKIP_INSTALL=1
export TALVO_TEST_HOOKS="$work/hooks/talvo_test_hooks.so"

status=0
echo "== test suite under ASan+UBSan"
Rscript "$src/tests/run_tests.R" 2>&1 | tee "$work/suite.log"
[ "${PIPESTATUS[0]}" = 0 ] || status=1
echo "== stress run under ASan+UBSan"
Rscript "$src/tests/stress/run_stress.R" --configs="${TALVO_STRESS_CONFIGS:-1500}" \
  --forests="${TALVO_STRESS_FORESTS:-150}" 2>&1 | tee "$work/stress.log"
[ "${PIPESTATUS[0]}" = 0 ] || status=1
echo "== driver fuzz under ASan+UBSan"
Rscript "$src/tests/stress/fuzz_drivers.R" --calls="${TALVO_FUZZ_CALLS:-3000}" 2>&1 | tee "$work/fuzz.log"
[ "${PIPESTATUS[0]}" = 0 ] || status=1
unset LD_PRELOAD

if grep -E -q "runtime error|ERROR: AddressSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer" \
     "$work/suite.log" "$work/stress.log" "$work/fuzz.log"; then
  echo "sanitizer report found (see above)"
  status=1
fi
read -r p f s < <(talvo_sum_counts "$work/suite.log" "$work/stress.log" "$work/fuzz.log")
if [ "$status" != 0 ] && [ "$f" = 0 ]; then f=1; fi
echo "$p passed, $f failed, $s skipped"
exit "$status"

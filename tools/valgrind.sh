#!/usr/bin/env bash
# The test suite and a stress run under valgrind's memcheck:
#   R -d "valgrind --leak-check=full --track-origins=yes ..."
# Fails on any invalid read or write, use of an uninitialised value, invalid
# free, or on memory lost (definitely, indirectly or possibly) that was
# allocated by the library itself. R keeps some blocks of its own until exit
# and the packages the tests load keep a few (cli's thread-local storage is
# "possibly lost"); loss records whose allocation stack
# contains no frame of Talvo.so are counted and reported as R's, not failed.
#
#   tools/valgrind.sh                       # whole suite + 300 stress configurations
#   TALVO_VALGRIND_STRESS=1000 tools/valgrind.sh
#   TALVO_VALGRIND_STRESS=0 TALVO_TEST_FILTER=joint tools/valgrind.sh   # part of the suite only
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TALVO_ROOT"
command -v valgrind >/dev/null 2>&1 || talvo_apt_install valgrind || exit 1

work="$TALVO_ROOT/tests/build-valgrind"
lib="$TALVO_ROOT/tests/lib-valgrind"
rm -rf "$work" "$lib"
mkdir -p "$work" "$lib"
src="$(talvo_copy_sources "$work")"
# -O0 -g: every access is where the source puts it, with line numbers.
cat > "$work/Makevars" <<MK
CFLAGS = -g -O0
CXXFLAGS = -g -O0
CXX11FLAGS = -g -O0
CXX14FLAGS = -g -O0
CXX17FLAGS = -g -O0
MK
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load \
     -l "$lib" "$src" > "$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "0 passed, 1 failed, 0 skipped"; exit 1
fi
mkdir -p "$work/hooks"
cp "$src/tests/native/test_hooks.c" "$work/hooks/"
PKG_CPPFLAGS="-I$lib/Talvo/include" R_MAKEVARS_USER="$work/Makevars" R CMD SHLIB -o "$work/hooks/talvo_test_hooks.so" \
  "$work/hooks/test_hooks.c" > "$work/hooks.log" 2>&1 || { cat "$work/hooks.log"; exit 1; }

export TALVO_TEST_LIB="$lib" TALVO_TEST_SKIP_INSTALL=1 TALVO_UNDER_VALGRIND=1
export TALVO_TEST_HOOKS="$work/hooks/talvo_test_hooks.so"
VG="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible --track-origins=yes --num-callers=30 --error-exitcode=0"

status=0
run_under_valgrind() {  # name, script, args...
  local name="$1"; shift
  local script="$1"; shift
  echo "== $name under valgrind"
  R --no-save --no-restore -d "$VG --log-file=$work/$name.vg.log" -f "$script" --args "$@" \
    > "$work/$name.out" 2>&1
  local rc=$?
  tail -4 "$work/$name.out"
  [ "$rc" = 0 ] || { echo "$name exited with $rc"; status=1; }
}
run_under_valgrind suite "$src/tests/run_tests.R"
parts=suite
if [ "${TALVO_VALGRIND_STRESS:-300}" != 0 ]; then
  run_under_valgrind stress "$src/tests/stress/run_stress.R" \
    --configs="${TALVO_VALGRIND_STRESS:-300}" --forests="${TALVO_VALGRIND_FORESTS:-8}"
  parts="suite stress"
fi

# Reads valgrind's log: error records (one per "==PID== Kind..." block up to
# the blank line) and loss records; a record is the library's when its stack
# has a frame of the library.
# Frames of the library: its shared object, or (with debug info) one of its
# own source files by name.
libfiles="$(cd "$src" && find src inst/include -name '*.cpp' -o -name '*.h' |
  sed 's|.*/||; s|[.]|[.]|g' | sort -u | paste -sd'|' -)"
summarise() {
  awk -v name="$1" -v libre="[( ](${libfiles}):[0-9]+[)]|Talvo[.]so" '
    function flush() {
      if (block == "") return
      mine = (block ~ libre)
      if (kind == "error") { errors++; if (mine) myerrors++; if (errors <= 5 || mine) print block }
      else if (kind == "loss") { if (mine) { mylost++; print block } else rlost++ }
      block = ""; kind = ""
    }
    { sub(/^==[0-9]+== ?/, "") }
    /^$/ { flush(); next }
    /^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap|Argument .* of function)/ { flush(); kind = "error" }
    /are (definitely|indirectly|possibly) lost in loss record/ { flush(); kind = "loss" }
    { if (kind != "") block = block "\n" $0 }
    END {
      flush()
      printf "%s: %d memory errors (%d in the library), %d loss records of the library, %d of R itself\n", name, errors, myerrors, mylost, rlost
      exit (errors > 0 || mylost > 0) ? 1 : 0
    }' "$work/$1.vg.log"
}
for name in $parts; do
  summarise "$name" || status=1
  grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:" "$work/$name.vg.log" | sed 's/^==[0-9]*== /  /'
done
outs=(); for name in $parts; do outs+=("$work/$name.out"); done
read -r p f s < <(talvo_sum_counts "${outs[@]}")
if [ "$status" != 0 ] && [ "$f" = 0 ]; then f=1; fi
echo "$p passed, $f failed, $s skipped"
exit "$status"

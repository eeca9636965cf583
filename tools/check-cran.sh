#!/usr/bin/env bash
# Builds the source tarball and runs R CMD check --as-cran on it in check/.
# Passes when the check has no ERROR, no WARNING and no NOTE other than those
# that need the network or concern a first submission (listed in
# allowed_note below). Installs what the check needs (LaTeX for the PDF
# manual) from Debian when run as root.
#
#   tools/check-cran.sh
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TALVO_ROOT"

if ! command -v pdflatex >/dev/null 2>&1; then
  talvo_apt_install texlive-latex-base texlive-latex-recommended \
    texlive-fonts-recommended || true
fi
# configure and cleanup are checked for bashisms.
command -v checkbashisms >/dev/null 2>&1 || talvo_apt_install devscripts || true
# The HTML manual is validated with tidy.
command -v tidy >/dev/null 2>&1 || talvo_apt_install tidy || true
# With a built vignette in inst/doc the check looks at PDF sizes with qpdf.
command -v qpdf >/dev/null 2>&1 || talvo_apt_install qpdf || true
extra=()
if ! command -v pdflatex >/dev/null 2>&1; then
  echo "pdflatex not available: checking without the PDF manual" >&2
  extra+=(--no-manual)
fi
# The Rd fonts CRAN uses need a large TeX font package; times is enough to
# prove that the manual builds.
kpsewhich inconsolata.sty >/dev/null 2>&1 || export R_RD4PDF="times,hyper"

# testthat comes from CRAN when missing (the check runs the tests), and the
# vignette's tools (knitr, rmarkdown, pandoc) too: the build and the check
# both build the vignette.
Rscript -e 'source("tests/setup_deps.R"); ensure_packages("testthat")
            if (!ensure_vignette_tools()) quit(status = 1)' || exit 1
# The peers in Suggests come from the test library (installed there when
# missing, as the test command does): without them the dependency check
# looks them up on CRAN's web pages and stops where there is no network.
Rscript -e 'source("tests/setup_deps.R")
  ensure_packages(c("randomForest", "ranger"), lib = "tests/lib", optional = TRUE)'
export R_LIBS="$TALVO_ROOT/tests/lib${R_LIBS:+:$R_LIBS}"

out="$TALVO_ROOT/check"
rm -rf "$out"
mkdir -p "$out"
src="$(talvo_copy_sources "$out/src")"
(cd "$out" && R CMD build "$src" > build.log 2>&1) || { cat "$out/build.log"; exit 1; }
tarball="$(ls "$out"/Talvo_*.tar.gz)"
(cd "$out" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --as-cran "${extra[@]}" "$tarball" \
  > check.log 2>&1)
log="$out/Talvo.Rcheck/00check.log"
[ -f "$log" ] || { cat "$out/check.log"; exit 1; }
# A check that stopped early has no status line: that is a failure, whatever
# the entries before the stop say.
grep -q '^Status:' "$log" || {
  tail -20 "$out/check.log"
  echo "R CMD check --as-cran: stopped before the end (see $out/check.log)"
  exit 1
}

# Splits the log into its "* checking ..." entries and keeps those whose
# verdict is NOTE, WARNING or ERROR.
problems="$(awk '
  /^\* / { if (entry != "") print_entry(); entry = $0; next }
  { entry = entry "\n" $0 }
  END { if (entry != "") print_entry() }
  function print_entry() { if (entry ~ /(NOTE|WARNING|ERROR)/ && entry !~ /^\* DONE/) print entry "\n----" }
' "$log")"

allowed_note() {
  # Needs the network: the time server, CRAN's incoming checks.
  grep -q -E "checking for future file timestamps|unable to verify current time" <<<"$1" && return 0
  grep -q -E "checking CRAN incoming feasibility" <<<"$1" &&
    ! grep -q -E "WARNING|ERROR" <<<"$1" && return 0
  return 1
}

bad=0
while IFS= read -r -d $'\x1e' entry; do
  [ -z "${entry//[$'\n ']/}" ] && continue
  if allowed_note "$entry"; then
    echo "allowed: $(head -1 <<<"$entry")"
  else
    echo "$entry"
    bad=1
  fi
done < <(sed 's/^----$/\x1e/' <<<"$problems" | tr -d '\r'; printf '\x1e')
tail -3 "$log"
if [ "$bad" = 0 ]; then
  echo "R CMD check --as-cran: clean (see $log)"
else
  echo "R CMD check --as-cran: problems above (see $log)"
fi
exit "$bad"

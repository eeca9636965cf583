#!/usr/bin/env bash
# Builds the source tarball as R CMD build does on a fresh machine, which
# runs the vignette, and checks that the built vignette is in it. Installs
# the vignette's tools first (knitr and rmarkdown from CRAN, pandoc from
# Debian when run as root). Ends with "N passed, N failed, N skipped".
#
#   tools/build-vignette.sh
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$TALVO_ROOT"

fail() { echo "$1"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }
Rscript -e 'source("tests/setup_deps.R"); if (!ensure_vignette_tools()) quit(status = 1)' ||
  fail "the vignette's tools are missing"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
src="$(talvo_copy_sources "$out/src")"
(cd "$out" && R CMD build "$src" > build.log 2>&1) || { cat "$out/build.log"; fail "R CMD build failed"; }
tarball="$(ls "$out"/Talvo_*.tar.gz)"
# the listing is read whole: grep -q would close the pipe on tar early
listing="$(tar -tzf "$tarball")"
grep -q '^Talvo/inst/doc/related-data-sets.html$' <<<"$listing" ||
  { cat "$out/build.log"; fail "the built vignette is missing from $tarball"; }
echo "vignette built: inst/doc/related-data-sets.html"
echo "1 passed, 0 failed, 0 skipped"

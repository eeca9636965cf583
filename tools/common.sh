# Shared pieces of the check scripts under tools/. Sourced, not run.

# Project root, whatever the caller's directory.
TALVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Copies the package sources, all that R CMD build . would put in the
# tarball (the demo and NEWS.md too, so that the check sees them), but not
# tests/lib, build products or check output, into DIR/Talvo, so an
# instrumented build never leaves its object files in the working tree,
# where an ordinary install would pick them up.
talvo_copy_sources() {
  local dest="$1/Talvo"
  rm -rf "$dest"
  mkdir -p "$dest"
  local items=() item
  for item in DESCRIPTION NAMESPACE NEWS.md R man src inst tests vignettes \
              demo configure configure.win cleanup .Rbuildignore; do
    [ -e "$TALVO_ROOT/$item" ] && items+=("$item")
  done
  tar -C "$TALVO_ROOT" -cf - --exclude='tests/lib' --exclude='tests/lib-*' \
    --exclude='tests/build-*' --exclude='*.o' --exclude='*.so' \
    --exclude='*.dll' --exclude='src/Makevars' "${items[@]}" | tar -C "$dest" -xf -
  echo "$dest"
}

# Installs Debian packages when running as root; otherwise says what is
# missing and fails.
talvo_apt_install() {
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing Debian packages: $*" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >&2
  else
    echo "missing: $* (install these Debian packages, or run as root)" >&2
    return 1
  fi
}

# Sums the closing "N passed, N failed, N skipped" lines of several logs.
talvo_sum_counts() {
  awk '
    /^[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$/ { last[FILENAME] = $0 }
    END {
      p = 0; f = 0; s = 0
      for (file in last) {
        n = split(last[file], w, /[ ,]+/)
        p += w[1]; f += w[3]; if (n >= 5) s += w[5]
      }
      printf "%d %d %d\n", p, f, s
    }' "$@"
}

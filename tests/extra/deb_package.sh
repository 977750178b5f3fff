#!/usr/bin/env bash
# Usage: deb_package.sh BUILD_DIR
# Builds the Debian package with cpack from BUILD_DIR, then checks with dpkg-deb that it declares
# git as a dependency and holds the binary, the explorer pages, the unit and the man page, that
# the packaged binary runs, and that the man page lists every option of --help and the endpoints.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/morvane_*.deb)
fail() { echo "$*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
[[ ", $depends," == *", git,"* || ", $depends," == *", git ("* ]] || fail "Depends lacks git: $depends"
[[ $(dpkg-deb -f "$deb" Package) == morvane ]] || fail "wrong package name"

dpkg-deb -c "$deb" | awk '{print $6}' > "$work/files"
for f in ./usr/bin/morvane ./usr/share/morvane/StaticRoot/index.html \
  ./usr/lib/systemd/system/morvane.service ./usr/share/man/man1/morvane.1.gz; do
  grep -qxF "$f" "$work/files" || fail "package lacks $f"
done

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/morvane" --version | grep -q '^morvane [0-9.]* (commit ' || fail "packaged binary does not run"
grep -q '/usr/share/morvane/StaticRoot' "$work/root/usr/lib/systemd/system/morvane.service" ||
  fail "unit does not serve the packaged pages"

man=$(zcat "$work/root/usr/share/man/man1/morvane.1.gz" | groff -man -Tascii 2>/dev/null | col -b)
options=$("$work/root/usr/bin/morvane" --help 2>/dev/null | grep -o -- '--[A-Za-z]*' | sort -u || true)
[[ -n $options ]] || fail "no options in --help"
for o in $options; do
  grep -qF -- "$o" <<<"$man" || fail "man page lacks option $o"
done
for e in /api/registry/ /api/registry/.meta /api/roa/json /api/roa/bird/ /api/roa/filter/ \
  /api/dns/root-zone /api/status /api/metrics SIGHUP SIGINT; do
  grep -qF -- "$e" <<<"$man" || fail "man page lacks $e"
done
echo "package $(basename "$deb") checked"

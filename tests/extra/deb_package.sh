#!/usr/bin/env bash
# Usage: deb_package.sh BUILD_DIR SOURCE_DIR
# Builds the Debian package with cpack from BUILD_DIR, then checks with dpkg-deb that it declares
# git as a dependency and holds the binary, the explorer pages, the unit, its options file, the
# man page, copyright and changelog; that lintian finds no error in it; that it installs,
# upgrades over itself (keeping an edited /etc/default/morvane and an administrator's disable),
# is removed and purged in a throw-away root with its maintainer scripts run, leaving no file
# behind; that the packaged binary runs; and that the man page lists every option of --help,
# every HTTP route the server logs at start and every signal it handles.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"
build=$1
src=$2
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
  ./usr/lib/systemd/system/morvane.service ./usr/share/man/man1/morvane.1.gz \
  ./etc/default/morvane ./usr/share/doc/morvane/copyright ./usr/share/doc/morvane/changelog.gz; do
  grep -qxF "$f" "$work/files" || fail "package lacks $f"
done
dpkg-deb -e "$deb" "$work/control"
grep -qxF /etc/default/morvane "$work/control/conffiles" || fail "/etc/default/morvane is no conffile"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "package lacks the maintainer script $script"
done

command -v lintian >/dev/null || fail "lintian not found (Debian package lintian; scripts/bootstrap --test)"
lintian --fail-on error "$deb" > "$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian reports errors"; }

# Installed, upgraded, removed and purged in a root of its own. The scripts run here, outside
# it, with DPKG_ROOT naming it (as for a system being bootstrapped), so they touch nothing of
# this machine; its libraries and git are not in that root, hence --force-depends.
root=$work/instroot
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
pkg() {
  dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends \
    --log=/dev/null "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $* failed"; }
}
wants=$root/etc/systemd/system/multi-user.target.wants/morvane.service
pkg -i "$deb"
[[ -x $root/usr/bin/morvane ]] || fail "install: no binary"
[[ $(readlink "$wants") == /usr/lib/systemd/system/morvane.service ]] ||
  fail "install: the unit is not enabled: $(ls -l "$wants" 2>&1)"
grep -q '^#MORVANE_OPTS="--WhoisAddress' "$root/etc/default/morvane" || fail "no whois example"
grep -q '^#MORVANE_OPTS="--RTRAddress' "$root/etc/default/morvane" || fail "no RTR example"
grep -q '^#MORVANE_OPTS="--GitTimeout' "$root/etc/default/morvane" || fail "no --GitTimeout example"
echo 'MORVANE_OPTS="--GitTimeout 1m"' >> "$root/etc/default/morvane"
pkg --force-confold -i "$deb"
[[ $(tail -n1 "$root/etc/default/morvane") == 'MORVANE_OPTS="--GitTimeout 1m"' ]] ||
  fail "upgrade: the edited options file was replaced"
[[ -L $wants ]] || fail "upgrade: the unit is no longer enabled"
# An administrator's disable (systemctl disable removes the link) survives an upgrade.
rm "$wants"
pkg -i "$deb"
[[ ! -e $wants && ! -L $wants ]] || fail "upgrade: a disabled unit was enabled again"
ln -s /usr/lib/systemd/system/morvane.service "$wants"
pkg -r morvane
[[ ! -e $root/usr/bin/morvane ]] || fail "remove: the binary is still there"
[[ ! -L $wants ]] || fail "remove: the enable link is left behind"
[[ -f $root/etc/default/morvane ]] || fail "remove: the conffile went (only a purge removes it)"
mkdir -p "$root/var/lib/private/morvane/registry" && ln -s private/morvane "$root/var/lib/morvane"
pkg -P morvane
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o \( -type f -o -type l \) -print)
[[ -z $left ]] || fail "purge left files behind:"$'\n'"$left"
[[ ! -e $root/var/lib/private/morvane ]] || fail "purge left the state directory"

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
# Every route the server has, as it logs them at start, and every signal it handles.
reg=$work/registry
fixture_repo "$src/tests/fixtures/minimal/data" "$reg"
"$work/root/usr/bin/morvane" --RegDir "$reg" --BindAddress 127.0.0.1:0 --StaticRoot "$src/StaticRoot" \
  --LogLevel debug 2> "$work/server.log" &
pid=$!
for _ in $(seq 100); do
  grep -q 'msg="Server listening"' "$work/server.log" && break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid" || true
routes=$(sed -n 's/.*msg="HTTP route" path=//p' "$work/server.log" | tr -d '"')
[[ $(wc -l <<<"$routes") -gt 10 ]] || fail "the server logged no routes: $(cat "$work/server.log")"
while read -r e; do
  grep -qF -- "$e" <<<"$man" || fail "man page lacks $e"
done <<<"$routes"$'\nSIGINT\nSIGHUP\nSIGTERM'
echo "package $(basename "$deb") checked"

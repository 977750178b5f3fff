# Sourced by the scripts that drive real clients (tests/rtr/rtr_clients.sh,
# tests/extra/roa_formats.sh) inside a private network namespace.
#
#   install_missing PACKAGE...   as root, installs the Debian packages (quietly; a failure is
#                                left to the caller's checks of the commands)
#   enter_netns VAR "$0" "$@"    re-runs the script in `unshare -n` with VAR=1 set, unless VAR is
#                                1 already; fails when unshare -n is not available
#   in_netns                     inside: loopback up, $tmp (removed on exit), $pids (killed on
#                                exit), fail MESSAGE (shows the *.log of $tmp), and
#                                wait_for SECONDS COMMAND... (polls every 0.1 s)

install_missing() {
  [[ $# -gt 0 && $(id -u) -eq 0 ]] || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$@" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null 2>&1 &&
      apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$@" >/dev/null 2>&1; } || true
}

enter_netns() {
  local var=$1
  shift
  [[ ${!var:-} == 1 ]] && return 0
  if ! unshare -n true 2>/dev/null; then
    echo "FAIL: unshare -n is not available, the clients would run with network access"
    exit 1
  fi
  export "$var=1"
  exec unshare -n bash "$@"
}

in_netns() {
  ip link set lo up
  tmp=$(mktemp -d)
  pids=()
  trap netns_cleanup EXIT
}

netns_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

fail() {
  echo "FAIL: $*"
  for f in "$tmp"/*.log; do echo "--- $f"; tail -n 40 "$f"; done
  exit 1
}

wait_for() {
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# shellcheck shell=bash
# The one preamble of the shell checks (tests/extra/*.sh, tests/*/*.sh), and the set-up of the
# scripts that drive real clients inside a private network namespace.
#
#   git_test ARGS...             git with a fixed test identity
#   fixture_repo DATA_DIR REPO   a new git repository REPO whose one commit holds DATA_DIR as data/
#   listening_port LOG PID       the port of the "Server listening" entry in LOG (30 s at most)
#   stop_child PID               kills our own child PID (nothing when empty) and reaps it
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

# git with a fixed test identity.
git_test() { git -c user.name=test -c user.email=test@example.invalid "$@"; }

# fixture_repo DATA_DIR REPO: a new git repository REPO whose one commit holds DATA_DIR as data/.
fixture_repo() {
  mkdir -p "$2"
  cp -a "$1" "$2/data"
  git -C "$2" init -q -b master
  git_test -C "$2" add -A
  git_test -C "$2" commit -q -m fixture
}

# listening_port LOG PID: prints the port named by the "Server listening" entry in LOG, once
# it is there (30 s at most); fails, with the log on standard error, when PID ended first.
listening_port() {
  local log=$1 pid=$2 port=
  for _ in $(seq 300); do
    port=$(sed -n 's/.*msg="Server listening" address="\{0,1\}127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" 2>/dev/null | head -n1 || true)
    [[ -n $port ]] && { echo "$port"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "morvane did not listen:" >&2
  cat "$log" >&2
  return 1
}

# stop_child PID: kills our own child PID (nothing when empty) and reaps it.
stop_child() {
  [[ -n ${1:-} ]] || return 0
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

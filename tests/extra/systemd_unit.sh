#!/usr/bin/env bash
# Usage: systemd_unit.sh MORVANE_BINARY UNIT_FILE
# systemd-analyze verify reads the unit with its ExecStart pointed at the built binary (it checks
# that the command exists) and must print nothing: an unknown or misspelt key is only a warning
# to it. Then the unit must keep the settings the server's signal handling relies on.
set -euo pipefail
# shellcheck source=../support/clients.sh
source "$(dirname "$0")/../support/clients.sh"
binary=$1
unit=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found (Debian package systemd)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/morvane |ExecStart=$binary |" "$unit" > "$work/morvane.service"
grep -q "^ExecStart=$binary " "$work/morvane.service"
if ! systemd-analyze verify --man=no "$work/morvane.service" > "$work/out" 2>&1 || [[ -s $work/out ]]; then
  echo "systemd-analyze verify complained:" >&2
  cat "$work/out" >&2
  exit 1
fi
for line in 'KillSignal=SIGINT' 'ExecReload=/bin/kill -HUP $MAINPID' 'Restart=on-failure' \
  'ProtectSystem=strict' 'NoNewPrivileges=yes' 'PrivateTmp=yes' 'DynamicUser=yes' \
  'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' \
  'EnvironmentFile=-/etc/default/morvane'; do
  grep -qxF "$line" "$unit" || { echo "unit lacks: $line" >&2; exit 1; }
done
echo "unit verified"

#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a fresh home (XDG folders
# inside it), a private D-Bus session bus, gnome-keyring's secret service
# with an unlocked "login" collection, and dconf for GSettings. The home is
# made under the build folder's Testing/ directory, never in the shared /tmp,
# and removed afterwards.
#
#   private_session.sh COMMAND [ARGS...]
set -euo pipefail

base="${TELLURIO_SESSION_BASE:-$PWD/Testing}"
mkdir -p "$base"
home="$(mktemp -d "$base/session.XXXXXX")"
trap 'rm -rf "$home"' EXIT
trap 'exit 143' TERM INT
chmod 700 "$home"
mkdir -p -m 700 "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
export GSETTINGS_BACKEND=dconf
unset DBUS_SESSION_BUS_ADDRESS

# Inside the bus: the keyring first, unlocked with a throw-away password
# read from standard input, then the command. Not exec'd: the home is
# removed when it ends.
dbus-run-session -- bash -c '
  if command -v gnome-keyring-daemon >/dev/null; then
    printf "%s" session-test-only | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    export TELLURIO_KEYRING=1
  fi
  exec "$@"
' inner "$@"

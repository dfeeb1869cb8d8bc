#!/usr/bin/env bash
# Runs a command in a fresh desktop session of its own: a new HOME and XDG folders, a private
# session bus, an unlocked gnome-keyring answering as the Secret Service and, with --x11, an
# Xvfb display. Everything is removed afterwards.
#
#   tests/support/with-session.sh [--x11] [--screen WxHxD] [--no-keyring] -- command [args...]
#
# --screen sets the Xvfb screen (1280x1024x24 unless given).
# --no-keyring starts a bus on which no service can be activated, so no Secret Service exists.
set -euo pipefail

self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

# Second stage, run on the new bus: unlock a new login keyring, then run the command.
# The keyring daemon leaves when the bus goes away.
if [ "${1:-}" = "--inside" ]; then
  shift
  if [ "$TARNWICK_SESSION_KEYRING" = 1 ]; then
    eval "$(printf '%s' "tarnwick-test" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
  fi
  exec "$@"
fi

x11=0
screen=1280x1024x24
keyring=1
while [ $# -gt 0 ]; do
  case "$1" in
    --x11) x11=1; shift ;;
    --screen) screen="$2"; shift 2 ;;
    --no-keyring) keyring=0; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--x11] [--screen WxHxD] [--no-keyring] -- command [args...]" >&2; exit 2; }

root=$(mktemp -d /tmp/tarnwick-session.XXXXXX)
trap 'rm -rf "$root"' EXIT

export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$root/run"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 TARNWICK_SESSION_KEYRING="$keyring"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

bus=(dbus-run-session)
[ "$keyring" = 0 ] && bus+=(--config-file="$(dirname "$self")/bare-session-bus.conf")
bus+=(-- "$self" --inside "$@")

if [ "$x11" = 1 ]; then
  xvfb-run -a -s "-screen 0 $screen -nolisten tcp" "${bus[@]}"
else
  "${bus[@]}"
fi

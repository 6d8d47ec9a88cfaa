#!/usr/bin/env bash
# A private X11 desktop to try the helper on real applications: Xvfb on a free
# display, a session bus of its own (the accessibility bus is found through it),
# openbox, and the applications named on the command line (default: the GTK 3
# widget factory). Runs `command` inside it when given after --, else an
# interactive shell; everything it started stops when that ends.
#
#   tools/desktop-session.sh                       # shell with DISPLAY etc. set
#   tools/desktop-session.sh -- build/release/tools/torvixctl/torvixctl call health
#   tools/desktop-session.sh gtk3-demo -- bash -c '...'
set -euo pipefail

apps=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do apps+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#apps[@]} -eq 0 ] && apps=(gtk3-widget-factory)
command=("$@")
[ ${#command[@]} -eq 0 ] && command=("${SHELL:-bash}")

for tool in Xvfb dbus-daemon openbox; do
  command -v "$tool" >/dev/null || { echo "missing $tool: ./run test installs the test desktop" >&2; exit 69; }
done

runtime=$(mktemp -d)
chmod 700 "$runtime"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp +extension RECORD +extension XTEST \
  -noreset >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 -u "$displayfd" number
export DISPLAY=":$number" XDG_RUNTIME_DIR="$runtime"
unset NO_AT_BRIDGE

exec {busfd}<> <(:)
dbus-daemon --session --nofork --nopidfile --print-address="$busfd" >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 -u "$busfd" DBUS_SESSION_BUS_ADDRESS
export DBUS_SESSION_BUS_ADDRESS

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
# The window manager announces itself before it manages windows.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done
sleep 0.3

for app in "${apps[@]}"; do
  "$app" >/dev/null 2>&1 &
  pids+=($!)
done
sleep 1

echo "desktop ready: DISPLAY=$DISPLAY DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" >&2
"${command[@]}"

#!/usr/bin/env bash
# A private X11 desktop to try the helper on real applications: Xvfb on a free
# display (or on :N with --display N), a session bus of its own (the
# accessibility bus is found through it), openbox, and the applications named
# on the command line (default: the GTK 3 widget factory). The built torvixctl
# (build/release, else build/debug) comes first on PATH. Runs `command` inside
# it when given after --, else an interactive shell; everything it started
# stops when that ends.
#
#   tools/desktop-session.sh                       # shell with DISPLAY etc. set
#   tools/desktop-session.sh -- torvixctl call health
#   tools/desktop-session.sh --display 7 gtk3-demo -- bash -c '...'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
display=
case "${1:-}" in
  --display) display=${2:-none}; shift $(($# >= 2 ? 2 : 1)) ;;
  --display=*) display=${1#--display=}; display=${display:-none}; shift ;;
esac
if [ -n "$display" ] && ! [[ "$display" =~ ^[0-9]+$ ]]; then
  echo "--display needs a display number, such as 7 for :7" >&2
  exit 64
fi

for preset in release debug; do
  if [ -x "$root/build/$preset/tools/torvixctl/torvixctl" ]; then
    export PATH="$root/build/$preset/tools/torvixctl:$PATH"
    break
  fi
done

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
  # A helper kept with `torvixctl start` in this desktop lives in its runtime
  # folder; stop it before the folder goes, or its keeper would outlive it.
  if [ -z "${TORVIXCTL_SESSION:-}" ] && [ -S "$runtime/torvixctl/session.sock" ]; then
    torvixctl stop >/dev/null 2>&1 || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

exec {displayfd}<> <(:)
# With a number the server takes that display (and fails when it is in use);
# either way it writes the number once it accepts connections.
Xvfb ${display:+":$display"} -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp +extension RECORD +extension XTEST \
  -noreset >/dev/null 2>&1 &
pids+=($!)
if ! read -r -t 10 -u "$displayfd" number; then
  echo "the X server did not start${display:+ on :$display (is that display in use?)}" >&2
  exit 70
fi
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
command -v torvixctl >/dev/null && echo "torvixctl: $(command -v torvixctl)" >&2
"${command[@]}"

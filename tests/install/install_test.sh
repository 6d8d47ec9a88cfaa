#!/usr/bin/env bash
# cmake --install puts TorvixAutomation and torvixctl side by side in
# <prefix>/bin, and the installed torvixctl, found on PATH, runs the installed
# helper beside it (not the one in the build tree).
#   install_test.sh <build dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
session=$prefix/session
cleanup() {
  TORVIXCTL_SESSION=$session "$prefix/bin/torvixctl" stop >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in TorvixAutomation torvixctl; do
  [ -x "$prefix/bin/$program" ] || { echo "FAIL: $prefix/bin/$program was not installed"; exit 1; }
done

export PATH="$prefix/bin:$PATH" TORVIXCTL_SESSION=$session
unset TORVIX_AUTOMATION_BINARY
[ "$(command -v torvixctl)" = "$prefix/bin/torvixctl" ] || { echo "FAIL: torvixctl is not the installed one"; exit 1; }
# A kept helper stays up long enough to see which binary it runs.
torvixctl --sim start >/dev/null
pid=$(torvixctl call health | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
running=$(readlink "/proc/$pid/exe")
torvixctl stop >/dev/null
if [ "$running" != "$prefix/bin/TorvixAutomation" ]; then
  echo "FAIL: the installed torvixctl ran $running"
  exit 1
fi
echo "1 passed, 0 failed"

#!/usr/bin/env bash
# Refreshes the example blocks of docs/protocol.md from a real run of the helper
# on the built-in simulated desktop.
#
#   tools/protocol-examples.sh [NAME...]
#
# NAME is a method (health, element.find, ...) or one of the extra examples
# "failure" and "recording-events"; without names every example is refreshed.
# Each example starts its own helper through torvixctl (so each one sees the
# desktop as it is at start-up), sends its request (after the requests it
# needs first, for the stateful methods), and writes the request and the
# answer into the fenced block that follows the line
# "<!-- example: NAME -->" in the document, replacing the block that was there.
# Running it again refreshes every block; nothing else in the document changes.
#
# A method the helper answers with "method_not_found" is skipped and its block
# left as it was. An example whose answer is not the expected success (or, for
# "failure", the expected failure) is reported and left as it was too, and the
# script then exits with status 1.
#
# Environment:
#   TORVIXCTL     the torvixctl binary (default: build/release/tools/torvixctl/torvixctl)
#   PROTOCOL_DOC  the document to update (default: docs/protocol.md)
# Needs jq and sha256sum; the "recording-events" example also needs python3,
# to speak to the simulated desktop's control socket (skipped without it).
# The examples are called by name (ex_<name>), which shellcheck cannot follow.
# shellcheck disable=SC2317
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ctl=${TORVIXCTL:-$root/build/release/tools/torvixctl/torvixctl}
doc=${PROTOCOL_DOC:-$root/docs/protocol.md}

die() { printf 'protocol-examples: %s\n' "$*" >&2; exit 2; }
note() { printf 'protocol-examples: %s\n' "$*" >&2; }

command -v jq >/dev/null || die "needs jq"
command -v sha256sum >/dev/null || die "needs sha256sum"
[ -x "$ctl" ] || die "no torvixctl at $ctl (build it, or set TORVIXCTL)"
[ -f "$doc" ] || die "no document at $doc"

work=$(mktemp -d "${TMPDIR:-/tmp}/protocol-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ----- the built-in desktop -------------------------------------------------
# What the examples rely on; see platform/sim for the built-in scenario.

notes=com.example.notes
notes_window=$(jq -nc --arg b "$notes" '{bundleId: $b}')
save=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXToolbar"}, {role: "AXButton", title: "Save"}]}')
text_area=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXTextArea", identifier: "notes-body"}]}')
links=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXWebArea"}, {role: "AXLink"}]}')
# The calculator's window holds nothing sensitive, so it may be pictured.
calc=com.example.calc
calc_window=$(jq -nc --arg b "$calc" '{bundleId: $b}')
# Installed but not running at start-up.
editor=com.example.editor
# The desktop application's own window, owned by the helper's parent.
parent_window=4300
absent=com.example.absent

# ----- talking to the helper --------------------------------------------------

# One request through `torvixctl --sim call`. Sets `request` and `answer`.
call() {
  local method=$1 params=$2 status=0
  answer=$("$ctl" --sim call "$method" "$params" 2>"$work/ctl.stderr") || status=$?
  if [ -z "$answer" ]; then
    note "$method: no answer (torvixctl status $status): $(head -c 400 "$work/ctl.stderr")"
    return 1
  fi
  request=$(jq -c --arg m "$method" --argjson p "$params" '{id: .id, method: $m, params: $p}' <<<"$answer")
}

# A session of several requests on one helper, through `torvixctl --sim repl`.
session_start() {
  in_session=1
  : >"$work/events"
  session_next=1
  local control_args=()
  [ -n "${control_socket:-}" ] && control_args=(--sim-control "$control_socket")
  coproc CTL { exec "$ctl" --sim "${control_args[@]}" repl 2>"$work/ctl.stderr"; }
}

session_end() {
  local in=${CTL[1]:-} out=${CTL[0]:-}
  [ -n "$in" ] && eval "exec $in>&-"
  wait "$CTL_PID" 2>/dev/null || true
  [ -n "$out" ] && eval "exec $out<&-"
  in_session=0
  control_socket=
}

# Reads one line from the session into `line`; event lines are kept in the
# events file as well.
session_read() {
  IFS= read -r -t "${1:-30}" -u "${CTL[0]}" line || return 1
  if jq -e 'has("event")' >/dev/null 2>&1 <<<"$line"; then printf '%s\n' "$line" >>"$work/events"; fi
}

# Sends one request and waits for its answer. Sets `request` and `answer`.
ask() {
  local method=$1 params=$2 id
  answer=''
  id=$((session_next++))
  request=$(jq -nc --arg id "$id" --arg m "$method" --argjson p "$params" '{id: $id, method: $m, params: $p}')
  printf '%s\n' "$request" >&"${CTL[1]}"
  while session_read 60; do
    if jq -e --arg id "$id" '.id == $id and has("ok")' >/dev/null 2>&1 <<<"$line"; then
      answer=$line
      return 0
    fi
  done
  note "$method: no answer in the session: $(head -c 400 "$work/ctl.stderr")"
  return 1
}

# Waits until the events file holds `count` lines of event `name`.
await_events() {
  local name=$1 count=$2 deadline=$((SECONDS + 5))
  while [ "$(jq -c --arg n "$name" 'select(.event == $n)' "$work/events" | wc -l)" -lt "$count" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    session_read 1 || true
  done
}

# Like `ask`, but a failure answer ends the example (for the requests an
# example needs before the one it shows).
require() {
  ask "$@" || return 1
  ok && return 0
  # A method the helper lacks is reported once, for the whole example.
  if [ "$(jq -r '.error.code' <<<"$answer")" != method_not_found ]; then
    note "$1 (set-up step) failed: $(jq -c '.error' <<<"$answer")"
  fi
  return 1
}

ok() { jq -e '.ok == true' >/dev/null <<<"$answer"; }
result() { jq -c ".result | $1" <<<"$answer"; }

# One request to the simulated desktop's control socket.
control() {
  python3 - "$control_socket" "$1" 2>/dev/null <<'PY'
import socket, sys
with socket.socket(socket.AF_UNIX) as s:
    s.settimeout(10)
    s.connect(sys.argv[1])
    s.sendall(sys.argv[2].encode() + b"\n")
    print(s.makefile().readline().strip())
PY
}

# The process's start time as ISO 8601, from the kernel's process table.
process_started_at() {
  local ticks boot hz
  ticks=$(sed 's/.*) //' "/proc/$1/stat" | awk '{print $20}')
  boot=$(awk '/^btime/ {print $2}' /proc/stat)
  hz=$(getconf CLK_TCK)
  date -u -d "@$(awk -v b="$boot" -v t="$ticks" -v h="$hz" 'BEGIN {printf "%.3f", b + t / h}')" +%Y-%m-%dT%H:%M:%S.%3NZ
}

# SHA-256 of the text, as unpadded base64url (43 characters).
base64url_sha256() {
  local hex escaped='' i
  hex=$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)
  for ((i = 0; i < ${#hex}; i += 2)); do escaped+="\\x${hex:i:2}"; done
  # The format is the digest's bytes written as \x escapes.
  # shellcheck disable=SC2059
  printf "$escaped" | base64 -w0 | tr '+/' '-_' | tr -d '='
}

# ----- writing blocks -------------------------------------------------------

# Base64 image data is shortened in the document.
shorten='walk(if type == "object" then with_entries(
    if .key == "data" and (.value | type) == "string" and (.value | length) > 64 then .value = "<base64 …>"
    elif .key == "previewDataUrl" and (.value | type) == "string" and (.value | startswith("data:image/jpeg;base64,"))
      and (.value | length) > 64 then .value = "data:image/jpeg;base64,<base64 …>"
    else . end) else . end)'

# Writes the block for example `name`: an optional comment, the request line,
# the answer, and optionally event lines.
write_block() {
  local name=$1 comment=${2:-} events=${3:-}
  {
    printf '```jsonc\n'
    [ -n "$comment" ] && printf '// %s\n' "$comment"
    printf '// request\n%s\n' "$(jq -c "$shorten" <<<"$request")"
    printf '// answer\n%s\n' "$(jq "$shorten" <<<"$answer")"
    if [ -n "$events" ]; then
      printf '// event lines\n'
      jq -c "$shorten" <<<"$events"
    fi
    printf '```\n'
  } >"$work/$name.block"
}

# ----- the examples ---------------------------------------------------------

ex_health() { call health '{}'; }
ex_capabilities() { call capabilities '{}'; }
ex_shutdown() { call shutdown '{}'; }
ex_permissions.request() { call permissions.request '{"permission":"screenRecording"}'; }
ex_app.launch() { call app.launch "$(jq -nc --arg b "$editor" '{bundleId: $b, waitForWindowMs: 2000}')"; }
ex_app.attach() { call app.attach "$(jq -nc --arg b "$notes" '{bundleId: $b}')"; }
ex_app.close() { call app.close "$(jq -nc --arg b "$calc" '{bundleId: $b, timeoutMs: 3000}')"; }
ex_window.get() { call window.get "$(jq -nc --argjson s "$notes_window" '{selector: $s}')"; }
ex_window.activate() { call window.activate "$(jq -nc --argjson s "$notes_window" '{selector: $s, timeoutMs: 2000}')"; }
ex_window.wait() {
  call window.wait "$(jq -nc --argjson s "$notes_window" '{selector: $s, state: "focused", timeoutMs: 2000}')"
}
# A number the built-in desktop lists nowhere: gone at once.
ex_window.waitGone() { call window.waitGone '{"windowId":"9999","timeoutMs":1000}'; }
ex_window.setState() {
  call window.setState "$(jq -nc --argjson s "$calc_window" '{selector: $s, state: "minimized", timeoutMs: 2000}')"
}
ex_window.describe() { call window.describe "$(jq -nc --argjson s "$calc_window" '{selector: $s}')"; }

ex_element.inspectPoint() {
  session_start
  require element.find "$(jq -nc --argjson s "$save" '{selector: $s, timeoutMs: 2000}')" || return 1
  local at
  at=$(result '.element.frame | {x: (.x + .width / 2), y: (.y + .height / 2)}')
  ask element.inspectPoint "$at"
}
ex_element.inspectFocus() {
  session_start
  require element.input "$(jq -nc --argjson s "$text_area" '{selector: $s, text: "Shopping list", timeoutMs: 2000}')" ||
    return 1
  comment="after element.input into the text area, which gave it the focus"
  ask element.inspectFocus '{}'
}
ex_element.find() { call element.find "$(jq -nc --argjson s "$save" '{selector: $s, timeoutMs: 2000}')"; }
ex_element.findAll() { call element.findAll "$(jq -nc --argjson s "$links" '{selector: $s, maxResults: 5}')"; }
ex_element.tree() { call element.tree "$(jq -nc --argjson s "$notes_window" '{selector: $s, maxDepth: 1}')"; }
ex_element.wait() {
  call element.wait "$(jq -nc --argjson s "$save" '{selector: $s, state: "enabled", timeoutMs: 2000}')"
}
ex_element.getDetails() {
  call element.getDetails "$(jq -nc --argjson s "$save" '{selector: $s, attributes: ["AXRoleDescription", "AXHelp"]}')"
}
ex_element.click() { call element.click "$(jq -nc --argjson s "$save" '{selector: $s, timeoutMs: 2000}')"; }
ex_element.input() {
  call element.input "$(jq -nc --argjson s "$text_area" '{selector: $s, text: "Hello from the protocol reference", timeoutMs: 2000}')"
}
ex_keyboard.sendKeys() {
  call keyboard.sendKeys "$(jq -nc --argjson s "$text_area" '{keys: ["cmd+a", "delete"], selector: $s, timeoutMs: 2000}')"
}

# Observes `requested` with a strict tree and prepares a click on it. Leaves
# the prepare's request and answer in `request` and `answer`.
observe_and_prepare() {
  local requested=$1 binding selector_text
  require element.tree "$(jq -nc --argjson s "$requested" '{selector: $s, strict: true, maxDepth: 1, maxNodes: 1}')" ||
    return 1
  binding=$(result '.binding')
  selector_text=$(result '.nodes[0].selector')
  ask exploration.prepare "$(jq -nc --argjson r "$requested" --arg s "$selector_text" --argjson b "$binding" \
    --arg d "$(printf '%s' "$selector_text" | sha256sum | cut -d' ' -f1)" \
    --arg v "$(base64url_sha256 "")" \
    '{jobId: "job-1", operationId: "press-save", operationType: "mac.element.click", requested: $r,
      selector: $s, binding: $b, passwordState: "clear", locatorDigest: $d, valueDigest: $v}')"
}
ex_exploration.prepare() {
  session_start
  comment="after element.tree with strict true on the same selector, which gave the binding and the selector"
  observe_and_prepare "$save"
}
ex_exploration.commit() {
  session_start
  observe_and_prepare "$save" || return 1
  ok || { note "exploration.prepare (set-up step) failed: $(jq -c '.error' <<<"$answer")"; return 1; }
  comment="after element.tree (strict) and exploration.prepare of a click on the Save button"
  ask exploration.commit "$(jq -c '.result | {preparationId, jobId, operationId, operationType}' <<<"$answer")"
}
ex_exploration.picture() {
  session_start
  require element.tree "$(jq -nc --argjson s "$calc_window" '{selector: $s, strict: true, maxDepth: 1, maxNodes: 1}')" ||
    return 1
  comment="after element.tree with strict true on the window, which gave the binding"
  ask exploration.picture "$(result '{binding: .binding}')"
}

ex_screen.capture() {
  call screen.capture '{"imageFormat":"jpeg","region":{"x":0,"y":0,"width":320,"height":200}}'
}
ex_capture.targets() { call capture.targets '{}'; }
ex_capture.targetAtPoint() {
  session_start
  require window.get "$(jq -nc --argjson s "$notes_window" '{selector: $s}')" || return 1
  ask capture.targetAtPoint "$(result '.window.frame | {x: (.x + 20), y: (.y + 20)}')"
}

# Registers the desktop application's window (owned by torvixctl, the
# helper's parent) as excluded.
replace_exclusions() {
  generation=$(cat /proc/sys/kernel/random/uuid)
  ask capture.exclusions.replace "$(jq -nc --arg g "$generation" --argjson pid "$CTL_PID" \
    --arg at "$(process_started_at "$CTL_PID")" --arg w "$parent_window" \
    '{ownerGeneration: $g, supervisor: {processId: $pid, processStartedAt: $at}, windows: [{windowId: $w}]}')"
}
ex_capture.exclusions.replace() { session_start; replace_exclusions; }
ex_capture.exclusions.verify() {
  session_start
  replace_exclusions || return 1
  ok || { note "capture.exclusions.replace (set-up step) failed: $(jq -c '.error' <<<"$answer")"; return 1; }
  comment="after capture.exclusions.replace by the same generation"
  ask capture.exclusions.verify "$(jq -nc --arg g "$generation" '{ownerGeneration: $g}')"
}
ex_capture.exclusions.clear() {
  session_start
  replace_exclusions || return 1
  ok || { note "capture.exclusions.replace (set-up step) failed: $(jq -c '.error' <<<"$answer")"; return 1; }
  comment="after capture.exclusions.replace by the same generation"
  ask capture.exclusions.clear "$(jq -nc --arg g "$generation" '{ownerGeneration: $g}')"
}

ex_recording.start() { call recording.start '{"captureMouseMove":false}'; }
ex_recording.stop() {
  session_start
  require recording.start '{}' || return 1
  comment="after recording.start"
  ask recording.stop "$(result '{recordingId}')"
}

ex_failure() {
  expect_failure=1
  call window.get "$(jq -nc --arg b "$absent" '{selector: {bundleId: $b}}')"
}

# The user clicks the Save button and presses a key while a recording runs.
ex_recording-events() {
  command -v python3 >/dev/null || { note "recording-events: needs python3; skipped"; return 3; }
  control_socket="$work/control.sock"
  session_start
  require element.find "$(jq -nc --argjson s "$save" '{selector: $s, timeoutMs: 2000}')" || return 1
  local input
  # shellcheck disable=SC2016 # $p is jq's
  input=$(result '.element.frame | {x: (.x + .width / 2), y: (.y + .height / 2)} as $p | {op: "userInput", events: [
      {type: "leftMouseDown", x: $p.x, y: $p.y, clickState: 1}, {type: "leftMouseUp", x: $p.x, y: $p.y, clickState: 1},
      {type: "keyDown", keyCode: 4, flags: 0, characters: "h", charactersIgnoringModifiers: "h"}]}')
  require recording.start '{"enrichElements":true}' || return 1
  local started_request=$request started_answer=$answer
  control "$input" >/dev/null || { note "recording-events: the control socket did not answer"; return 1; }
  await_events capture 3 || { note "recording-events: fewer than 3 capture lines arrived"; return 1; }
  events=$(cat "$work/events")
  request=$started_request
  answer=$started_answer
  comment="the user then clicks the Save button and presses the h key (through the simulated desktop's control socket)"
}

# ----- beyond the specified methods ----------------------------------------------

wrap=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXCheckBox", identifier: "wrap-lines"}]}')
draft=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXGroup", identifier: "draft-card"}]}')
trash=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXGroup", identifier: "trash"}]}')
folders=$(jq -nc --arg b "$notes" '{bundleId: $b, path: [{role: "AXList", identifier: "folders"}]}')
save_tooltip=$(jq -nc --arg b "$notes" \
  '{bundleId: $b, path: [{role: "AXToolbar"}, {role: "AXButton", title: "Save"}, {role: "AXHelpTag"}]}')

ex_element.hover() {
  call element.hover "$(jq -nc --argjson s "$save" --argjson w "$save_tooltip" \
    '{selector: $s, waitFor: $w, waitTimeoutMs: 2000, timeoutMs: 2000}')"
}
ex_element.drag() {
  call element.drag "$(jq -nc --argjson s "$draft" --argjson t "$trash" '{selector: $s, target: $t, steps: 5}')"
}
ex_mouse.move() { call mouse.move '{"x":400,"y":300}'; }
ex_mouse.click() { call mouse.click '{"x":168,"y":130,"clickCount":2,"modifiers":["shift"]}'; }
ex_mouse.scroll() { call mouse.scroll '{"x":400,"y":300,"deltaY":3}'; }
ex_element.toggle() { call element.toggle "$(jq -nc --argjson s "$wrap" '{selector: $s, state: true}')"; }
ex_element.select() { call element.select "$(jq -nc --argjson s "$folders" '{selector: $s, item: "Work"}')"; }
ex_clipboard.write() { call clipboard.write '{"text":"Shopping list: milk, eggs"}'; }
ex_clipboard.read() {
  session_start
  require clipboard.write '{"text":"Shopping list: milk, eggs"}' || return 1
  comment="after clipboard.write of the same text"
  ask clipboard.read '{}'
}

# ----- running them ---------------------------------------------------------

all=(health capabilities shutdown permissions.request app.launch app.attach app.close window.get window.activate
  window.wait element.inspectPoint element.inspectFocus element.find element.findAll element.tree element.wait
  element.getDetails element.click element.input keyboard.sendKeys exploration.prepare exploration.commit
  exploration.picture screen.capture capture.targets capture.targetAtPoint capture.exclusions.replace
  capture.exclusions.verify capture.exclusions.clear recording.start recording.stop failure recording-events
  element.hover element.drag mouse.move mouse.click mouse.scroll element.toggle element.select clipboard.read
  clipboard.write window.waitGone window.setState window.describe)

names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

failed=0
in_session=0
control_socket=
for name in "${names[@]}"; do
  declare -F "ex_$name" >/dev/null || die "no example named $name"
  grep -qxF "<!-- example: $name -->" "$doc" || die "the document has no placeholder for $name"
  request='' answer='' comment='' events='' expect_failure=0 status=0
  "ex_$name" || status=$?
  if [ "$in_session" -eq 1 ]; then session_end; fi
  if [ "$status" -eq 3 ]; then continue; fi
  code=$(jq -r '.error.code // empty' <<<"${answer:-"{}"}")
  if [ "$code" = method_not_found ]; then
    note "$name: not implemented by this helper yet (method_not_found); block left as it was"
    continue
  fi
  # A step that failed leaves no example, whatever answer came before it.
  if [ "$status" -ne 0 ] || [ -z "$answer" ]; then
    note "$name: no example taken; block left as it was"
    failed=1
    continue
  fi
  if { [ "$expect_failure" -eq 1 ] && ok; } || { [ "$expect_failure" -eq 0 ] && ! ok; }; then
    note "$name: unexpected answer, block left as it was: $(jq -c '.error // .result' <<<"$answer" | head -c 400)"
    failed=1
    continue
  fi
  write_block "$name" "$comment" "$events"
done

# Puts every new block after its placeholder, dropping the block that directly
# followed it before.
awk -v dir="$work" '
  skipping { if ($0 == "```") skipping = 0; next }
  replaced { replaced = 0; if ($0 ~ /^```/) { skipping = 1; next } }
  /^<!-- example: .* -->$/ {
    print
    name = $0
    sub(/^<!-- example: /, "", name)
    sub(/ -->$/, "", name)
    file = dir "/" name ".block"
    if ((getline block < file) > 0) {
      print block
      while ((getline block < file) > 0) print block
      close(file)
      replaced = 1
    }
    next
  }
  { print }
' "$doc" >"$work/doc.md"
if ! cmp -s "$work/doc.md" "$doc"; then cat "$work/doc.md" >"$doc"; fi
exit "$failed"

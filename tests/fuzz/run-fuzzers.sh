#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each, starting
# from its seed corpus in tests/fuzz/corpus/<target>/, and reports what it found.
#
#   tests/fuzz/run-fuzzers.sh build/fuzz                  every target
#   tests/fuzz/run-fuzzers.sh build/fuzz fuzz_request     only the ones named
#   TORVIX_FUZZ_SECONDS=600 tests/fuzz/run-fuzzers.sh build/fuzz
#
# The seeds are never changed: what a run learns goes to <build>/fuzz-corpus/,
# and is reused by the next run in the same build folder. A crash, a broken
# property, a time-out (a hang) or running out of memory stops that target,
# leaves the input in <build>/fuzz-findings/ and makes the whole run fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run-fuzzers.sh <fuzz build folder> [target...]}
shift
seconds=${TORVIX_FUZZ_SECONDS:-60}
# One input taking this long counts as a hang. The request target's slowest
# inputs (several captures on the simulated desktop) take well under a second.
per_input=${TORVIX_FUZZ_INPUT_SECONDS:-20}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/tests/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/tests/fuzz" >&2; exit 1; }

mkdir -p "$build/fuzz-findings" "$build/fuzz-logs"
failed=()
for t in "${targets[@]}"; do
  binary="$build/tests/fuzz/$t"
  [ -x "$binary" ] || { echo "$t: no such target in $build/tests/fuzz" >&2; failed+=("$t"); continue; }
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  log="$build/fuzz-logs/$t.log"
  # The targets that read JSON start from its syntax and the helper's keys.
  dict=()
  case "$t" in fuzz_iso8601 | fuzz_uuid) ;; *) dict=(-dict="$here/json.dict") ;; esac
  printf '%-18s %4ss ... ' "$t" "$seconds"
  if "$binary" -max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-findings/$t-" "${dict[@]}" "$corpus" "$here/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "clean (${runs:-?} runs, ${cov:-cov: ?})"
  else
    echo "FOUND SOMETHING"
    grep -E "ERROR|runtime error|property broken|internal error|quotes request text|SUMMARY|Test unit written" "$log" |
      head -12 | sed 's/^/    /'
    echo "    full output: $log"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $build/fuzz-findings/)" >&2
  exit 1
fi
echo "every target ran clean"

#!/usr/bin/env bash
# Fails, naming each file, when a C++ source of the repository is not formatted
# as .clang-format says. ./run test runs it first; `tools/check-format.sh --fix`
# formats the files in place. The formatter's version is pinned (its output
# differs between versions); ./run installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=${TORVIX_CLANG_FORMAT:-clang-format-14}
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter is not installed (./run installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.c' '*.h')
else
  mapfile -t files < <(find core platform helper tools tests bench clients -name '*.[ch]pp' 2>/dev/null | sort)
fi
if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
# The files a run of the formatter finds unformatted; each finding names its
# file first.
unformatted_among() {
  "$formatter" --dry-run --Werror "$@" 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' |
    sort -u
}
# One run over every file, then the files it named once more, one by one: a
# CI run once saw dozens of untouched files named that every later run,
# before and after, found formatted. A file that is really unformatted is
# named both times; one named only the first time is said so, not failed.
mapfile -t flagged < <(unformatted_among "${files[@]}")
unformatted=()
for file in "${flagged[@]}"; do
  if [ -n "$(unformatted_among "$file")" ]; then unformatted+=("$file"); fi
done
if [ ${#flagged[@]} -gt ${#unformatted[@]} ]; then
  echo "check-format: $(( ${#flagged[@]} - ${#unformatted[@]} )) files named by the first run are formatted" >&2
fi
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "These files are not formatted (tools/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"

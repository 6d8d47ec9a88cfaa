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
# One run over every file; each finding names its file first.
mapfile -t unformatted < <("$formatter" --dry-run --Werror "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "These files are not formatted (tools/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"

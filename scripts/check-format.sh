#!/usr/bin/env bash
# Fails when a C++ file in the tree differs from what clang-format makes of it, and names the files.
# `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; fi
drift=()
while IFS= read -r -d '' file; do
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then
    if [ "$fix" = 1 ]; then clang-format --style=file -i "$file"; else drift+=("$file"); fi
  fi
done < <(git ls-files -z -- '*.cc' '*.h' '*.c')
if [ "${#drift[@]}" -gt 0 ]; then
  printf 'not formatted (run scripts/check-format.sh --fix):\n' >&2
  printf '  %s\n' "${drift[@]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds every libFuzzer target (src/*/*_fuzz.cc) with clang and runs each for a while, starting
# from its seed corpus in tests/fuzz/corpus/<target>/ (which also keeps every input that once
# crashed a target, as a regression case). New inputs go to build/fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds per target, default 30] [target name ...]
# A target without a seed corpus, or one that crashes, leaks, times out or runs out of memory,
# fails the run; its input is left in build/fuzz/crashes/ to be added to the seed corpus once
# fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}; shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ls src/*/*_fuzz.cc | xargs -n1 basename | sed 's/\.cc$//')
fi
scripts/build.sh fuzz --target "${targets[@]}"
mkdir -p build/fuzz/crashes
failed=()
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -name "$t" -type f -perm -u+x | head -n1)
  seeds="tests/fuzz/corpus/$t"
  corpus="build/fuzz/corpus/$t"; mkdir -p "$corpus"
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "== $t: no seed corpus in $seeds" >&2
    failed+=("$t")
    continue
  fi
  echo "== $t"
  if "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build/fuzz/crashes/$t-" "$corpus" "$seeds" >"build/fuzz/$t.log" 2>&1; then
    tail -n 1 "build/fuzz/$t.log"
  else
    tail -n 30 "build/fuzz/$t.log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in build/fuzz/crashes/)" >&2
  exit 1
fi

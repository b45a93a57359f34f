#!/usr/bin/env bash
# Builds every libFuzzer target (src/*/*_fuzz.cc) with clang and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 30] [target name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}; shift || true
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSV_SANITIZE=fuzzer -DSV_FUZZ=ON -DSV_BUILD_TESTS=OFF \
  -DSV_WERROR=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ls src/*/*_fuzz.cc | xargs -n1 basename | sed 's/\.cc$//')
fi
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -name "$t" -type f -perm -u+x | head -n1)
  corpus="build/fuzz/corpus/$t"; mkdir -p "$corpus"
  echo "== $t"
  "$bin" -max_total_time="$seconds" -max_len=65536 "$corpus" 2>&1 | tail -n 2
done

#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release|asan|tsan [cmake --build args...]
# release: optimised, no tests (build/release); asan: ASan+UBSan with tests (build/asan);
# tsan: TSan with tests (build/tsan); fuzz: clang libFuzzer targets, no tests (build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}; shift || true
jobs=${SV_JOBS:-$(nproc)}
case "$flavour" in
  # Optimised builds do not stop on warnings: the optimiser's false positives differ between
  # compiler versions, and a user's build must not fail on one (the test builds keep -Werror).
  release) args=(-DCMAKE_BUILD_TYPE=Release -DSV_BUILD_TESTS=OFF -DSV_WERROR=OFF) ;;
  bench) args=(-DCMAKE_BUILD_TYPE=Release -DSV_BUILD_TESTS=OFF -DSV_BUILD_BENCH=ON -DSV_WERROR=OFF) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DSV_SANITIZE=address) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSV_SANITIZE=thread) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DSV_SANITIZE=fuzzer -DSV_FUZZ=ON -DSV_BUILD_TESTS=OFF -DSV_WERROR=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
# A compiler cache kept outside the checkout, where the machine keeps it, makes a rebuild of
# unchanged sources (a new clone, another flavour's headers untouched) nearly free. Paths are
# hashed relative to the checkout, so clones in other folders share it. Optional: without ccache
# the build is the same, only slower.
if command -v ccache >/dev/null 2>&1 && [ "${SV_NO_CCACHE:-}" != 1 ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  args+=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$jobs" "$@"

#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release|asan|tsan [cmake --build args...]
# release: optimised, no tests (build/release); asan: ASan+UBSan with tests (build/asan);
# tsan: TSan with tests (build/tsan).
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
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$jobs" "$@"

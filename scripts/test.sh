#!/usr/bin/env bash
# Installs the dependencies, builds the tree under ASan+UBSan and runs every test, then runs the
# concurrency tests again under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh asan
(cd build/asan && ctest --output-on-failure -j "$(nproc)")
scripts/build.sh tsan --target sv_tsan_tests
(cd build/tsan && ctest --output-on-failure -L tsan -j "$(nproc)")

#!/usr/bin/env bash
# Installs the dependencies, builds the tree under ASan+UBSan and runs every test, then runs the
# concurrency tests again under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The tree is kept in clang-format's shape; a drifting file fails the run before anything builds.
scripts/check-format.sh
scripts/build.sh asan
# A test that fails is run once more; ctest's log still shows the first failure, so a flaky test
# is seen and mended rather than hidden for good.
(cd build/asan && ctest --output-on-failure -j "$(nproc)" --repeat until-pass:2)
scripts/build.sh tsan --target sv_tsan_tests
(cd build/tsan && ctest --output-on-failure -L tsan -j "$(nproc)")

#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it in the foreground on a demo
# configuration under a scratch directory. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/src/agent/sorvel-agent "$@"

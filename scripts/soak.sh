#!/usr/bin/env bash
# A bounded soak of the agent against the bundled stand-ins: syncs of a changing web root,
# protection-extension traffic, firewall address lists and settings changes, for a while, with
# the agent's memory, threads and descriptors sampled once a second. Not part of the tests.
#
#   scripts/soak.sh [minutes, default 30] [agent binary, default build/release/src/agent/sorvel-agent]
#   scripts/soak.sh 30 build/asan/src/agent/sorvel-agent   # the same under ASan, leak check at exit
#
# Everything runs in private mount and network namespaces (the firewall changes are the
# namespace's own; /var/lib is a private tmpfs). The samples go to soak-samples.csv in the scratch
# folder, which is kept and named at the end; the summary says whether the figures stayed flat
# after the first five minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
agent=${2:-build/release/src/agent/sorvel-agent}
if [[ ! -x "$agent" ]]; then
  scripts/build.sh release --target sorvel-agent
fi
agent=$(readlink -f "$agent")
scratch=$(mktemp -d /tmp/sorvel-soak.XXXXXX)
echo "soak: scratch folder $scratch" >&2
exec unshare -m -n sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /var/lib &&
  ip link set lo up && exec "$@"' sh python3 scripts/soak_run.py "$agent" "$scratch" "$minutes"

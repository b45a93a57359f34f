#!/usr/bin/env bash
# Installs the dependencies, builds the agent and shows its main jobs: the agent runs against the
# bundled cloud stand-in and a real S3-compatible store on loopback; it is configured, answers a
# simulated PHP extension, syncs a small sample web root (quarantining the known-malicious files)
# and loads an address list into nftables, and a summary of each is printed. The agent keeps running
# in the foreground with its log on standard output; the agent's fixed state directory
# (/var/lib/sorvel-agent) is a private tmpfs of the demo, so the host's paths are never touched.
#
#   scripts/demo.sh                        # Ctrl-C stops the agent (exit status 0)
#   scripts/demo.sh --exit-after-summary   # stops once the summary is printed
#   SV_DEMO_SKIP_BUILD=1 SV_DEMO_AGENT=path/to/sorvel-agent scripts/demo.sh
#
# While it runs, `kill -HUP <pid>` reloads the agent and `kill -USR1 <pid>` stops running
# syncs; the pid is printed at start. Everything the demo started and its scratch directory go
# away on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

if [[ -z "${SV_DEMO_SKIP_BUILD:-}" ]]; then
  scripts/install-deps.sh
  scripts/build.sh release --target sorvel-agent
fi
agent=${SV_DEMO_AGENT:-$src/build/release/src/agent/sorvel-agent}
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }

scratch=$(mktemp -d /tmp/sorvel-demo.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A private mount namespace gives the agent its own empty /var/lib (its fixed state directory);
# a private network namespace gives it its own loopback, extension sockets and firewall tables,
# so the demo never touches the host's. The driver starts the object store (Swift with s3api)
# and the cloud stand-in on 127.0.0.1, makes a sample web root, runs the agent, configures it,
# talks to it as a PHP extension, queues a sync and prints a summary of each; the agent then
# keeps running until Ctrl-C.
set +e
unshare -m -n sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /var/lib &&
  ip link set lo up && exec "$@"' sh python3 scripts/demo_run.py "$agent" "$scratch" "$@"
status=$?
echo "demo: finished with status $status" >&2
exit "$status"

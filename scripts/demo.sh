#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it in the foreground against the bundled
# cloud stand-in, with a demo configuration and demo directories under a scratch directory and
# the log on standard error. The agent's fixed state directory (/var/lib/sorvel-agent) is a
# private tmpfs of the demo, so the host's real agent paths are never touched.
#
#   scripts/demo.sh            # Ctrl-C stops the agent (exit status 0)
#   SV_DEMO_SKIP_BUILD=1 SV_DEMO_AGENT=path/to/sorvel-agent scripts/demo.sh
#
# While it runs, `kill -HUP <pid>` reloads it and `kill -USR1 <pid>` is counted; the pid is
# printed at start. Everything the demo started and its scratch directory go away on exit.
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
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The cloud stand-in: registration, heartbeats and the command long-poll on 127.0.0.1.
python3 tests/cloud_standin/standin.py --port-file "$scratch/standin.port" >/dev/null &
children+=($!)
for _ in $(seq 100); do [[ -s "$scratch/standin.port" ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$scratch/standin.port")"

# The registration answer carries the start-up settings: storage credentials for a store the
# demo does not run (nothing is uploaded while the API answers) and a metadata MAC key.
python3 - "$url" <<'PY'
import base64, json, os, sys, urllib.request
settings = {
    "s3": {"bucket": "demo", "region": "us-east-1", "access_key": "demo", "secret_key": "demo",
           "endpoint_override": "http://127.0.0.1:9", "use_path_style": True},
    "xattr_mac": {"keys": [{"key": base64.b64encode(os.urandom(32)).decode(), "epoch": 1}]},
}
login = {"enterprise_id": "demo-enterprise", "agent_id": "demo-agent", "session_id": "demo",
         "state": {"last_scan_start_time": 0},
         "commands": [{"task": "settings", "settings": settings}]}
req = urllib.request.Request(sys.argv[1] + "/_control/login", data=json.dumps(login).encode(),
                             method="POST")
urllib.request.urlopen(req, timeout=10).read()
PY

mkdir -p "$scratch/www/site1" "$scratch/quarantine"
printf '<?php echo "hello";\n' > "$scratch/www/site1/index.php"
cat > "$scratch/sorvel-agent.conf" <<CONF
; Demo configuration (see packaging/sorvel-agent.conf.example).
client_id = demo-client
client_secret = demo-secret
tags = demo
base = $scratch/www/
quarantine.global = $scratch/quarantine/
CONF

echo "demo: scratch $scratch, cloud stand-in $url" >&2
# A private mount namespace gives the agent its own empty /var/lib.
unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /var/lib && exec "$@"' sh \
  "$agent" --sorvel_dir "$scratch/cache/" --customer_config "$scratch/sorvel-agent.conf" \
  --log_file - --service_url "$url" --verbose &
agent_pid=$!
children+=($agent_pid)
echo "demo: agent pid $agent_pid (Ctrl-C to stop)" >&2
set +e
wait "$agent_pid"
status=$?
echo "demo: agent exited with status $status" >&2
exit "$status"

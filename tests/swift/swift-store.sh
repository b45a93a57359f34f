#!/bin/bash
# A real S3-compatible store for tests: OpenStack Swift with s3api, on loopback only.
#   swift-store.sh start DIR   prints the endpoint (http://127.0.0.1:PORT) once /healthcheck is OK
#   swift-store.sh stop DIR    stops the processes this script started in DIR (idempotent)
# Credentials: access key test:tester, secret testing, region us-east-1, path-style addressing.
# Everything (configs, rings, data, logs, pids) lives under DIR; ports are picked free at run time.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

stop_store() {
  [ -f "$dir/pids" ] || return 0
  while read -r pid; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
  done <"$dir/pids"
  for _ in $(seq 50); do
    alive=0
    while read -r pid; do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && alive=1
    done <"$dir/pids"
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  while read -r pid; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done <"$dir/pids"
  rm -f "$dir/pids"
}

free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

start_store() {
  stop_store
  rm -rf "$dir/etc" "$dir/srv" "$dir/run" "$dir/log"
  mkdir -p "$dir/etc" "$dir/srv/d1" "$dir/run" "$dir/log"
  read -r p_mc p_acc p_con p_obj p_proxy < <(free_ports 5)

  local etc=$dir/etc
  # 1-replica rings built in one python process (swift-ring-builder starts python per step).
  /usr/bin/python3 - "$etc" "$p_obj" "$p_con" "$p_acc" <<'PY' || { echo "ring build failed" >&2; exit 1; }
import os, sys
from swift.common.ring import RingBuilder
etc = sys.argv[1]
for name, port in (("object", sys.argv[2]), ("container", sys.argv[3]), ("account", sys.argv[4])):
    b = RingBuilder(8, 1, 1)
    b.add_dev({"region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
               "device": "d1", "weight": 100})
    b.rebalance()
    b.save(os.path.join(etc, name + ".builder"))
    b.get_ring().save(os.path.join(etc, name + ".ring.gz"))
PY
  for kind in object:$p_obj container:$p_con account:$p_acc; do
    local name=${kind%%:*} port=${kind##*:}
    cat >"$etc/$name-server.conf" <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 0
user = root
mount_check = false
swift_dir = $etc
devices = $dir/srv
log_name = $name-server
log_facility = LOG_LOCAL0
log_level = WARNING

[pipeline:main]
pipeline = $name-server

[app:$name-server]
use = egg:swift#$name
CONF
  done

  cat >"$etc/proxy-server.conf" <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $p_proxy
workers = 0
user = root
swift_dir = $etc
log_level = WARNING

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:s3api]
use = egg:swift#s3api
location = us-east-1

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$p_mc

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:copy]
use = egg:swift#copy
CONF

  : >"$dir/pids"
  memcached -l 127.0.0.1 -p "$p_mc" -U 0 -u root -m 16 >"$dir/log/memcached.log" 2>&1 &
  echo $! >>"$dir/pids"
  for name in account container object proxy; do
    "swift-$name-server" "$etc/$name-server.conf" >"$dir/log/$name.log" 2>&1 &
    echo $! >>"$dir/pids"
  done

  local url=http://127.0.0.1:$p_proxy
  # One poller for up to 60 s: a python start per try is slow on a busy machine.
  if /usr/bin/python3 - "$url" <<'PY'; then
import sys, time, urllib.request
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        if urllib.request.urlopen(sys.argv[1] + "/healthcheck", timeout=1).read() == b"OK":
            sys.exit(0)
    except Exception:
        pass
    time.sleep(0.05)
sys.exit(1)
PY
    echo "$url" >"$dir/endpoint"
    echo "$url"
    return 0
  fi
  echo "swift did not become healthy; logs in $dir/log" >&2
  tail -n 20 "$dir"/log/*.log >&2 || true
  stop_store
  exit 1
}

case "$cmd" in
  start) start_store ;;
  stop) stop_store ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

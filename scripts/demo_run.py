#!/usr/bin/env python3
"""The demo's driver: starts the object store (Swift with s3api) and the cloud stand-in on
loopback, makes a small sample web root, runs the agent against them, queues a sync of the web
root and prints a readable summary of what reached the bucket. The agent then keeps running in
the foreground until Ctrl-C (or `--exit-after-summary`).

    demo_run.py AGENT SCRATCH_DIR [--exit-after-summary]

Run it inside a private mount namespace with a tmpfs over /var/lib (scripts/demo.sh does), so
the agent's fixed state directory is the demo's own.
"""
import base64
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import botocore.session
from botocore.config import Config

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUCKET = "demo-bucket"
ENTERPRISE, AGENT_ID = "demo-enterprise", "demo-agent"
WAIT = 120


def log(msg):
    print("demo: " + msg, file=sys.stderr, flush=True)


def start_store(scratch):
    d = os.path.join(scratch, "swift")
    out = subprocess.run(["/bin/bash", os.path.join(SRC, "tests/swift/swift-store.sh"), "start", d],
                         check=True, capture_output=True, text=True).stdout
    endpoint = out[out.rindex("http://"):].strip()
    s3 = botocore.session.get_session().create_client(
        "s3", region_name="us-east-1", aws_access_key_id="test:tester",
        aws_secret_access_key="testing", endpoint_url=endpoint,
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
    s3.create_bucket(Bucket=BUCKET)
    return d, endpoint, s3


def start_standin(scratch):
    port_file = os.path.join(scratch, "standin.port")
    proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/cloud_standin/standin.py"),
                             "--port-file", port_file],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(port_file):
            break
        time.sleep(0.05)
    with open(port_file) as f:
        return proc, "http://127.0.0.1:%d" % int(f.read().strip())


def control(url, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + "/_control/" + path, data=data,
                                 method="GET" if body is None else "POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read()
    return json.loads(text) if text.strip() else None


def make_web_root(www):
    files = {
        "alice/public_html/index.php": "<?php require 'wp-load.php'; echo 'Welcome';\n",
        "alice/public_html/wp-config.php": "<?php define('DB_NAME', 'alice_wp');\n",
        "alice/public_html/wp-includes/version.php": "<?php $wp_version = '6.4.2';\n",
        "alice/public_html/wp-content/themes/blue/style.css": "body { color: navy; }\n",
        "alice/public_html/wp-content/uploads/2026/11/logo.png": "\x89PNG\r\n\x1a\n" + "x" * 2048,
        "bob/public_html/index.html": "<html><body>Bob's page</body></html>\n",
        "bob/public_html/contact.php": "<?php mail('bob@example.com', 'hi', $_POST['m']);\n",
        "bob/public_html/js/app.js": "console.log('app');\n",
    }
    for rel, body in files.items():
        p = os.path.join(www, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="latin-1") as f:
            f.write(body)
    return len(files)


def objects(s3, prefix):
    out = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix):
        out += [o["Key"] for o in page.get("Contents", [])]
    return sorted(out)


def get_json(s3, key):
    return json.loads(s3.get_object(Bucket=BUCKET, Key=key)["Body"].read())


def summarise(s3, trace):
    final = None
    deadline = time.time() + WAIT
    while final is None:
        for key in objects(s3, "command_result/%s/%s/%s/sync/" % (ENTERPRISE, AGENT_ID, trace)):
            r = get_json(s3, key)
            if r.get("complete") or r.get("terminated"):
                final = r
        if final is None:
            if time.time() > deadline:
                raise SystemExit("demo: the sync did not finish in time")
            time.sleep(0.5)
    keys = objects(s3, "file_state/%s/%s/%s/" % (ENTERPRISE, AGENT_ID, trace))
    items = []
    for key in keys:
        items += get_json(s3, key).get("items") or []
    stats = final.get("scan_statistics") or {}
    print("\n=== What reached the bucket for sync %s ===" % trace)
    print("%d file-state object(s), %d file(s) reported:" % (len(keys), len(items)))
    for it in items:
        f = it.get("file") or {}
        sha = (f.get("hash") or {}).get("sha256", "")
        print("  %-64s  %8s B  %s" % (sha, f.get("size", ""), f.get("path", "")))
    walked = stats.get("total_files")
    if walked is not None and walked > len(items):
        print("(%d of the %d files walked are outside the agent's default file filter, which "
              "reports PHP-like code and .htaccess files)" % (walked - len(items), walked))
    print("final response: complete=%s" % final.get("complete"))
    wanted = ("total_files", "total_directories", "delta_files", "files", "bytes_read",
              "start_time", "end_time")
    print("statistics: " + ", ".join("%s=%s" % (k, stats[k]) for k in wanted if k in stats))
    print("all objects: " + ", ".join(sorted({k.split("/")[0] for k in objects(s3, "")})))
    sys.stdout.flush()


def main():
    agent, scratch = sys.argv[1], sys.argv[2]
    exit_after = "--exit-after-summary" in sys.argv
    children = []
    store_dir = None
    try:
        store_dir, endpoint, s3 = start_store(scratch)
        log("object store (Swift s3api) at %s, bucket %s" % (endpoint, BUCKET))
        standin, url = start_standin(scratch)
        children.append(standin)
        log("cloud stand-in at %s" % url)
        settings = {
            "s3": {"bucket": BUCKET, "region": "us-east-1", "access_key": "test:tester",
                   "secret_key": "testing", "endpoint_override": endpoint, "use_path_style": True},
            "xattr_mac": {"keys": [{"key": base64.b64encode(os.urandom(32)).decode(), "epoch": 1}]},
        }
        control(url, "login", {"enterprise_id": ENTERPRISE, "agent_id": AGENT_ID,
                               "session_id": "demo", "state": {"last_scan_start_time": 0},
                               "commands": [{"task": "settings", "trace": {"id": "demo-settings"},
                                             "settings": settings}]})
        www = os.path.join(scratch, "www")
        n = make_web_root(www)
        os.makedirs(os.path.join(scratch, "quarantine"), exist_ok=True)
        conf = os.path.join(scratch, "sorvel-agent.conf")
        with open(conf, "w") as f:
            f.write("; Demo configuration (see packaging/sorvel-agent.conf.example).\n"
                    "client_id = demo-client\nclient_secret = demo-secret\ntags = demo\n"
                    "base = %s/\nquarantine.global = %s/quarantine/\n" % (www, scratch))
        log("sample web root %s (%d files)" % (www, n))
        agent_proc = subprocess.Popen([agent, "--sorvel_dir", os.path.join(scratch, "cache") + "/",
                                       "--customer_config", conf, "--log_file", "-",
                                       "--service_url", url, "--verbose"])
        children.append(agent_proc)
        log("agent pid %d" % agent_proc.pid)
        deadline = time.time() + WAIT
        while not control(url, "requests?route=poll"):
            if agent_proc.poll() is not None or time.time() > deadline:
                raise SystemExit("demo: the agent did not start polling for commands")
            time.sleep(0.1)
        trace = "demo-sync-1"
        control(url, "commands", {"commands": [{"trace": {"id": trace}, "task": "sync",
                                                "settings": {"publish_result": True},
                                                "directives": [{"target": {"directory": www + "/"}}]}]})
        log("queued a sync of %s" % www)
        summarise(s3, trace)
        if exit_after:
            return 0
        log("the agent keeps running; Ctrl-C stops it")
        signal.signal(signal.SIGINT, lambda *_: agent_proc.send_signal(signal.SIGTERM))
        signal.signal(signal.SIGTERM, lambda *_: agent_proc.send_signal(signal.SIGTERM))
        return agent_proc.wait()
    finally:
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    c.kill()
        if store_dir:
            subprocess.run(["/bin/bash", os.path.join(SRC, "tests/swift/swift-store.sh"), "stop",
                            store_dir], capture_output=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The demo's driver: starts the object store (Swift with s3api) and the cloud stand-in on
loopback, makes a small sample web root, runs the agent against them and shows its main jobs,
each with a readable summary:
  - one settings command: a known-malicious file filter, automatic quarantine, PHP runtime
    protection and a firewall address list;
  - a simulated PHP extension (tests/ext_sim) asks for its configuration and for verdicts on a
    clean and a known-malicious script;
  - a sync of the web root: what reached the bucket, and the known-malicious file quarantined;
  - the address list as nftables holds it;
  - the health figures of the agent's latest heartbeat.
The agent then keeps running in the foreground until Ctrl-C (or `--exit-after-summary`).

    demo_run.py AGENT SCRATCH_DIR [--exit-after-summary]

Run it inside private mount and network namespaces with a tmpfs over /var/lib and loopback up
(scripts/demo.sh does), so the agent's fixed state directory, its sockets and its firewall are the
demo's own.
"""
import base64
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request
import hashlib

import botocore.session
from botocore.config import Config

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "ext_sim"))
import ext_sim  # noqa: E402
BUCKET = "demo-bucket"
ENTERPRISE, AGENT_ID = "demo-enterprise", "demo-agent"
WAIT = 120


START = time.time()


def log(msg):
    print("demo: [%5.1fs] %s" % (time.time() - START, msg), file=sys.stderr, flush=True)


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
        # Known to the cloud as malicious: the sync finds the first, the extension the second.
        "bob/public_html/tmp/shell.php": "<?php system($_GET['c']); // demo\n",
        "alice/public_html/wp-content/uploads/2026/11/c.php": "<?php eval($_POST['x']); // demo\n",
    }
    for rel, body in files.items():
        p = os.path.join(www, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="latin-1") as f:
            f.write(body)
    return len(files)


KNOWN_BAD = ["bob/public_html/tmp/shell.php", "alice/public_html/wp-content/uploads/2026/11/c.php"]
ADDRESS_LIST = "# demo list of bad addresses\n203.0.113.7\n198.51.100.0/24\n192.0.2.55\n"
LIST_SET = "sv.10.demo-bad-bots.1.0"
EXTENSION_SOCKET = "@/tmp/sorvel-agent.socket"
SCRATCH = None  # the demo's scratch directory (main sets it)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def known_bad_filter(digests):
    """A known-file filter holding `digests`, made by the test suite's independent generator."""
    out = os.path.join(SCRATCH, "known_bad.filter")
    subprocess.run([sys.executable, os.path.join(SRC, "tests/tools/bloom_gen.py"), "build",
                    str(1 << 16), "5", out], input="".join(d + "\n" for d in digests).encode(),
                   check=True)
    with open(out, "rb") as f:
        return f.read()


def wait_for(what, predicate, timeout=WAIT):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise SystemExit("demo: timed out waiting for " + what)
        time.sleep(0.2)


def command_response(s3, trace, task):
    prefix = "command_result/%s/%s/%s/%s/" % (ENTERPRISE, AGENT_ID, trace, task)

    def final():
        for key in objects(s3, prefix):
            r = get_json(s3, key)
            if r.get("complete") or "error" in (r.get("context") or {}):
                return r
        return None
    return wait_for("the %s command's answer" % task, final)


def configure(url, s3, www):
    """One settings command turns on what the rest of the demo shows."""
    digests = [sha256_of(os.path.join(www, rel)) for rel in KNOWN_BAD]
    bloom = control(url, "download", {"name": "known_bad",
                                      "body_b64": base64.b64encode(known_bad_filter(digests)).decode()})
    addresses = control(url, "download", {"name": "bad_bots",
                                          "body_b64": base64.b64encode(ADDRESS_LIST.encode()).decode()})
    settings = {
        "filters": {"known_bad": {"enabled": True, "version": "1",
                                  "source_url": url + bloom["path"], "source_sha256": bloom["sha256"]}},
        "auto_remediation": {"quarantine_globally_enabled": True,
                             "quarantine_eligible_paths": [www + "/"]},
        "auto_remediation_flush_time_s": 1,
        "protect": {"signal_processing_enabled": True, "terminate_bad_hashes": True},
        "firewall": {"enabled": True, "state_hash": "demo-1", "directives": [{
            "directive": "add", "key": "Demo Bad Bots", "family": "ipv4", "action": "block",
            "version": "1.0", "priority": 10, "source_url": url + addresses["path"],
            "source_sha256": addresses["sha256"]}]},
    }
    control(url, "commands", {"commands": [{"trace": {"id": "demo-settings-2"}, "task": "settings",
                                            "settings": settings}]})
    r = command_response(s3, "demo-settings-2", "settings")
    print("\n=== Settings command ===")
    print("known-malicious filter (%d hashes), automatic quarantine, PHP runtime protection and "
          "the firewall list %r: complete=%s" % (len(digests), "Demo Bad Bots", r.get("complete")))
    if not r.get("complete"):
        print("  error: %s" % json.dumps(r.get("context")))
    sys.stdout.flush()


def php_extension(www):
    """A simulated PHP extension on the agent's stream socket: its configuration, then verdicts."""
    print("\n=== PHP runtime protection (a simulated extension on %s) ===" % EXTENSION_SOCKET)
    ch = wait_for("the agent's extension socket",
                  lambda: _try(lambda: ext_sim.StreamChannel(EXTENSION_SOCKET, 10)), timeout=30)
    try:
        ch.send(ext_sim.encode(ext_sim.MODULE, True, dict(ext_sim.BODIES[ext_sim.MODULE], config_id=0)))
        reply = ext_sim.parse_reply(ch.reply())
        ext_sim.check_config(reply, ch.name, 0)
        print("configuration reply: config_id=%s, %d members (%s, ...)" % (
            reply["config_id"], len(reply), ", ".join(sorted(k for k in reply if k != "config_id")[:4])))
        names = {0: "allow", 1: "log", 2: "block"}
        for trace, rel in ((1, "alice/public_html/index.php"), (2, KNOWN_BAD[1])):
            path = os.path.join(www, rel)
            ch.send(ext_sim.encode(ext_sim.SIGNAL, False, dict(
                ext_sim.BODIES[ext_sim.SIGNAL], path=path, trace=trace)))
            verdict = ext_sim.parse_reply(ch.reply())
            ext_sim.check_signal(verdict, trace)
            print("verdict for %s: action=%d (%s)%s" % (
                rel, verdict["action"], names.get(verdict["action"], "?"),
                ", sha256 " + verdict["context"]["sha256"][:16] + "..."
                if verdict["context"].get("sha256") else ""))
    finally:
        ch.close()
    sys.stdout.flush()


def _try(make):
    try:
        return make()
    except OSError as e:
        log("not yet: %s" % e)
        return None


def quarantine_summary(s3, www, scratch):
    prefix = "command_result/%s/%s/" % (ENTERPRISE, AGENT_ID)
    wanted = {os.path.join(www, rel) for rel in KNOWN_BAD}

    def results():
        found = {}
        for key in objects(s3, prefix):
            if "/quarantine/" not in key:
                continue
            for item in get_json(s3, key).get("items") or []:
                path = ((item.get("directive") or {}).get("target") or {}).get("path")
                if path in wanted:
                    found[path] = item
        return found if len(found) == len(wanted) else None
    found = wait_for("the automatic quarantine results", results)
    print("\n=== Automatic quarantine ===")
    for path, item in sorted(found.items()):
        tags = ",".join((item.get("context") or {}).get("tags") or [])
        print("  %s: success=%s, tags=%s, still on disk: %s" % (
            os.path.relpath(path, www), item.get("success"), tags, os.path.exists(path)))
    held = os.listdir(os.path.join(scratch, "quarantine"))
    print("quarantine folder holds %d file(s)" % len(held))
    sys.stdout.flush()


def firewall_summary():
    print("\n=== Firewall (nftables in the demo's own network namespace) ===")
    out = subprocess.run(["nft", "-j", "list", "set", "inet", "sorvel_agent", LIST_SET],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print("set %s not found: %s" % (LIST_SET, out.stderr.strip()))
        return
    for item in json.loads(out.stdout)["nftables"]:
        if "set" not in item:
            continue
        elements = []
        for e in item["set"].get("elem", []):
            if isinstance(e, dict) and "prefix" in e:
                elements.append("%s/%d" % (e["prefix"]["addr"], e["prefix"]["len"]))
            else:
                elements.append(str(e))
        print("table inet sorvel_agent, set %s (%s, flags %s): %s" % (
            LIST_SET, item["set"].get("type"), ",".join(item["set"].get("flags", [])),
            ", ".join(sorted(elements))))
    rules = subprocess.run(["nft", "list", "chain", "inet", "sorvel_agent", "sorvel_agent_input"],
                           capture_output=True, text=True).stdout
    for line in rules.splitlines():
        if "@" + LIST_SET in line:
            print("rule: " + line.strip())
    sys.stdout.flush()


def heartbeat_summary(url):
    beats = wait_for("a heartbeat", lambda: control(url, "requests?route=heartbeat"), timeout=30)
    last = json.loads(beats[-1]["body"])
    health = last.get("health") or {}
    print("\n=== Latest heartbeat (%d sent) ===" % len(beats))
    print("status=%s, uptime=%ss" % (last.get("status"), last.get("uptime")))
    wanted = ("rss", "heap_in_use", "cpu_percent", "mem_percent", "open_file_count")
    print("health: " + ", ".join("%s=%s" % (k, health[k]) for k in wanted if k in health))
    fw = last.get("firewall") or {}
    print("firewall: enabled=%s, lists=%s" % (
        fw.get("enabled"), [l.get("key") + " " + l.get("version", "") for l in fw.get("lists") or []]))
    sys.stdout.flush()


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
    global SCRATCH
    agent, scratch = sys.argv[1], sys.argv[2]
    SCRATCH = scratch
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
            "heartbeat_interval": 2,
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
        configure(url, s3, www)
        php_extension(www)
        trace = "demo-sync-1"
        control(url, "commands", {"commands": [{"trace": {"id": trace}, "task": "sync",
                                                "settings": {"publish_result": True},
                                                "directives": [{"target": {"directory": www + "/"}}]}]})
        log("queued a sync of %s" % www)
        summarise(s3, trace)
        quarantine_summary(s3, www, scratch)
        firewall_summary()
        heartbeat_summary(url)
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

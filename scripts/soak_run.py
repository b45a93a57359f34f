#!/usr/bin/env python3
"""The soak's driver (scripts/soak.sh runs it inside private namespaces).

    soak_run.py AGENT SCRATCH MINUTES

Starts the object store and the cloud stand-in as the demo does, runs the agent, and until the
time is up keeps it busy: a sync of a web root whose files change between syncs (every 30 s),
protection-extension traffic on both channels (every second), an address list of 20,000
addresses alternating between two versions (every 60 s) and a settings change (every 45 s).
Once a second it samples the agent's resident memory, threads and open descriptors. At the end
it stops the agent with SIGTERM and prints the figures: the peak of the first five minutes
beside the peak and the last value of the rest. With an ASan build the exit status and the leak
check at exit are reported too.
"""
import base64
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/ext_sim"))
import demo_run  # noqa: E402
import ext_sim  # noqa: E402

WARMUP_S = 300


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kb = int(status["VmRSS"].split()[0])
    threads = int(status["Threads"])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss_kb, threads, fds


def address_list(version):
    rnd = random.Random(version)
    lines = ["# soak list %d" % version]
    lines += ["%d.%d.%d.%d" % (rnd.randint(1, 223), rnd.randint(0, 255), rnd.randint(0, 255),
                                rnd.randint(1, 254)) for _ in range(20000)]
    return ("\n".join(lines) + "\n").encode()


def extension_traffic(counts):
    for name in ("stream", "udp"):
        try:
            ch = (ext_sim.StreamChannel("@/tmp/sorvel-agent.socket", 2.0) if name == "stream"
                  else ext_sim.UdpChannel("127.0.0.1:1721", 2.0))
            try:
                body = dict(ext_sim.BODIES[ext_sim.MODULE], config_id=0)
                ch.send(ext_sim.encode(ext_sim.MODULE, True, body))
                ext_sim.parse_reply(ch.reply())
                ch.send(ext_sim.encode(ext_sim.SIGNAL, False, ext_sim.BODIES[ext_sim.SIGNAL]))
                ext_sim.parse_reply(ch.reply())
                counts["extension_ok"] += 1
            finally:
                ch.close()
        except (OSError, ext_sim.ReplyError):
            counts["extension_failed"] += 1


def main():
    agent, scratch, minutes = sys.argv[1], sys.argv[2], float(sys.argv[3])
    children, store_dir = [], None
    counts = {"syncs": 0, "extension_ok": 0, "extension_failed": 0, "firewall": 0, "settings": 0}
    samples = []
    try:
        store_dir, endpoint, s3 = demo_run.start_store(scratch)
        standin, url = demo_run.start_standin(scratch)
        children.append(standin)
        settings = {
            "s3": {"bucket": demo_run.BUCKET, "region": "us-east-1", "access_key": "test:tester",
                   "secret_key": "testing", "endpoint_override": endpoint, "use_path_style": True},
            "xattr_mac": {"keys": [{"key": base64.b64encode(os.urandom(32)).decode(), "epoch": 1}]},
        }
        demo_run.control(url, "login", {
            "enterprise_id": demo_run.ENTERPRISE, "agent_id": demo_run.AGENT_ID,
            "session_id": "soak", "state": {"last_scan_start_time": 0},
            "commands": [{"task": "settings", "trace": {"id": "soak-settings"},
                          "settings": settings}]})
        www = os.path.join(scratch, "www")
        demo_run.make_web_root(www)
        os.makedirs(os.path.join(scratch, "quarantine"), exist_ok=True)
        conf = os.path.join(scratch, "sorvel-agent.conf")
        with open(conf, "w") as f:
            f.write("client_id = soak\nclient_secret = soak-secret\n"
                    "base = %s/\nquarantine.global = %s/quarantine/\n" % (www, scratch))
        lists = {}
        for v in (1, 2):
            body = address_list(v)
            dl = demo_run.control(url, "download", {
                "name": "soak-%d" % v, "body_b64": base64.b64encode(body).decode()})
            lists[v] = (url + dl["path"], dl["sha256"])
        log_path = os.path.join(scratch, "agent.log")
        stderr = open(os.path.join(scratch, "agent.stderr"), "w")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:exitcode=23")
        proc = subprocess.Popen([agent, "--sorvel_dir", os.path.join(scratch, "cache") + "/",
                                 "--customer_config", conf, "--log_file", log_path,
                                 "--service_url", url], stderr=stderr, env=env)
        children.append(proc)
        demo_run.log("agent pid %d; soaking for %g minutes" % (proc.pid, minutes))
        deadline = time.time() + 120
        while not demo_run.control(url, "requests?route=poll"):
            if proc.poll() is not None or time.time() > deadline:
                raise SystemExit("soak: the agent did not start polling for commands")
            time.sleep(0.1)

        start = time.time()
        end = start + minutes * 60
        next_sync = next_fw = next_settings = start
        n = 0
        csv = open(os.path.join(scratch, "soak-samples.csv"), "w")
        csv.write("seconds,rss_kb,threads,fds\n")
        while time.time() < end:
            if proc.poll() is not None:
                raise SystemExit("soak: the agent exited with status %d" % proc.returncode)
            now = time.time()
            if now >= next_sync:
                n += 1
                with open(os.path.join(www, "alice/public_html/page-%d.php" % (n % 50)), "w") as f:
                    f.write("<?php echo %d;\n" % n)
                demo_run.control(url, "commands", {"commands": [{
                    "trace": {"id": "soak-sync-%d" % n}, "task": "sync",
                    "directives": [{"target": {"directory": www + "/"}}]}]})
                counts["syncs"] += 1
                next_sync = now + 30
            if now >= next_fw:
                v = 1 + counts["firewall"] % 2
                demo_run.control(url, "commands", {"commands": [{
                    "trace": {"id": "soak-fw-%d" % counts["firewall"]}, "task": "settings",
                    "settings": {"firewall": {"enabled": True, "state_hash": "soak-%d" % v,
                                              "directives": [{
                                                  "directive": "add", "key": "soak",
                                                  "family": "ipv4", "action": "block",
                                                  "version": "%d.0" % v, "priority": 10,
                                                  "source_url": lists[v][0],
                                                  "source_sha256": lists[v][1]}]}}}]})
                counts["firewall"] += 1
                next_fw = now + 60
            if now >= next_settings:
                demo_run.control(url, "commands", {"commands": [{
                    "trace": {"id": "soak-set-%d" % counts["settings"]}, "task": "settings",
                    "settings": {"log_level": 4 + counts["settings"] % 2,
                                 "process_monitor": {"refresh_msec": 5000 + counts["settings"]}}}]})
                counts["settings"] += 1
                next_settings = now + 45
            extension_traffic(counts)
            rss, threads, fds = sample(proc.pid)
            samples.append((now - start, rss, threads, fds))
            csv.write("%.0f,%d,%d,%d\n" % samples[-1])
            csv.flush()
            time.sleep(max(0.0, 1.0 - (time.time() - now)))

        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=60)
        stderr.close()
        report(samples, counts, status, os.path.join(scratch, "agent.stderr"))
        return 0
    finally:
        for c in reversed(children):
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    c.kill()
        if store_dir:
            subprocess.run(["/bin/bash", os.path.join(demo_run.SRC, "tests/swift/swift-store.sh"),
                            "stop", store_dir], capture_output=True)


def report(samples, counts, status, stderr_path):
    warm = [s for s in samples if s[0] < WARMUP_S] or samples
    rest = [s for s in samples if s[0] >= WARMUP_S]
    print("\n=== soak: %d samples over %.0f s ===" % (len(samples), samples[-1][0] if samples else 0))
    print("work done: " + ", ".join("%s=%d" % kv for kv in counts.items()))
    for i, name in ((1, "rss_kb"), (2, "threads"), (3, "fds")):
        line = "%-8s first 5 min peak %8d" % (name, max(s[i] for s in warm))
        if rest:
            line += "   after: peak %8d, last %8d" % (max(s[i] for s in rest), rest[-1][i])
        print(line)
    if rest:
        grew = [name for i, name in ((1, "rss_kb"), (2, "threads"), (3, "fds"))
                if max(s[i] for s in rest) > max(s[i] for s in warm) * (1.10 if i == 1 else 1.0) + 2]
        print("flat after the first five minutes: %s" % ("yes" if not grew else
                                                         "NO (" + ", ".join(grew) + ")"))
    with open(stderr_path, errors="replace") as f:
        leaks = "LeakSanitizer" in f.read()
    print("agent exit status %d%s" % (status, "; LEAKS reported (see %s)" % stderr_path
                                      if leaks else ""))
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())

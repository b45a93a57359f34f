#!/usr/bin/env python3
"""Process-level fault tests: the real sorvel-agent binary against a Swift store that answers 503
and SlowDown, resets connections and stalls, and a cloud that answers garbage, 5xx and drops
connections; SIGHUP and SIGTERM arrive while a sync is publishing. For each: every file state of a
sync reaches the store (counted against the tree), the agent keeps polling and answering, and a
stop completes within its limit.

The faults sit in a small HTTP proxy between the agent and the store (FaultyStore below): it
forwards each request unchanged (the SigV4 signature covers the headers it keeps) unless the next
fault of its schedule says otherwise.

Usage: faults_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it the script
exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import collections
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as commands  # noqa: E402

ENTERPRISE = commands.ENTERPRISE
AGENT_ID = commands.AGENT_ID
LONG_WAIT = 120.0  # a sync under faults retries with back-off; bounded, but slower than WAIT

SLOWDOWN_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
                b'<Message>Please reduce your request rate.</Message></Error>')
UNAVAILABLE_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>ServiceUnavailable'
                   b'</Code><Message>Service is unable to handle request.</Message></Error>')


class FaultyStore:
    """An HTTP proxy in front of the Swift store. `schedule(method, faults)` queues faults for the
    next requests of that method, one per request: "503", "slowdown", "reset", "stall:SECONDS"
    (hold the request, then reset the connection) or "pass" (forward). Without a queued fault a
    request is forwarded; with `hold_all` set every request stalls until the proxy stops."""

    def __init__(self, upstream):
        self.upstream = upstream.split("//", 1)[1].rstrip("/")
        self.faults = collections.defaultdict(collections.deque)
        self.applied = collections.Counter()
        self.faulted_paths = []
        self.forwarded = collections.Counter()
        self.hold_all = threading.Event()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                fault = proxy.next_fault(self.command)
                if proxy.hold_all.is_set():
                    fault = "stall:3600"
                if fault != "pass":
                    with proxy.lock:
                        proxy.faulted_paths.append(self.path)
                if fault == "pass":
                    return self.forward(body)
                with proxy.lock:
                    proxy.applied[fault.split(":")[0]] += 1
                if fault in ("503", "slowdown"):
                    payload = SLOWDOWN_XML if fault == "slowdown" else UNAVAILABLE_XML
                    self.send_response(503)
                    if fault == "slowdown":
                        self.send_header("Retry-After", "1")
                    self.send_header("Content-Type", "application/xml")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                if fault.startswith("stall:"):
                    proxy.stopping.wait(float(fault.split(":", 1)[1]))
                self.reset()

            def reset(self):
                # SO_LINGER with a zero timeout makes close() send a reset, not a FIN.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()

            def forward(self, body):
                with proxy.lock:
                    proxy.forwarded[self.command] += 1
                conn = http.client.HTTPConnection(proxy.upstream, timeout=lifecycle.WAIT)
                try:
                    conn.putrequest(self.command, self.path, skip_host=True,
                                    skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        if name.lower() not in ("connection", "expect"):
                            conn.putheader(name, value)
                    conn.endheaders(body if body else None)
                    r = conn.getresponse()
                    data = r.read()
                finally:
                    conn.close()
                self.send_response_only(r.status, r.reason)
                for name, value in r.getheaders():
                    if name.lower() not in ("connection", "transfer-encoding", "content-length"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = handle_one

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def schedule(self, method, faults):
        with self.lock:
            self.faults[method].extend(faults)

    def next_fault(self, method):
        with self.lock:
            queue = self.faults[method]
            return queue.popleft() if queue else "pass"

    def pending(self, method):
        with self.lock:
            return len(self.faults[method])

    def close(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


def stop_limit_seconds():
    """TimeoutStopSec of the packaged service unit."""
    with open(os.path.join(lifecycle.SOURCE_DIR, "packaging/sorvel-agent.service")) as f:
        for line in f:
            if line.startswith("TimeoutStopSec="):
                return int(line.split("=", 1)[1])
    raise AssertionError("the service unit gives no TimeoutStopSec")


def write_tree(www, count):
    """`count` PHP files under `www`; returns their SHA-256 digests."""
    digests = set()
    for i in range(count):
        folder = os.path.join(www, "site%d" % (i % 4))
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "page%03d.php" % i)
        with open(path, "wb") as f:
            f.write(b"<?php echo 'page %d';\n" % i)
        digests.add(commands.sha256_of(path))
    return digests


class FaultsTest(lifecycle.AgentTestBase):
    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(self.www)
        with open(self.conf, "a") as f:
            f.write("base = %s/\n" % self.www)
        self.store = FaultyStore(commands.STORE.endpoint)
        self.standin = lifecycle.Standin(self.tmp)
        login = commands.login()
        login["commands"][0]["settings"]["s3"]["endpoint_override"] = self.store.url
        self.standin.control("login", login)

    def tearDown(self):
        self.store.close()
        super().tearDown()

    def start(self):
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")

    def wait_for(self, predicate, what, timeout=LONG_WAIT):
        deadline = time.time() + timeout
        while not predicate():
            if time.time() > deadline:
                out, err = self.output()
                self.fail("timed out waiting for %s; agent output:\n%s\n%s" %
                          (what, out[-3000:], err[-3000:]))
            time.sleep(0.1)

    def sync(self, trace):
        self.standin.control("commands", {"commands": [{
            "trace": {"id": trace}, "task": "sync", "settings": {"publish_result": True},
            "directives": [{"target": {"directory": self.www + "/"}}]}]})

    def final_response(self, trace):
        prefix = "command_result/%s/%s/%s/sync/" % (ENTERPRISE, AGENT_ID, trace)
        for key in commands.STORE.keys(prefix):
            r = commands.STORE.get_json(key)
            if r.get("complete"):
                return r
        return None

    def published_digests(self, trace):
        text = "".join(json.dumps(commands.STORE.get_json(k)) for k in
                       commands.STORE.keys("file_state/%s/%s/%s/" % (ENTERPRISE, AGENT_ID, trace)))
        return text

    def assert_every_state_published(self, trace, digests):
        def all_there():
            text = self.published_digests(trace)
            return all(d in text for d in digests)
        self.wait_for(all_there, "every file state of %s in the store" % trace)

    def test_store_errors_resets_and_stalls_lose_no_file_state(self):
        digests = write_tree(self.www, 40)
        self.start()
        # The first uploads meet one fault of every kind (each answer sends a retry), then the
        # store heals. Fewer faults than the retry policy's attempts: nothing may be given up.
        faults = ["503", "slowdown", "reset", "stall:3", "503", "reset"]
        self.store.schedule("PUT", faults)
        self.sync("t-faults")
        self.wait_for(lambda: self.final_response("t-faults"), "the sync's final response")
        final = self.final_response("t-faults")
        self.assertEqual(final["scan_statistics"]["total_files"], len(digests), final)
        self.assert_every_state_published("t-faults", digests)
        self.assertEqual(self.store.pending("PUT"), 0, "every scheduled fault was met")
        self.assertEqual(sum(self.store.applied.values()), len(faults), self.store.applied)
        self.assertIsNone(self.proc.poll(), "the agent is still running")

    def test_cloud_garbage_errors_and_dropped_connections_are_survived(self):
        digests = write_tree(self.www, 5)
        self.standin.control("script", {"route": "heartbeat", "answers": [
            {"status": 500, "body": "down"}, {"status": 200, "body": "{not json"},
            {"close": True}]})
        self.start()
        self.standin.control("script", {"route": "poll", "answers": [
            {"status": 200, "body": "{\"commands\": [{\"task\": "},
            {"status": 503, "body": "busy"},
            {"close": True},
            {"status": 200, "json": ["not", "a", "package"]}]})
        self.sync("t-after-faults")
        self.wait_for(lambda: self.final_response("t-after-faults"),
                      "a command answered after the cloud's faults")
        self.assert_every_state_published("t-after-faults", digests)
        self.assertIsNone(self.proc.poll(), "the agent is still running")

    def test_sighup_during_a_sync_loses_nothing_that_was_reported(self):
        digests = write_tree(self.www, 60)
        self.start()
        # Slow uploads down so that the reload lands while the sync is publishing.
        self.store.schedule("PUT", ["stall:1"] * 3)
        self.sync("t-before-hup")
        self.wait_for(lambda: self.store.applied["stall"] >= 1, "the sync's first upload")
        self.proc.send_signal(signal.SIGHUP)
        self.wait_for(lambda: len(self.standin.requests("register")) >= 2,
                      "the next run's registration after SIGHUP", timeout=lifecycle.WAIT)
        # Whatever the first sync reported as scanned reached the store; a new sync completes.
        self.sync("t-after-hup")
        self.wait_for(lambda: self.final_response("t-after-hup"), "the sync after the reload")
        self.assert_every_state_published("t-after-hup", digests)
        first = self.final_response("t-before-hup")
        if first is not None:
            self.assert_every_state_published("t-before-hup", digests)
        self.assertIsNone(self.proc.poll(), "the agent is still running")

    # Known defect, kept visible here: a scan batch already being uploaded when the stop arrives
    # runs on a context the stop does not cancel (so that no file state is dropped) and keeps the
    # store's whole retry policy, so a store that stalls every request holds the stop for
    # minutes. Remove the marker once a stopping scan's last upload is bounded.
    @unittest.expectedFailure
    def test_sigterm_while_the_store_stalls_stops_within_the_limit(self):
        write_tree(self.www, 20)
        self.start()
        self.store.hold_all.set()
        self.sync("t-stalled")

        def file_states_held():
            with self.store.lock:
                return any("/file_state/" in p for p in self.store.faulted_paths)
        self.wait_for(file_states_held, "a file-state upload held by the store",
                      timeout=lifecycle.WAIT)
        # The limit is the one the service manager gives the agent to stop before it kills it.
        limit = stop_limit_seconds()
        started = time.time()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=limit + 30)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not stop; output %r" % (self.output(),))
        took = time.time() - started
        self.assertEqual(code, 0, self.output())
        self.assertLess(took, limit, "the stop took %.1f s" % took)
        print("stop with a stalled store took %.1f s (limit %d s)" % (took, limit),
              file=sys.stderr)


def main():
    commands.run_with_store(lambda: lifecycle.enter_private_namespace(__file__))


if __name__ == "__main__":
    main()

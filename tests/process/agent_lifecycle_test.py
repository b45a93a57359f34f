#!/usr/bin/env python3
"""Process-level tests of the real sorvel-agent binary: start-up directories, the fingerprint,
signals, the service manager's notify protocol and the command line.

Usage: agent_lifecycle_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it
the script exits with SKIP_RETURN_CODE, which ctest reports as skipped)

The script re-runs itself in a private mount namespace with a tmpfs over /var/lib, so the
agent's fixed state directory (/var/lib/sorvel-agent) never touches the host. Every other path
(base directory, configuration file, log) is passed on the command line into a temporary
directory. The cloud is the bundled stand-in (tests/cloud_standin/standin.py) on 127.0.0.1.
"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AGENT = None
SOURCE_DIR = os.environ.get("SV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STATE_DIR = "/var/lib/sorvel-agent"
CLIENT_ID = "client-proc-test"
MAC_KEY = base64.b64encode(b"K" * 32).decode()
WAIT = 30.0  # upper bound for anything the agent should do promptly
SKIP_RETURN_CODE = 77  # tests/CMakeLists.txt tells ctest that this exit status means "skipped"


def skip_unless_root():
    if os.geteuid() != 0:
        print("skipped: needs root for a private mount namespace")
        sys.exit(SKIP_RETURN_CODE)


def enter_private_namespace(script=__file__):
    if os.environ.get("SV_PROCESS_TEST_NS") == "1":
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
        return
    env = dict(os.environ, SV_PROCESS_TEST_NS="1")
    os.execvpe("unshare", ["unshare", "-m", sys.executable, os.path.abspath(script)] +
               sys.argv[1:], env)


class Standin:
    def __init__(self, tmp):
        port_file = os.path.join(tmp, "standin.port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "tests/cloud_standin/standin.py"),
             "--port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + WAIT
        while not os.path.exists(port_file):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the cloud stand-in did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%d" % int(f.read().strip())

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + "/_control/" + path, data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            text = r.read()
        return json.loads(text) if text.strip() else None

    def requests(self, route):
        return self.control("requests?route=" + route)

    def heartbeat_statuses(self):
        return [json.loads(r["body"]).get("status") for r in self.requests("heartbeat")]

    def refused(self):
        """Requests refused for lacking what the service contract requires (see the README)."""
        return self.control("requests?refused=only")

    def stop(self):
        """Stops the stand-in; fails when it refused any request, as the real service would."""
        try:
            refused = self.refused() if self.proc.poll() is None else []
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        if refused:
            raise AssertionError("the cloud stand-in refused requests that lack what the service "
                                 "contract requires: %r" %
                                 [(r["method"], r["path"], r["refused"]) for r in refused])


class ReportService:
    """A local error-report service on 127.0.0.1: records the JSON body of every POST."""

    def __init__(self):
        self.bodies = []
        lock = threading.Lock()
        bodies = self.bodies

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n > 0 else b""
                with lock:
                    bodies.append(json.loads(raw) if raw else None)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/report" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def messages(self):
        return [b.get("message", "") for b in self.bodies if isinstance(b, dict)]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class NotifySocket:
    """A datagram socket standing in for the service manager."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.seen = []

    def wait_for(self, predicate, timeout=WAIT):
        deadline = time.time() + timeout
        while True:
            for i, m in enumerate(self.seen):
                if predicate(m):
                    return i
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("notify message not seen; got %r" % self.seen)
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                self.seen.append(self.sock.recv(4096).decode())

    def close(self):
        self.sock.close()


def login_with_settings(store_url="http://127.0.0.1:9", **extra):
    settings = {
        "s3": {"bucket": "b", "region": "us-east-1", "access_key": "ak", "secret_key": "sk",
               "endpoint_override": store_url, "use_path_style": True},
        "xattr_mac": {"keys": [{"key": MAC_KEY, "epoch": 1}]},
    }
    settings.update(extra)
    return {"enterprise_id": "ent-1", "agent_id": "agent-1", "session_id": "sess-1",
            "state": {"last_scan_start_time": 0},
            "commands": [{"task": "settings", "settings": settings}]}


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class AgentTestBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sv_proc_")
        shutil.rmtree(STATE_DIR, ignore_errors=True)
        self.base = os.path.join(self.tmp, "cache") + "/"
        self.conf = os.path.join(self.tmp, "agent.conf")
        with open(self.conf, "w") as f:
            f.write("client_id = %s\nclient_secret = s3cr3t\n" % CLIENT_ID)
        self.standin = None
        self.notify = None
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.standin:
            self.standin.stop()
        if self.notify:
            self.notify.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(STATE_DIR, ignore_errors=True)

    def start_standin(self, login=True):
        self.standin = Standin(self.tmp)
        if login:
            # The stand-in is the store too: it refuses uploads at once, so no upload still owed
            # (a command's answer) holds up a stop.
            self.standin.control("login", login_with_settings(self.standin.url))

    def start_agent(self, notify_name=None, extra=()):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        if notify_name:
            self.notify = NotifySocket(notify_name)
            env["NOTIFY_SOCKET"] = notify_name
        url = self.standin.url if self.standin else "http://127.0.0.1:9"
        args = [AGENT, "--sorvel_dir", self.base, "--customer_config", self.conf,
                "--log_file", "-", "-service_url=" + url] + list(extra)
        self.out_path = os.path.join(self.tmp, "stdout")
        self.err_path = os.path.join(self.tmp, "stderr")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(args, env=env, stdout=out, stderr=err)

    def output(self):
        with open(self.out_path) as o, open(self.err_path) as e:
            return o.read(), e.read()

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.fail("agent did not exit; output %r" % (self.output(),))

    def wait_ready(self):
        self.notify.wait_for(lambda m: m == "READY=1")

    def until(self, predicate, what):
        deadline = time.time() + WAIT
        while not predicate():
            if time.time() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.05)

    def polls_listing(self, trace, since=0.0):
        """The polls after `since` whose list of running commands names `trace`."""
        return [r for r in self.standin.requests("poll")
                if r["time"] > since and trace in (r.get("body") or "")]

    def start_unstoppable_sync(self, trace, www):
        """Queues a sync of `www` that a later sync may not terminate and waits until the agent
        has listed it as running for over a second. Needs `self.standin` with a 1 s long-poll."""
        self.standin.control("commands", {"commands": [{
            "trace": {"id": trace}, "task": "sync",
            "settings": {"can_terminate": False, "publish_result": True},
            "directives": [{"target": {"directory": www + "/"}}]}]})

        # A poll sent before the login's settings command applied the 1 s timeout is held for
        # 60 s; an empty package answers it, and the next poll carries the 1 s timeout.
        def listed_or_release_a_held_poll():
            if self.polls_listing(trace):
                return True
            polls = self.standin.requests("poll")
            if polls and polls[-1]["query"].endswith("w=60") and time.time() - polls[-1]["time"] > 1:
                self.standin.control("commands", {"commands": []})
            return False
        self.until(listed_or_release_a_held_poll, "a poll listing the running sync")
        listed = self.polls_listing(trace)[0]["time"]
        self.until(lambda: self.polls_listing(trace, listed + 1.5),
                   "the sync still running over a second later")


class StartupTest(AgentTestBase):
    def test_base_path_that_is_a_file_exits_255_with_the_message(self):
        base = os.path.join(self.tmp, "plainfile")
        with open(base, "w") as f:
            f.write("x")
        self.base = base
        self.start_agent()
        self.assertEqual(self.wait_exit(), 255)
        _, err = self.output()
        self.assertIn("Sorvel base directory is not a directory: " + base, err)
        self.assertFalse(os.path.exists(STATE_DIR))  # stopped before the state directory

    def test_missing_base_is_created_private_before_registration(self):
        self.start_standin()
        self.base = os.path.join(self.tmp, "deep", "cache") + "/"
        self.start_agent("@sv-proc-%d" % os.getpid())
        self.wait_ready()
        self.assertEqual(mode_of(self.base), 0o700)
        for sub in ("cmdqueue", "quarantine", "tmp"):
            self.assertEqual(mode_of(self.base + sub), 0o700, sub)
        self.assertEqual(mode_of(STATE_DIR), 0o711)
        out, _ = self.output()
        self.assertIn("agent_id: agent-1 \n", out)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)

    def test_state_directory_0755_becomes_0711_and_fingerprint_moves(self):
        self.start_standin()
        os.makedirs(self.base, mode=0o700)
        os.mkdir(STATE_DIR, 0o755)
        os.chmod(STATE_DIR, 0o755)
        with open(self.base + ".sorvelfp", "w") as f:
            f.write("abcdefgh01234567")
        self.start_agent(os.path.join(self.tmp, "notify.sock"))
        self.wait_ready()
        self.assertEqual(mode_of(STATE_DIR), 0o711)
        self.assertFalse(os.path.exists(self.base + ".sorvelfp"))
        with open(os.path.join(STATE_DIR, ".sorvelfp")) as f:
            self.assertEqual(f.read(), "abcdefgh01234567")
        # The moved fingerprint is the one registered.
        bodies = [r["body"] for r in self.standin.requests("register")]
        self.assertTrue(bodies and all("abcdefgh01234567" in b for b in bodies), bodies)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)

    def test_packaged_example_configuration_is_accepted(self):
        self.start_standin()
        with open(os.path.join(SOURCE_DIR, "packaging/sorvel-agent.conf.example")) as f:
            example = f.read()
        self.assertIn("client_id = YOUR_CLIENT_ID", example)
        with open(self.conf, "w") as f:
            f.write(example.replace("YOUR_CLIENT_ID", CLIENT_ID))
        self.start_agent("@sv-proc-example-%d" % os.getpid())
        self.wait_ready()
        body = json.loads(self.standin.requests("register")[0]["body"])
        self.assertIn(CLIENT_ID, json.dumps(body))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0, self.output()[1][-3000:])


class FatalReportTest(AgentTestBase):
    """Fatal configuration errors reach the error-report service before the process exits."""

    def setUp(self):
        super().setUp()
        self.reports = ReportService()
        with open(self.conf, "a") as f:
            f.write("error_report_url = %s\n" % self.reports.url)

    def tearDown(self):
        self.reports.close()
        super().tearDown()

    def test_fatal_error_at_start_is_reported_before_exit(self):
        base = os.path.join(self.tmp, "plainfile")
        with open(base, "w") as f:
            f.write("x")
        self.base = base
        self.start_agent()
        self.assertEqual(self.wait_exit(), 255)
        # The process has ended: whatever was not delivered before the exit never will be.
        wanted = "Sorvel base directory is not a directory: " + base
        self.assertTrue([m for m in self.reports.messages() if m.startswith(wanted)],
                        self.reports.bodies)
        report = [b for b in self.reports.bodies if b["message"].startswith(wanted)][0]
        self.assertEqual(report["level"], "error")
        self.assertEqual(report["release"], "4.3.82")

    def test_configuration_broken_before_a_reload_is_reported_before_exit(self):
        self.start_standin()
        self.start_agent("@sv-proc-fatal-%d" % os.getpid())
        self.wait_ready()
        with open(self.conf, "w") as f:  # the secret is gone; the report endpoint stays
            f.write("client_id = %s\nerror_report_url = %s\n" % (CLIENT_ID, self.reports.url))
        self.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.wait_exit(), 255, self.output()[1][-3000:])
        wanted = "Config file must define a 'client_secret'"
        self.assertTrue([m for m in self.reports.messages() if m.startswith(wanted)],
                        self.reports.bodies)


class SignalTest(AgentTestBase):
    def test_sighup_reloads_reregisters_and_notifies(self):
        for abstract in (True, False):
            name = ("@sv-proc-hup-%d" % os.getpid() if abstract
                    else os.path.join(self.tmp, "hup.sock"))
            with self.subTest(notify_socket=name):
                self.start_standin()
                self.start_agent(name)
                self.wait_ready()
                self.until(lambda: "started" in self.standin.heartbeat_statuses(), "started")
                self.assertEqual(len(self.standin.requests("register")), 1)
                self.proc.send_signal(signal.SIGHUP)
                reloading = self.notify.wait_for(lambda m: m.startswith("RELOADING=1\n"))
                msg = self.notify.seen[reloading]
                self.assertRegex(msg, r"^RELOADING=1\nMONOTONIC_USEC=\d+$")
                ready = self.notify.wait_for(
                    lambda m: m == "READY=1\nMAINPID=%d" % self.proc.pid)
                self.assertGreater(ready, reloading)
                self.until(lambda: len(self.standin.requests("register")) == 2, "re-registration")
                self.until(lambda: self.standin.heartbeat_statuses().count("started") == 2,
                           "second started heartbeat")
                self.assertIn("reload", self.standin.heartbeat_statuses())
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.wait_exit(), 0)
                self.tearDown()
                self.setUp()

    def test_sigusr1_terminates_a_running_sync_and_restarts_nothing(self):
        www = os.path.join(self.tmp, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.php"), "w") as f:
            f.write("<?php echo 'hello';\n")
        with open(self.conf, "a") as f:
            f.write("base = %s/\n" % www)
        self.standin = Standin(self.tmp)
        # The store is the stand-in, which refuses every upload at once (404): the sync cannot
        # publish its file states and keeps retrying until it is terminated. A 1 s long-poll
        # makes the agent list its running commands to the cloud every second.
        self.standin.control("login", login_with_settings(self.standin.url,
                                                          command_poll_timeout_sec=1))
        self.start_agent("@sv-proc-usr1-%d" % os.getpid())
        self.wait_ready()
        # A sync that a later sync may not terminate: SIGUSR1 still does.
        self.start_unstoppable_sync("t-usr1", www)

        signalled = time.time()
        self.proc.send_signal(signal.SIGUSR1)

        def terminated_response():
            for r in self.standin.requests("other"):
                if r["method"] == "PUT" and "/t-usr1/sync" in r["path"]:
                    body = json.loads(r["body"])
                    if body.get("terminated"):
                        return body
            return None
        self.until(terminated_response, "the sync's terminated response")
        body = terminated_response()
        self.assertFalse(body["complete"])
        self.assertEqual(body["context"]["error"], "task_aborted")
        # Polls sent after it ended list nothing.
        ended = time.time()
        self.until(lambda: [r for r in self.standin.requests("poll") if r["time"] > ended],
                   "a poll after the sync ended")
        self.assertFalse(self.polls_listing("t-usr1", ended))
        self.assertLess(ended - signalled, WAIT)

        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(len(self.standin.requests("register")), 1)
        self.assertFalse([m for m in self.notify.seen if "RELOADING" in m], self.notify.seen)
        self.assertEqual(self.notify.seen.count("READY=1"), 1)

    def test_sigterm_sends_terminated_heartbeat_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig):
                self.start_standin()
                self.start_agent("@sv-proc-term-%d" % os.getpid())
                self.wait_ready()
                self.proc.send_signal(sig)
                self.assertEqual(self.wait_exit(), 0)
                self.notify.wait_for(lambda m: m == "STOPPING=1")
                out, _ = self.output()
                self.assertIn("Shutting down . . . ", out)
                self.assertIn("terminated", self.standin.heartbeat_statuses())
                self.tearDown()
                self.setUp()

    def test_stop_during_authentication_backoff_exits_0_with_last_error(self):
        self.start_standin()
        # 503 is retried with back-off (the first wait is 5 s).
        self.standin.control("script", {"route": "register", "answers": [],
                                        "default": {"status": 503}})
        self.start_agent("@sv-proc-backoff-%d" % os.getpid())
        self.notify.wait_for(lambda m: m.startswith("STATUS=Error: authentication failed ("))
        started = time.time()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)
        self.assertLess(time.time() - started, 4.0)  # did not sit out the back-off
        out, _ = self.output()
        self.assertRegex(out, r".+; client_id=%s\n" % CLIENT_ID)
        self.assertNotIn("READY=1", self.notify.seen)

    def test_given_up_authentication_exits_0_with_the_reason(self):
        self.start_standin()
        self.standin.control("script", {"route": "register", "answers": [{"status": 405}]})
        self.start_agent("@sv-proc-giveup-%d" % os.getpid())
        self.assertEqual(self.wait_exit(), 0)
        out, _ = self.output()
        self.assertRegex(out, r".+; client_id=%s\n" % CLIENT_ID)
        self.notify.wait_for(lambda m: m == "STOPPING=1")
        self.assertEqual(len(self.standin.requests("register")), 1)


class CommandLineProcessTest(AgentTestBase):
    def run_agent(self, args):
        p = subprocess.run([AGENT] + args, capture_output=True, text=True, timeout=WAIT)
        return p.returncode, p.stdout, p.stderr

    def test_help_and_bad_flags(self):
        cases = [
            (["-h"], 0, "Usage of "),
            (["--help"], 0, "Sorvel customer config file."),
            (["-help"], 0, "Enable verbose output/logging"),
            (["--no_such_flag"], 2, "flag provided but not defined: -no_such_flag"),
            (["--log_file"], 2, "flag needs an argument: -log_file"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_agent(args)
                self.assertEqual(rc, code)
                self.assertIn(text, err)
                self.assertEqual(out, "")

    def test_flags_given_with_equals_reach_the_agent(self):
        # A missing configuration file is fatal (255) and names the file it was given.
        missing = os.path.join(self.tmp, "missing.conf")
        rc, _, err = self.run_agent(["--customer_config=" + missing, "-log_file", "-",
                                     "-sorvel_dir=" + self.base])
        self.assertEqual(rc, 255)
        self.assertIn("Failed to read config file", err)
        self.assertIn(missing, err)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: agent_lifecycle_test.py PATH_TO_SORVEL_AGENT")
    skip_unless_root()
    enter_private_namespace()
    AGENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

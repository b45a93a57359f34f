#!/usr/bin/env python3
"""Process-level test of the companion firewall link: the real sorvel-agent binary, registered
with the cloud stand-in, receives the `zolta` settings group at registration, downloads the rule
set from a local HTTP server, and serves it on the command port to the companion stand-in
(tests/zolta_standin/standin.py); after a SIGHUP reload, with no settings change in the new
registration, the link is up again and still serves the rule set.

The script re-runs itself in private mount and network namespaces (loopback up, a tmpfs over
/var/lib), so the companion's ports are the test's own.

Usage: zolta_test.py PATH_TO_SORVEL_AGENT  (needs root; without it exits with SKIP_RETURN_CODE)
"""
import functools
import hashlib
import http.server
import os
import signal
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_lifecycle_test as lifecycle  # noqa: E402

STANDIN = os.path.join(HERE, "..", "zolta_standin", "standin.py")
COMMAND_PORT = 65527
RULES = (b'{"ruleset_is_current":false,"version":"7","ruleset_version":"3.1.0","enabled":true,'
         b'"rules":[{"id":"r1","action":"block","conditions":[{"inputs":["args"],'
         b'"operator":"rx","value":["union.*select"]}]}]}')


def enter_private_namespaces():
    if os.environ.get("SV_ZOLTA_TEST_NS") == "1":
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, SV_ZOLTA_TEST_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", sys.executable, os.path.abspath(__file__)] +
               sys.argv[1:], env)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class RulesServer:
    def __init__(self, directory):
        handler = functools.partial(QuietHandler, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/rules.json" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class ZoltaLinkTest(lifecycle.AgentTestBase):
    def setUp(self):
        super().setUp()
        rules_dir = os.path.join(self.tmp, "rules")
        os.makedirs(rules_dir)
        with open(os.path.join(rules_dir, "rules.json"), "wb") as f:
            f.write(RULES)
        self.rules = RulesServer(rules_dir)

    def tearDown(self):
        self.rules.stop()
        super().tearDown()

    def ask(self, version):
        r = subprocess.run([sys.executable, STANDIN, "ask", "127.0.0.1", str(COMMAND_PORT),
                            version], capture_output=True, text=True, timeout=30)
        return r.stdout.strip() if r.returncode == 0 else "exit %d" % r.returncode

    def test_link_serves_rules_and_is_up_again_after_a_reload(self):
        self.start_standin(login=False)
        zolta = {"enabled": True, "rules_url": self.rules.url,
                 "rules_sha256": hashlib.sha256(RULES).hexdigest()}
        self.standin.control("login", lifecycle.login_with_settings(self.standin.url,
                                                                    zolta=zolta))
        self.start_agent("@sv-proc-zolta-%d" % os.getpid())
        self.wait_ready()
        self.until(lambda: self.ask("1.0.0") == "rules 3.1.0", "the rule set on the command port")
        self.assertEqual(self.ask("3.1.0"), "current")

        # The next registration carries no `zolta` group: nothing tells the link to start.
        self.standin.control("login", lifecycle.login_with_settings(self.standin.url))
        self.proc.send_signal(signal.SIGHUP)
        self.until(lambda: len(self.standin.requests("register")) == 2, "re-registration")
        self.until(lambda: self.ask("1.0.0") == "rules 3.1.0", "the link after the reload")
        self.assertEqual(self.ask("v3.1.0"), "current")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: zolta_test.py PATH_TO_SORVEL_AGENT")
    lifecycle.skip_unless_root()
    enter_private_namespaces()
    lifecycle.AGENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

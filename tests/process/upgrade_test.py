#!/usr/bin/env python3
"""Process-level tests of the "upgrade" command end to end: the real sorvel-agent binary polls
the cloud stand-in, downloads a new build over HTTPS from a second stand-in, answers into a real
S3 store (Swift with s3api on loopback) and replaces its process image with the new build.

The new build is a stub executable (a python3 script): started by the agent's execve it records
its pid, its arguments, a marker of the environment and whether the agent's success response was
already in the store, then registers with the stand-in under version "9.9.9" and waits.

The script re-runs itself in a private mount and network namespace (loopback up, a tmpfs over
/var/lib). Inside it the download stand-in listens on 127.0.0.1:443, since upgrade URLs may not
carry a port; the throw-away CA that signed its certificate is added to the system's CA bundle by
a bind mount that only this namespace sees; and the agent's configuration file allows the host
"localhost" for upgrades (the built-in hosts stay the default).

Usage: upgrade_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it the script
exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as commands  # noqa: E402

SOURCE_DIR = lifecycle.SOURCE_DIR
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
TLS_DIR = None
NEW_VERSION = "9.9.9"

STUB = r'''#!/usr/bin/python3
# A stand-in for a new agent build (written by upgrade_test.py).
import json, os, sys, time, urllib.request
import botocore.session
from botocore.config import Config

args = sys.argv[1:]
service_url = [a.split("=", 1)[1] for a in args if a.startswith("-service_url=")][0]
s3 = botocore.session.get_session().create_client(
    "s3", region_name="us-east-1", aws_access_key_id="test:tester",
    aws_secret_access_key="testing", endpoint_url=os.environ["SV_UPGRADE_STORE"],
    config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
listed = s3.list_objects_v2(Bucket="agent-bucket", Prefix=os.environ["SV_UPGRADE_RESPONSE"])
record = {"pid": os.getpid(), "argv0": sys.argv[0], "args": args,
          "marker": os.environ.get("SV_UPGRADE_MARKER"),
          "response_keys": [o["Key"] for o in listed.get("Contents", [])]}
tmp = os.environ["SV_UPGRADE_RECORD"] + ".tmp"
with open(tmp, "w") as f:
    json.dump(record, f)
os.rename(tmp, os.environ["SV_UPGRADE_RECORD"])
req = urllib.request.Request(
    service_url.rstrip("/") + "/v2/agent/register", data=b'{"version": "@VERSION@"}',
    headers={"Content-Type": "application/json", "x-api-id": "client-proc-test",
             "x-api-key": "s3cr3t", "x-agent-version": "@VERSION@",
             "x-trace-id": "stub-register"}, method="POST")
urllib.request.urlopen(req, timeout=30).read()
while True:
    time.sleep(1)
'''.replace("@VERSION@", NEW_VERSION)


def enter_private_namespaces():
    global TLS_DIR
    if os.environ.get("SV_UPGRADE_TEST_NS") != "1":
        env = dict(os.environ, SV_UPGRADE_TEST_NS="1")
        os.execvpe("unshare", ["unshare", "-m", "-n", sys.executable, os.path.abspath(__file__)] +
                   sys.argv[1:], env)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    TLS_DIR = tempfile.mkdtemp(prefix="sv_upgrade_tls_")
    subprocess.run(["bash", os.path.join(SOURCE_DIR, "tests/cloud_standin/make_test_ca.sh"),
                    TLS_DIR], check=True)
    bundle = os.path.join(TLS_DIR, "bundle.crt")
    with open(bundle, "wb") as out:
        with open(CA_BUNDLE, "rb") as f:
            out.write(f.read())
        with open(os.path.join(TLS_DIR, "ca.pem"), "rb") as f:
            out.write(b"\n" + f.read())
    subprocess.run(["mount", "--bind", bundle, CA_BUNDLE], check=True)


class DownloadStandin(lifecycle.Standin):
    """The stand-in serving HTTPS on 127.0.0.1:443 of the test's network namespace."""

    def __init__(self, tmp):
        port_file = os.path.join(tmp, "downloads.port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "tests/cloud_standin/standin.py"),
             "--port-file", port_file, "--tls-dir", TLS_DIR, "--port", "443"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + lifecycle.WAIT
        while not os.path.exists(port_file):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the download stand-in did not start")
            time.sleep(0.02)
        self.url = "https://127.0.0.1"
        # The control calls go through the CA bundle that now trusts the test's CA.
        import ssl
        import urllib.request
        ctx = ssl.create_default_context(cafile=os.path.join(TLS_DIR, "ca.pem"))
        self._opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx))

    def control(self, path, body=None):
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + "/_control/" + path, data=data,
                                     method="GET" if body is None else "POST")
        with self._opener.open(req, timeout=lifecycle.WAIT) as r:
            text = r.read()
        return json.loads(text) if text.strip() else None


class UpgradeTest(lifecycle.AgentTestBase):
    responses = commands.CommandsTest.responses
    queue = commands.CommandsTest.queue

    def setUp(self):
        super().setUp()
        with open(self.conf, "a") as f:
            f.write("upgrade_allowed_hosts = localhost\n")
        self.downloads = DownloadStandin(self.tmp)
        self.stub = STUB.encode()
        self.stub_sha = hashlib.sha256(self.stub).hexdigest()
        dl = self.downloads.control("download", {"name": "agent-v2", "body": STUB})
        self.assertEqual(dl["sha256"], self.stub_sha)
        self.good_url = "https://localhost" + dl["path"]
        self.record = os.path.join(self.tmp, "stub-record.json")
        self.standin = lifecycle.Standin(self.tmp)
        self.standin.control("login", commands.login())
        os.environ.update(SV_UPGRADE_STORE=commands.STORE.endpoint, SV_UPGRADE_RECORD=self.record,
                          SV_UPGRADE_MARKER="kept-%d" % os.getpid(),
                          SV_UPGRADE_RESPONSE="command_result/%s/%s/t-upgrade/upgrade/" %
                          (commands.ENTERPRISE, commands.AGENT_ID))
        self.start_agent("@sv-upgrade-%d" % os.getpid())
        self.until(lambda: self.standin.requests("poll"), "the first poll")

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.downloads.proc.terminate()
            self.downloads.proc.wait(timeout=lifecycle.WAIT)

    def upgrade(self, trace, url, sha):
        self.queue({"trace": {"id": trace}, "task": "upgrade",
                    "directives": [{"source_url": url, "source_sha256": sha}]})

    def version_dirs(self):
        return sorted(n for n in os.listdir(self.base) if n.startswith("sorvel-agent-"))

    def registered_versions(self):
        return [v for r in self.standin.requests("register") for k, v in r["headers"]
                if k.lower() == "x-agent-version"]

    def test_upgrade_reexecutes_the_new_build_in_place_after_the_answer_is_stored(self):
        args = list(self.proc.args)
        self.upgrade("t-upgrade", self.good_url, self.stub_sha)
        self.until(lambda: os.path.exists(self.record), "the new build to start")
        with open(self.record) as f:
            record = json.load(f)
        version_file = os.path.join(self.base, "sorvel-agent-" + self.stub_sha, "sorvel-agent")
        # Same process, the new image, the original arguments and environment.
        self.assertEqual(record["pid"], self.proc.pid)
        self.assertIsNone(self.proc.poll())
        self.assertEqual(os.path.realpath(record["argv0"]), os.path.realpath(version_file))
        self.assertEqual(record["args"], args[1:])
        self.assertEqual(record["marker"], "kept-%d" % os.getpid())
        # The success answer was in the store before the new image started.
        self.assertEqual(len(record["response_keys"]), 1, record)
        (response,) = self.responses("t-upgrade", "upgrade")
        self.assertTrue(response["complete"], response)
        self.assertEqual(response.get("items") or [], [])
        # The service manager was told of a reload, never of a stop.
        self.notify.wait_for(lambda m: m.startswith("RELOADING=1"))
        self.assertFalse(any(m.startswith("STOPPING=1") for m in self.notify.seen))
        self.assertEqual(self.standin.heartbeat_statuses()[-1], "terminated")
        # The new build registered again, with its own version.
        self.until(lambda: NEW_VERSION in self.registered_versions(), "the new registration")
        self.assertNotEqual(self.registered_versions()[0], NEW_VERSION)
        # The build is stored privately and whole.
        self.assertEqual(self.version_dirs(), ["sorvel-agent-" + self.stub_sha])
        self.assertEqual(stat.S_IMODE(os.stat(version_file).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(version_file)).st_mode), 0o700)
        with open(version_file, "rb") as f:
            self.assertEqual(f.read(), self.stub)

    def test_refused_upgrades_keep_the_running_version(self):
        self.downloads.control("script", {"route": "download", "answers": [
            {"status": 302, "headers": {"Location": self.good_url}}]})
        cases = [
            # (trace, url, sha, error code, download requests it makes)
            ("t-redirect", self.good_url, self.stub_sha, "invalid_source_url", 1),
            ("t-wrong-sha", self.good_url, hashlib.sha256(b"other").hexdigest(),
             "mismatched_sha256", 1),
            ("t-outside", "https://127.0.0.1/download/agent-v2", self.stub_sha,
             "missing_source_url", 0),
            ("t-plain-http", "http://localhost/download/agent-v2", self.stub_sha,
             "missing_source_url", 0),
            ("t-credentials", "https://user:pw@localhost/download/agent-v2", self.stub_sha,
             "missing_source_url", 0),
            ("t-port", "https://localhost:443/download/agent-v2", self.stub_sha,
             "missing_source_url", 0),
            ("t-bad-sha", self.good_url, "../" + self.stub_sha[3:], "missing_source_sha256", 0),
            ("t-missing", "https://localhost/download/missing", self.stub_sha,
             "invalid_source_url", 1),
        ]
        for trace, url, sha, code, fetches in cases:
            with self.subTest(trace):
                before = len(self.downloads.requests("download"))
                self.upgrade(trace, url, sha)
                (r,) = self.responses(trace, "upgrade")
                self.assertEqual(r["context"]["error"], code, r)
                self.assertEqual([i["error"] for i in r["items"]], [code])
                self.assertEqual(len(self.downloads.requests("download")) - before, fetches)
                self.assertEqual(self.version_dirs(), [])
                self.assertIsNone(self.proc.poll())
                self.assertFalse(os.path.exists(self.record))
        # Still the same agent, still answering commands.
        self.assertNotIn(NEW_VERSION, self.registered_versions())
        self.queue({"trace": {"id": "t-after"}, "task": "settings",
                    "settings": {"truncate_limit": 300}})
        self.assertTrue(self.responses("t-after", "settings")[0]["complete"])


def main():
    try:
        commands.run_with_store(enter_private_namespaces)
    finally:
        if TLS_DIR:
            subprocess.run(["rm", "-rf", TLS_DIR], check=False)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Process-level tests of commands end to end: the real sorvel-agent binary polls the cloud
stand-in for commands, runs them and publishes every response into a real S3 store (Swift with
s3api on loopback), from which the tests read them back with botocore.

Usage: commands_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it the
script exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import botocore.session
from botocore.config import Config

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402

SOURCE_DIR = lifecycle.SOURCE_DIR
BUCKET = "agent-bucket"
ENTERPRISE = "ent-1"
AGENT_ID = "agent-1"
WAIT = lifecycle.WAIT


class SwiftStore:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sv_swift_")
        out = subprocess.run(["/bin/bash", os.path.join(SOURCE_DIR, "tests/swift/swift-store.sh"),
                              "start", self.dir], check=True, capture_output=True, text=True).stdout
        self.endpoint = out[out.rindex("http://"):].strip()
        self.s3 = botocore.session.get_session().create_client(
            "s3", region_name="us-east-1", aws_access_key_id="test:tester",
            aws_secret_access_key="testing", endpoint_url=self.endpoint,
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
        self.s3.create_bucket(Bucket=BUCKET)

    def keys(self, prefix=""):
        out = []
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix):
            out += [o["Key"] for o in page.get("Contents", [])]
        return out

    def get_json(self, key):
        return json.loads(self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read())

    def stop(self):
        subprocess.run(["/bin/bash", os.path.join(SOURCE_DIR, "tests/swift/swift-store.sh"),
                        "stop", self.dir], check=False, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


STORE = None


def s3_group():
    return {"bucket": BUCKET, "region": "us-east-1", "access_key": "test:tester",
            "secret_key": "testing", "endpoint_override": STORE.endpoint, "use_path_style": True}


def login():
    settings = {"s3": s3_group(), "xattr_mac": {"keys": [{"key": lifecycle.MAC_KEY, "epoch": 1}]}}
    if os.environ.get("SV_AGENT_LOG_LEVEL"):  # for debugging a failure: 5 info, 6 debug
        settings["log_level"] = int(os.environ["SV_AGENT_LOG_LEVEL"])
    return {"enterprise_id": ENTERPRISE, "agent_id": AGENT_ID, "session_id": "sess-1",
            "state": {"last_scan_start_time": 0},
            "commands": [{"task": "settings", "trace": {"id": "login-settings"},
                          "settings": settings}]}


def bloom_file(members, m=1 << 16, k=5):
    """A known-file filter holding `members`, made by the independent generator."""
    out = tempfile.mktemp(prefix="sv_bloom_")
    subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tests/tools/bloom_gen.py"), "build",
                    str(m), str(k), out], input="".join(x + "\n" for x in members).encode(),
                   check=True)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CommandsTest(lifecycle.AgentTestBase):
    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.tmp, "www")
        self.quarantine = os.path.join(self.tmp, "quarantine")
        os.makedirs(os.path.join(self.www, "site1", "wp-includes"))
        os.makedirs(self.quarantine)
        with open(self.conf, "a") as f:
            f.write("base = %s/\nquarantine.global = %s/\n" % (self.www, self.quarantine))
        self.standin = lifecycle.Standin(self.tmp)
        self.standin.control("login", login())
        self.start_agent(extra=os.environ.get("SV_AGENT_EXTRA_FLAGS", "").split())
        self.until(lambda: self.standin.requests("poll"), "the first poll")

    def queue(self, *commands, metadata=None):
        package = {"commands": list(commands)}
        if metadata is not None:
            package["metadata"] = metadata
        self.standin.control("commands", package)

    def responses(self, trace, task, final=True):
        """The responses of one command, oldest first; waits for a complete one when `final`."""
        prefix = "command_result/%s/%s/%s/%s/" % (ENTERPRISE, AGENT_ID, trace, task)
        found = []

        def ready():
            found[:] = [STORE.get_json(k) for k in sorted(STORE.keys(prefix))]
            return found and (not final or any(r.get("complete") or
                                               "error" in (r.get("context") or {}) for r in found))
        try:
            self.until(ready, "responses under " + prefix)
        except AssertionError:
            out, err = self.output()
            raise AssertionError("no responses under %s; keys %s; agent output:\n%s\n%s" %
                                 (prefix, STORE.keys()[:20], out[-3000:], err[-3000:])) from None
        return found

    def test_settings_echo_is_redacted_and_bad_values_change_nothing(self):
        short_key = base64.b64encode(b"k" * 31).decode()
        self.queue({"trace": {"id": "t-settings"}, "task": "settings",
                    "settings": {"truncate_limit": "7",
                                 "xattr_mac": {"keys": [{"key": short_key, "epoch": 2},
                                                        {"key": lifecycle.MAC_KEY, "epoch": 3}]},
                                 "s3": s3_group()}})
        (r,) = self.responses("t-settings", "settings")
        self.assertFalse(r["complete"])
        self.assertEqual(r["context"]["error"], "xattr_mac_settings_failed")
        echo = json.dumps(r["command"])
        for secret in (short_key, lifecycle.MAC_KEY, "testing"):
            self.assertNotIn(secret, echo)
        keys = r["command"]["settings"]["xattr_mac"]["keys"]
        self.assertEqual([k["key"] for k in keys], ["//REDACTED//REDACTED/+/REDACTED//REDACTED//="] * 2)
        self.assertEqual(r["command"]["settings"]["s3"]["secret_key"],
                         "//REDACTED//REDACTED/+/REDACTED//REDACTED//=")
        self.assertEqual(r["command"]["settings"]["truncate_limit"], "7")

    def test_unknown_command_is_not_listed_and_poll_limit_is_followed(self):
        self.queue({"trace": {"id": "t-unknown"}, "task": "frobnicate"},
                   metadata={"poll_limit": 5, "poll_delay_secs": 0})
        self.until(lambda: any("limit=5" in r["query"] or "limit=5" in r["path"]
                               for r in self.standin.requests("poll")), "a poll with limit=5")
        for r in self.standin.requests("poll"):
            self.assertNotIn("frobnicate", r.get("body") or "")

    def test_warnings_reach_the_debug_namespace_once_the_cloud_level_allows(self):
        self.queue({"trace": {"id": "t-level"}, "task": "settings",
                    "settings": {"cloud_log_level": 4}})
        self.responses("t-level", "settings")
        # A sync whose settings cannot be decoded is dropped with a warning.
        self.queue({"trace": {"id": "t-bad-sync"}, "task": "sync",
                    "settings": {"can_terminate": "yes"}})
        prefix = "debug/%s/%s/" % (ENTERPRISE, AGENT_ID)

        def forwarded():
            for key in STORE.keys(prefix):
                body = STORE.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
                # The object is one JSON string: the Base64 of the log message's JSON.
                message = json.loads(base64.b64decode(json.loads(body)))
                if message.get("message") == "Invalid scan settings":
                    return message
            return None
        self.until(forwarded, "the forwarded warning")
        self.assertEqual(forwarded()["context"]["traceid"], "t-bad-sync")

    def test_known_malicious_file_found_by_a_sync_is_quarantined_and_reported(self):
        evil = os.path.join(self.www, "site1/shell.php")
        good = os.path.join(self.www, "site1/index.php")
        with open(evil, "wb") as f:
            f.write(b"<?php system($_GET['c']);\n")
        with open(good, "wb") as f:
            f.write(b"<?php echo 'hello';\n")
        dl = self.standin.control("download", {
            "name": "known_bad", "body_b64": base64.b64encode(bloom_file([sha256_of(evil)])).decode()})
        self.queue({"trace": {"id": "t-filters"}, "task": "settings",
                    "settings": {"filters": {"known_bad": {
                                     "enabled": True, "version": "1",
                                     "source_url": self.standin.url + dl["path"],
                                     "source_sha256": dl["sha256"]}},
                                 "auto_remediation": {"quarantine_eligible_paths": [self.www + "/"]},
                                 "auto_remediation_flush_time_s": 1}})
        (r,) = self.responses("t-filters", "settings")
        self.assertTrue(r["complete"], r)
        self.queue({"trace": {"id": "t-sync-auto"}, "task": "sync",
                    "settings": {"publish_result": True},
                    "directives": [{"target": {"directory": self.www + "/"}}]})
        self.assertTrue(self.responses("t-sync-auto", "sync")[-1]["complete"])
        self.assertFalse(os.path.exists(evil))
        self.assertTrue(os.path.exists(good))
        self.assertEqual(len(os.listdir(self.quarantine)), 1)
        # The result worker publishes the automatic quarantine as a command result of its own.
        prefix = "command_result/%s/%s/" % (ENTERPRISE, AGENT_ID)
        self.until(lambda: [k for k in STORE.keys(prefix) if "/quarantine/" in k],
                   "the automatic quarantine result")
        (key,) = [k for k in STORE.keys(prefix) if "/quarantine/" in k]
        item = STORE.get_json(key)["items"][0]
        self.assertTrue(item["success"])
        self.assertIn("auto_remediation", item["context"]["tags"])
        self.assertEqual(item["directive"]["target"]["path"], evil)

    def test_sync_reports_files_and_quarantine_moves_one(self):
        files = {"site1/index.php": b"<?php echo 'hello';\n",
                 "site1/wp-includes/version.php": b"<?php $v = '6.4';\n",
                 "site1/evil.php": b"<?php eval($_POST['x']);\n"}
        for rel, body in files.items():
            with open(os.path.join(self.www, rel), "wb") as f:
                f.write(body)
        # A directory target keeps the built-in cron scan bases out of the count.
        self.queue({"trace": {"id": "t-sync"}, "task": "sync",
                    "settings": {"publish_result": True},
                    "directives": [{"target": {"directory": self.www + "/"}}]})
        final = self.responses("t-sync", "sync")[-1]
        self.assertTrue(final["complete"], final)
        stats = final["scan_statistics"]
        self.assertEqual(stats["total_files"], 3, stats)
        # The file states went to the store: every file's hash is there.
        published = "".join(json.dumps(STORE.get_json(k))
                            for k in STORE.keys("file_state/%s/%s/t-sync/" % (ENTERPRISE, AGENT_ID)))
        for rel in files:
            self.assertIn(sha256_of(os.path.join(self.www, rel)), published, rel)

        evil = os.path.join(self.www, "site1/evil.php")
        digest = sha256_of(evil)
        self.queue({"trace": {"id": "t-quarantine"}, "task": "quarantine",
                    "directives": [{"target": {"path": evil, "sha256": digest}},
                                   {"target": {"path": "/etc/passwd"}},
                                   {"target": {"path": self.www + "/site1/../site1/index.php"}}]})
        (r,) = self.responses("t-quarantine", "quarantine")
        items = r["items"]
        self.assertEqual(len(items), 3, items)
        self.assertTrue(items[0]["success"], items[0])
        self.assertFalse(os.path.exists(evil))
        self.assertEqual(len(os.listdir(self.quarantine)), 1)
        self.assertFalse(items[1]["success"])
        self.assertFalse(items[2]["success"])
        self.assertTrue(os.path.exists("/etc/passwd"))
        self.assertTrue(os.path.exists(os.path.join(self.www, "site1/index.php")))


def run_with_store(enter_namespaces):
    """Runs the tests of the script that was started (argv: AGENT [unittest arguments]) as root,
    inside the namespaces `enter_namespaces` makes, with a Swift store of their own; exits."""
    global STORE
    lifecycle.skip_unless_root()
    enter_namespaces()
    lifecycle.AGENT = os.path.abspath(sys.argv[1])
    STORE = SwiftStore()
    try:
        prog = unittest.main(module="__main__", argv=[sys.argv[0]] + sys.argv[2:], exit=False,
                             verbosity=2)
    finally:
        STORE.stop()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


def main():
    run_with_store(lambda: lifecycle.enter_private_namespace(__file__))


if __name__ == "__main__":
    main()

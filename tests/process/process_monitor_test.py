#!/usr/bin/env python3
"""Process-level tests of host process monitoring: the real sorvel-agent binary kills and
inspects real child processes on commands queued through the cloud stand-in, and the process
monitor, turned on by a settings command, terminates a child running a known-malicious binary,
quarantines that binary and publishes both results and its "process" report into a real S3 store
(Swift with s3api on loopback).

Usage: process_monitor_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it
the script exits with SKIP_RETURN_CODE, which ctest reports as skipped)

The script runs in its own PID namespace with its own /proc, so the agent sees only the
processes of the test (never another process of the host) and everything the test started ends
with it.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as commands  # noqa: E402

ENTERPRISE = commands.ENTERPRISE
AGENT_ID = commands.AGENT_ID
WAIT = lifecycle.WAIT


def enter_private_pid_namespace():
    """Re-runs the script in new mount and PID namespaces with a /proc of their own."""
    if os.environ.get("SV_PROCESS_TEST_NS") == "1":
        lifecycle.enter_private_namespace(__file__)
        return
    env = dict(os.environ, SV_PROCESS_TEST_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-p", "-f", "--mount-proc", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


class ProcessMonitorTest(lifecycle.AgentTestBase):
    queue = commands.CommandsTest.queue
    responses = commands.CommandsTest.responses

    def setUp(self):
        super().setUp()
        # Children run as nobody from the hosted tree, so the tree must be reachable by them.
        os.chmod(self.tmp, 0o755)
        self.www = os.path.join(self.tmp, "www")
        self.quarantine = os.path.join(self.tmp, "quarantine")
        os.makedirs(os.path.join(self.www, "site1"))
        os.chmod(self.www, 0o755)
        os.chmod(os.path.join(self.www, "site1"), 0o755)
        os.makedirs(self.quarantine)
        with open(self.conf, "a") as f:
            f.write("base = %s/\nquarantine.global = %s/\n" % (self.www, self.quarantine))
        self.children = []
        self.standin = lifecycle.Standin(self.tmp)
        login = commands.login()
        login["commands"][0]["settings"]["heartbeat_interval"] = 1
        self.standin.control("login", login)
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        super().tearDown()

    def binary(self, name, tag):
        """A copy of sleep whose content (and so its hash) is unique to `tag`."""
        path = os.path.join(self.www, "site1", name)
        shutil.copyfile("/bin/sleep", path)
        with open(path, "ab") as f:
            f.write(("\0sorvel-test-%s-%d\0" % (tag, os.getpid())).encode())
        os.chmod(path, 0o755)
        return path

    def start_child(self, path, user=None):
        child = subprocess.Popen([path, "1000"], user=user, cwd="/")
        self.children.append(child)
        return child

    def assert_killed(self, child):
        try:
            self.assertEqual(child.wait(timeout=WAIT), -9)
        except subprocess.TimeoutExpired:
            self.fail("child %d still running" % child.pid)

    def auto_remediation_items(self, task):
        """Items the result worker published as answers to `task` (the store is shared by the
        tests, so commands' own answers are left out)."""
        prefix = "command_result/%s/%s/" % (ENTERPRISE, AGENT_ID)
        items = [i for k in commands.STORE.keys(prefix) if "/%s/" % task in k
                 for i in commands.STORE.get_json(k).get("items", [])]
        return [i for i in items if "auto_remediation" in i.get("context", {}).get("tags", [])]

    def test_kill_and_inspect_real_children(self):
        path = self.binary("runner", "cmd")
        victim = self.start_child(path, user="nobody")
        rooted = self.start_child(path)
        self.queue({"trace": {"id": "t-inspect"}, "task": "inspect_process",
                    "settings": {"cpu_sample_duration_ms": 50},
                    "directives": [{"target": {"pid": victim.pid}}]})
        (r,) = self.responses("t-inspect", "inspect_process")
        (item,) = r["items"]
        self.assertTrue(item["success"], item)
        summary = item["process_debug"]["summary"]
        self.assertEqual(summary["pid"], victim.pid)
        self.assertEqual(summary["executable"], path)
        self.assertEqual(summary["username"], "nobody")
        self.assertEqual(summary["cmdline"], path + " 1000")

        self.queue({"trace": {"id": "t-kill"}, "task": "kill_process",
                    "directives": [{"target": {"pid": victim.pid, "executable": path}},
                                   {"target": {"pid": rooted.pid}},
                                   {"target": {"process_sha256": commands.sha256_of(path)}}]})
        (r,) = self.responses("t-kill", "kill_process")
        killed, refused, unmatched = r["items"]
        self.assertTrue(killed["success"], killed)
        self.assertEqual(killed["process"]["pid"], victim.pid)
        self.assertFalse(killed["process"]["running"])
        self.assert_killed(victim)
        # Processes running fully as root are never killed; a filter of only the running image's
        # hash matches nothing.
        self.assertFalse(refused["success"])
        self.assertEqual(refused["error"], "process_owner_rejected")
        self.assertIsNone(rooted.poll())
        self.assertFalse(unmatched["success"])
        self.assertEqual(unmatched["error"], "no_matching_processes")

    def test_monitor_turned_on_by_settings_terminates_a_known_malicious_child(self):
        evil = self.binary("miner", "evil")
        innocent = self.binary("worker", "innocent")
        digest = commands.sha256_of(evil)
        miner = self.start_child(evil, user="nobody")
        bystander = self.start_child(innocent, user="nobody")
        dl = self.standin.control("download", {
            "name": "known_bad",
            "body_b64": base64.b64encode(commands.bloom_file([digest])).decode()})
        # Until this command the monitor is off and its timer at 300 s: both change at once.
        self.queue({"trace": {"id": "t-monitor"}, "task": "settings",
                    "settings": {"filters": {"known_bad": {
                                     "enabled": True, "version": "1",
                                     "source_url": self.standin.url + dl["path"],
                                     "source_sha256": dl["sha256"]}},
                                 "auto_remediation": {"process_termination_enabled": True,
                                                      "quarantine_eligible_paths": [self.www + "/"]},
                                 "auto_remediation_flush_time_s": 1,
                                 "process_monitor": {"enabled": True, "refresh_msec": 300,
                                                     "resolve_process_hash": True,
                                                     "report_every_msec": 3600000}}})
        (r,) = self.responses("t-monitor", "settings")
        self.assertTrue(r["complete"], r)
        self.assert_killed(miner)
        self.assertIsNone(bystander.poll())

        self.until(lambda: self.auto_remediation_items("kill_process"),
                   "the automatic termination result")
        (term,) = self.auto_remediation_items("kill_process")
        self.assertTrue(term["success"], term)
        self.assertEqual(term["directive"]["target"]["pid"], miner.pid)
        self.assertEqual(term["process"]["executable"], evil)
        self.assertEqual(term["process"]["hash"]["sha256"], digest)
        # The binary it ran is quarantined after the kill.
        self.until(lambda: self.auto_remediation_items("quarantine"),
                   "the automatic quarantine result")
        (quar,) = self.auto_remediation_items("quarantine")
        self.assertTrue(quar["success"], quar)
        self.assertEqual(quar["directive"]["target"]["path"], evil)
        self.assertFalse(os.path.exists(evil))
        self.assertTrue(os.path.exists(innocent))

        # The report lists the processes it saw, the survivor among them.
        prefix = "process/%s/%s/" % (ENTERPRISE, AGENT_ID)
        self.until(lambda: commands.STORE.keys(prefix), "the process report")
        report = commands.STORE.get_json(commands.STORE.keys(prefix)[0])
        self.assertGreater(report["count"], 0)
        self.assertIn(bystander.pid, [p["pid"] for p in report.get("processes", [])])

        def monitor_status():
            for req in reversed(self.standin.requests("heartbeat")):
                status = json.loads(req["body"]).get("process_monitor")
                if status and status.get("enabled") and status.get("last_refresh"):
                    return status
            return None
        self.until(monitor_status, "a heartbeat with the monitor's status")
        self.assertGreater(monitor_status()["cache_length"], 0)


def main():
    commands.run_with_store(enter_private_pid_namespace)


if __name__ == "__main__":
    main()

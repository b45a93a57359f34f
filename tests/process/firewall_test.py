#!/usr/bin/env python3
"""Process-level tests of the host firewall end to end: the real sorvel-agent binary receives a
settings command whose `firewall` group adds an address list downloaded from the cloud stand-in,
applies it with the real `nft`, answers into a real S3 store (Swift with s3api on loopback), and
reports the lists in force in its heartbeat; a disabling group wipes what it made.

The script re-runs itself in a private mount and network namespace (loopback up, a tmpfs over
/var/lib), and the stand-in, the store and the agent all run inside it, so the agent's firewall
never sees the host's tables.

Usage: firewall_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root and nft: without them
the script exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import base64
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as commands  # noqa: E402

NFT = "/usr/sbin/nft"
LIST = "# bad bots\n203.0.113.7\n\n198.51.100.0/24\n"


def enter_private_namespaces():
    if os.environ.get("SV_FIREWALL_TEST_NS") == "1":
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, SV_FIREWALL_TEST_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", sys.executable, os.path.abspath(__file__)] +
               sys.argv[1:], env)


def ruleset():
    """Sets (name to elements) and rules of the namespace, from `nft -j list ruleset`."""
    doc = json.loads(subprocess.run([NFT, "-j", "list", "ruleset"], check=True,
                                    capture_output=True, text=True).stdout)
    sets, rules, tables = {}, [], []
    for item in doc["nftables"]:
        if "table" in item:
            tables.append(item["table"]["family"] + " " + item["table"]["name"])
        elif "set" in item:
            elems = []
            for e in item["set"].get("elem", []):
                if isinstance(e, dict) and "prefix" in e:
                    elems.append("%s/%d" % (e["prefix"]["addr"], e["prefix"]["len"]))
                else:
                    elems.append(e)
            sets[item["set"]["name"]] = sorted(elems)
        elif "rule" in item:
            rules.append(json.dumps(item["rule"]["expr"]))
    return tables, sets, rules


def add_directive(version, url, sha):
    return {"directive": "add", "key": "Bad Bots", "family": "ipv4", "action": "block",
            "version": version, "priority": 10, "source_url": url, "source_sha256": sha}


class FirewallTest(lifecycle.AgentTestBase):
    responses = commands.CommandsTest.responses
    queue = commands.CommandsTest.queue

    def setUp(self):
        super().setUp()
        self.standin = lifecycle.Standin(self.tmp)
        self.standin.control("login", commands.login())
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")
        dl = self.standin.control("download", {
            "name": "bots", "body_b64": base64.b64encode(LIST.encode()).decode()})
        self.url, self.sha = self.standin.url + dl["path"], dl["sha256"]

    def settings(self, trace, group):
        self.queue({"trace": {"id": trace}, "task": "settings", "settings": {"firewall": group}})
        (r,) = self.responses(trace, "settings")
        return r

    def stop_and_last_heartbeat(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)
        beats = [json.loads(r["body"]) for r in self.standin.requests("heartbeat")]
        (last,) = [b for b in beats if b.get("status") == "terminated"]
        return last["firewall"]

    def test_a_list_is_applied_kept_through_a_bad_hash_and_reported(self):
        r = self.settings("t-fw-add", {"enabled": True, "state_hash": "h1",
                                       "directives": [add_directive("1.0", self.url, self.sha)]})
        self.assertTrue(r["complete"], r)
        tables, sets, rules = ruleset()
        self.assertIn("inet sorvel_agent", tables)
        self.assertEqual(sets["sv.10.bad-bots.1.0"], ["198.51.100.0/24", "203.0.113.7"])
        self.assertTrue(any("sv.10.bad-bots.1.0" in r and "drop" in r for r in rules), rules)

        r = self.settings("t-fw-badhash", {"enabled": True, "state_hash": "h2",
                                           "directives": [add_directive("1.1", self.url, "0" * 64)]})
        self.assertFalse(r["complete"])
        self.assertEqual(r["context"]["error"], "firewall_config_failed")
        self.assertTrue(r["context"]["cause"].startswith(
            "failed to apply directives: add Bad Bots: source: sha256 mismatch: expected 0000"),
            r["context"])
        _, sets, _ = ruleset()
        self.assertEqual(sorted(s for s in sets if s.startswith("sv.")), ["sv.10.bad-bots.1.0"])

        # The hash of the payload that failed is never reported.
        self.assertEqual(self.stop_and_last_heartbeat(), {
            "enabled": True, "capable": True, "timed_out": False,
            "lists": [{"priority": 10, "key": "bad-bots", "action": "block", "family": "ipv4",
                       "metrics": False, "version": "1.0"}]})

    def test_disabling_wipes_everything_the_agent_made(self):
        subprocess.run([NFT, "add", "table", "ip", "theirs"], check=True)
        self.assertTrue(self.settings("t-fw-on", {
            "enabled": True, "directives": [add_directive("1.0", self.url, self.sha)]})["complete"])
        self.assertIn("inet sorvel_agent", ruleset()[0])
        self.assertTrue(self.settings("t-fw-off", {"enabled": False, "state_hash": "off"})["complete"])
        self.assertEqual(ruleset()[0], ["ip theirs"])
        self.assertEqual(self.stop_and_last_heartbeat(), {
            "enabled": False, "capable": True, "timed_out": False, "lists": None,
            "state_hash": "off"})


def main():
    if not os.access(NFT, os.X_OK):
        print("skipped: nft is not installed")
        sys.exit(lifecycle.SKIP_RETURN_CODE)
    commands.run_with_store(enter_private_namespaces)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Process-level test of the file-change monitor and the file-state collator: the real
sorvel-agent binary asks a stand-in backup helper (a script the test places at the helper's fixed
path through an overlay seen only inside the test's mount namespace) for changed files, queues
scan commands for them as command files, runs those scans, and the collator publishes their file
states into a real S3 store (Swift with s3api on loopback).

Usage: fchange_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it the script
exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as commands  # noqa: E402

HELPER = "/usr/bin/cloudlinux-backup-helper"
PATHS = 12000


def enter_namespaces():
    """The private mount namespace of the other process tests, and an overlay over /usr/bin in
    it, so that the stand-in helper exists at its fixed path for this test only."""
    lifecycle.enter_private_namespace(__file__)
    layers = tempfile.mkdtemp(prefix="sv_usrbin_")
    upper, work = os.path.join(layers, "upper"), os.path.join(layers, "work")
    os.makedirs(upper)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/usr/bin,upperdir=%s,workdir=%s" % (upper, work), "/usr/bin"],
                   check=True)


class FileChangeTest(lifecycle.AgentTestBase):
    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(os.path.join(self.www, "site1"))
        with open(self.conf, "a") as f:
            f.write("base = %s/\n" % self.www)
        self.files = []
        for i in range(PATHS):
            p = os.path.join(self.www, "site1", "f%05d.php" % i)
            with open(p, "w") as f:
                f.write("<?php echo %d;\n" % i)
            self.files.append(p)
        self.calls = os.path.join(self.tmp, "helper-calls")
        with open(HELPER, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\necho 'x,%d'\n" % (self.calls, int(time.time())))
            f.write("cat %s\n" % os.path.join(self.tmp, "changes"))
        os.chmod(HELPER, 0o755)
        with open(os.path.join(self.tmp, "changes"), "w") as f:
            for p in self.files:
                f.write("M:%s\n" % p)

        self.standin = lifecycle.Standin(self.tmp)
        login = commands.login()
        login["commands"][0]["settings"].update({
            "fchange_monitor": {"enabled": True, "refresh_msec": 3600000},
            "collator_truncate_time_s": 1,
        })
        self.standin.control("login", login)

    def test_changed_files_become_three_queued_syncs_whose_states_are_published(self):
        cmdqueue = os.path.join(self.base, "cmdqueue")
        # Watches the queue directory the whole time, as the agent's poller does: every name
        # the poller would read must hold a whole command package.
        seen, torn, stop = set(), [], threading.Event()

        def watch():
            while not stop.is_set():
                try:
                    names = os.listdir(cmdqueue)
                except FileNotFoundError:
                    continue
                for name in names:
                    if name.startswith(".") or name.endswith(".tmp"):
                        continue
                    try:
                        with open(os.path.join(cmdqueue, name), "rb") as f:
                            body = f.read()
                    except FileNotFoundError:
                        continue  # taken by the poller meanwhile
                    try:
                        doc = json.loads(body)
                        seen.add((name, len(doc["commands"][0]["directives"])))
                    except ValueError:
                        torn.append(name)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            self.start_agent()
            prefix = "file_state/%s/%s/" % (commands.ENTERPRISE, commands.AGENT_ID)
            published = {}
            counted = [0]

            def all_published():
                for key in commands.STORE.keys(prefix):
                    if key in published:
                        continue
                    doc = commands.STORE.get_json(key)
                    published[key] = doc
                paths = set()
                for doc in published.values():
                    for item in doc.get("items", []):
                        if "fchange" in item.get("context", {}).get("tags", []):
                            paths.add(item["file"]["path"])
                counted[0] = len(paths)
                return len(paths) == PATHS
            # Scanning 12,000 new files (hashing, attributes) under sanitizers on a shared machine.
            deadline = time.time() + 300
            while not all_published():
                if time.time() > deadline:
                    out, err = self.output()
                    self.fail("%d of %d changed files published in %d objects; agent output:\n"
                              "%s\n%s" % (counted[0], PATHS, len(published), out[-3000:],
                                          err[-3000:]))
                time.sleep(0.5)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(torn, [])
        sizes = sorted(n for _, n in seen)
        self.assertEqual(sizes, [2000, 5000, 5000], seen)
        for name, _ in seen:
            self.assertTrue(name.startswith("fchange-") and name.endswith(".json"), name)
        with open(self.calls) as f:
            calls = f.read().split("\n")
        self.assertEqual(calls[0], "--time 0")
        # Every published batch is a collator message of file states.
        for doc in published.values():
            self.assertEqual(doc["event"]["module"], "collator")
        some = next(i for d in published.values() for i in d["items"] if "file" in i)
        self.assertEqual(len(some["file"]["hash"]["sha256"]), 64)

        # The monitor's counts reach the heartbeat (the final one, sent on SIGTERM).
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)
        beats = [json.loads(r["body"]) for r in self.standin.requests("heartbeat")]
        fchange = beats[-1]["fchange"]
        self.assertEqual(fchange["enabled"], True)
        self.assertEqual(fchange["installed"], True)
        self.assertEqual(fchange["total_events"], PATHS)
        self.assertEqual(fchange["enqueued"], 3)
        # The last event time was stored for the next start.
        with open(os.path.join(self.base, ".fchange"), "rb") as f:
            self.assertEqual(len(f.read()), 8)


if __name__ == "__main__":
    commands.run_with_store(enter_namespaces)

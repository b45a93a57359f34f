#!/usr/bin/env python3
"""Process-level tests of the operations commands: the real sorvel-agent binary takes "stop_sync"
and "upload" commands from the cloud stand-in; uploads land in a real S3 store (Swift with
s3api on loopback), from which the tests read them back with botocore.

Usage: ops_commands_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it the
script exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import gzip
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as ct  # noqa: E402


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class RunControlTest(lifecycle.AgentTestBase):
    def test_stop_sync_ends_a_running_sync_with_task_aborted_and_its_statistics(self):
        www = os.path.join(self.tmp, "www")
        os.makedirs(www)
        for i in range(20):
            with open(os.path.join(www, "f%d.php" % i), "w") as f:
                f.write("<?php echo %d;\n" % i)
        with open(self.conf, "a") as f:
            f.write("base = %s/\n" % www)
        self.standin = lifecycle.Standin(self.tmp)
        # The store is the stand-in, which refuses every upload at once: the sync cannot publish
        # its file states and keeps retrying until it is terminated. Refused uploads are still
        # recorded, so every response can be read back from the stand-in.
        self.standin.control("login", lifecycle.login_with_settings(self.standin.url,
                                                                    command_poll_timeout_sec=1))
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")
        # A sync that a later sync may not terminate: "stop_sync" still does.
        self.start_unstoppable_sync("t-long-sync", www)

        self.standin.control("commands", {"commands": [{
            "trace": {"id": "t-stop"}, "task": "stop_sync", "settings": {"publish_result": True}}]})

        def uploaded(fragment, pick):
            for r in self.standin.requests("other"):
                if r["method"] == "PUT" and fragment in r["path"]:
                    body = json.loads(r["body"])
                    if pick(body):
                        return body
            return None
        self.until(lambda: uploaded("/t-long-sync/sync", lambda b: b.get("terminated")),
                   "the sync's terminated response")
        final = uploaded("/t-long-sync/sync", lambda b: b.get("terminated"))
        self.assertFalse(final["complete"])
        self.assertEqual(final["context"]["error"], "task_aborted")
        # The checkpoint it stopped at, from which the cloud can resume it.
        self.assertIn("current_scan_statistics", final, sorted(final))
        self.assertGreaterEqual(final["current_scan_statistics"]["total_files"], 1)
        self.until(lambda: uploaded("/t-stop/stop_sync", lambda b: True), "the stop_sync answer")
        answer = uploaded("/t-stop/stop_sync", lambda b: True)
        self.assertEqual(answer["context"], {"terminated": 1})
        self.assertTrue(answer["complete"])
        # Polls sent after it ended list nothing, and the agent keeps running.
        ended = time.time()
        self.until(lambda: [r for r in self.standin.requests("poll") if r["time"] > ended + 1],
                   "a poll after the sync ended")
        self.assertFalse(self.polls_listing("t-long-sync", ended + 1))
        self.assertIsNone(self.proc.poll())


    def test_exit_answers_then_the_agent_stops_with_status_0(self):
        self.start_standin()
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")
        self.standin.control("commands", {"commands": [{"trace": {"id": "t-exit"}, "task": "exit"}]})
        self.assertEqual(self.wait_exit(), 0)
        answers = [r for r in self.standin.requests("other")
                   if r["method"] == "PUT" and "/t-exit/exit" in r["path"]]
        self.assertTrue(answers, "the exit answer was not uploaded before the process ended")
        self.assertTrue(json.loads(answers[0]["body"])["complete"])


class UploadTest(lifecycle.AgentTestBase):
    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.tmp, "www")
        os.makedirs(os.path.join(self.www, "site1"))
        with open(self.conf, "a") as f:
            f.write("base = %s/\n" % self.www)
        self.standin = lifecycle.Standin(self.tmp)
        self.standin.control("login", ct.login())
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")

    queue = ct.CommandsTest.queue
    responses = ct.CommandsTest.responses

    def write(self, rel, data):
        path = os.path.join(self.www, rel)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def uploads(self):
        return ct.STORE.keys("upload/")

    def test_changed_oversize_and_unsafe_targets_are_refused_and_nothing_is_sent(self):
        changed = self.write("site1/changed.php", b"<?php echo 'as the cloud saw it';\n")
        seen_sha = sha256_of(changed)
        self.write("site1/changed.php", b"<?php echo 'changed since';\n")
        big = self.write("site1/big.php", b"<?php /*" + b"x" * 4096 + b"*/\n")
        fifo = os.path.join(self.www, "site1/pipe.php")
        os.mkfifo(fifo)
        link = os.path.join(self.www, "site1/link.php")
        os.symlink("/etc/shadow", link)
        outside = os.path.join(self.tmp, "agent.conf")
        self.queue({"trace": {"id": "t-up-bad"}, "task": "upload",
                    "settings": {"max_file_size_bytes": 1024},
                    "directives": [{"target": {"path": changed, "sha256": seen_sha}},
                                   {"target": {"path": big}},
                                   {"target": {"path": fifo}},
                                   {"target": {"path": link}},
                                   {"target": {"path": outside}},
                                   {"target": {"path": "/dev/zero"}}]})
        (r,) = self.responses("t-up-bad", "upload")
        errors = [(i["directive"]["target"]["path"], i["success"], i["error"]) for i in r["items"]]
        self.assertEqual(errors, [(changed, False, "non_matching_sha256"),
                                  (big, False, "bad_file"),
                                  (fifo, False, "file_not_regular"),
                                  (link, False, "file_is_symlink"),
                                  (outside, False, "no_scan_base"),
                                  ("/dev/zero", False, "no_scan_base")])
        self.assertIn("sizelimit=1024", r["items"][1]["context"]["error"])
        self.assertEqual(self.uploads(), [])

        # The agent is still serving: a file that is what the cloud expects goes up whole.
        good = self.write("site1/good.php", b"<?php echo 'evidence';\n")
        sha = sha256_of(good)
        self.queue({"trace": {"id": "t-up-good"}, "task": "upload",
                    "directives": [{"target": {"path": good, "sha256": sha}}]})
        key = "upload/%s/%s/%s-t-up-good" % (ct.ENTERPRISE, ct.AGENT_ID, sha)
        self.until(lambda: key in self.uploads(), "the uploaded document")
        doc = ct.STORE.s3.get_object(Bucket=ct.BUCKET, Key=key)["Body"].read()
        head, rest = doc.split(b"Content-Type: application/json; charset=UTF-8\r\n\r\n", 1)
        self.assertEqual(head, b"--sorvel-boundary-marker\r\n")
        payload, content = rest.split(b"\r\n--sorvel-boundary-marker\r\n"
                                      b"Content-Type: application/php\r\n\r\n", 1)
        self.assertEqual(content, b"<?php echo 'evidence';\n\r\n--sorvel-boundary-marker--\r\n")
        payload = json.loads(payload)
        self.assertEqual(payload["file"]["hash"]["sha256"], sha)
        self.assertEqual(payload["directive"]["target"]["path"], good)

    def test_presigned_upload_puts_the_gzipped_file(self):
        self.queue({"trace": {"id": "t-http-max"}, "task": "settings",
                    "settings": {"http_upload_max_bytes": 1 << 20}})
        (r,) = self.responses("t-http-max", "settings")
        self.assertTrue(r["complete"], r)
        path = self.write("site1/suspect.php", b"<?php system($_GET['c']);\n" * 50)
        sha = sha256_of(path)
        url = ct.STORE.s3.generate_presigned_url(
            "put_object", Params={"Bucket": ct.BUCKET, "Key": "presigned/suspect.gz",
                                  "ACL": "private"}, ExpiresIn=600)
        self.queue({"trace": {"id": "t-up-http"}, "task": "upload",
                    "directives": [{"target": {"path": path, "sha256": sha}, "upload_url": url}]})
        (r,) = self.responses("t-up-http", "upload")
        self.assertEqual(len(r["items"]), 1, r)
        self.assertTrue(r["items"][0]["success"], r["items"][0])
        body = ct.STORE.s3.get_object(Bucket=ct.BUCKET, Key="presigned/suspect.gz")["Body"].read()
        with open(path, "rb") as f:
            self.assertEqual(gzip.decompress(body), f.read())
        self.assertEqual([k for k in self.uploads() if sha in k], [])


def main():
    ct.run_with_store(lambda: lifecycle.enter_private_namespace(__file__))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Process-level tests of the PHP extension's channels: the real sorvel-agent binary, registered
with the cloud stand-in and publishing into a real S3 store (Swift with s3api on loopback), is
driven through the extension simulator (tests/ext_sim/ext_sim.py) over its UDP socket and its
abstract stream socket "@/tmp/sorvel-agent.socket": configuration replies and their ids,
framing, oversize frames, signals that must never make the agent fetch a file, a known-malicious
script quarantined with its result in the store, and the PHP state files it writes.

The script re-runs itself in private mount and network namespaces (loopback up, a tmpfs over
/var/lib): abstract unix sockets and UDP ports belong to the network namespace, so the socket
names and the port are the test's own.

Usage: protect_test.py PATH_TO_SORVEL_AGENT  (ctest passes it; needs root: without it the script
exits with SKIP_RETURN_CODE, which ctest reports as skipped)
"""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ext_sim"))
import agent_lifecycle_test as lifecycle  # noqa: E402
import commands_test as commands  # noqa: E402
import ext_sim  # noqa: E402

ENTERPRISE = commands.ENTERPRISE
AGENT_ID = commands.AGENT_ID
SOCKET = "@/tmp/sorvel-agent.socket"
UDP = "127.0.0.1:1721"
STATE_FILES = os.path.join(lifecycle.STATE_DIR, "share", "sorvel-protect")


def enter_private_namespaces():
    if os.environ.get("SV_PROTECT_TEST_NS") == "1":
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, SV_PROTECT_TEST_NS="1")
    os.execvpe("unshare", ["unshare", "-m", "-n", sys.executable, os.path.abspath(__file__)] +
               sys.argv[1:], env)


def module_body(config_id, **extra):
    return dict(ext_sim.BODIES[ext_sim.MODULE], config_id=config_id, **extra)


class ProtectTest(lifecycle.AgentTestBase):
    queue = commands.CommandsTest.queue
    responses = commands.CommandsTest.responses

    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.tmp, "www")
        self.quarantine = os.path.join(self.tmp, "quarantine")
        os.makedirs(os.path.join(self.www, "site1"))
        os.makedirs(self.quarantine)
        with open(self.conf, "a") as f:
            f.write("base = %s/\nquarantine.global = %s/\n" % (self.www, self.quarantine))
        self.standin = lifecycle.Standin(self.tmp)
        login = commands.login()
        login["commands"][0]["settings"]["heartbeat_interval"] = 1
        self.standin.control("login", login)
        self.start_agent()
        self.until(lambda: self.standin.requests("poll"), "the first poll")
        self.until(self.stream_listening, "the stream socket")

    def stream_listening(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect("\0" + SOCKET[1:])
            return True
        except OSError:
            return False
        finally:
            sock.close()

    def stream(self):
        ch = ext_sim.StreamChannel(SOCKET, 5)
        self.addCleanup(ch.close)
        return ch

    def udp(self):
        ch = ext_sim.UdpChannel(UDP, 5)
        self.addCleanup(ch.close)
        return ch

    def config(self, ch, held=0):
        ch.send(ext_sim.encode(ext_sim.MODULE, True, module_body(held)))
        reply = ext_sim.parse_reply(ch.reply())
        ext_sim.check_config(reply, ch.name, held)
        return reply

    def settings(self, trace, settings):
        self.queue({"trace": {"id": trace}, "task": "settings", "settings": settings})
        (r,) = self.responses(trace, "settings")
        self.assertTrue(r["complete"], r)

    def counters(self):
        """The statistics counters of the latest heartbeat (they only grow)."""
        for req in reversed(self.standin.requests("heartbeat")):
            stats = json.loads(req["body"]).get("stats")
            if stats is not None:
                return stats
        return {}

    def counter_reaches(self, name, value):
        self.until(lambda: self.counters().get(name, 0) >= value,
                   "counter %s at %d (have %r)" % (name, value, self.counters().get(name)))

    def test_configuration_replies_and_framing(self):
        ch = self.stream()
        # An execution report without a reply flag, then a module asking for its configuration:
        # exactly one reply, the configuration.
        ch.send(ext_sim.encode(ext_sim.EXEC, False, ext_sim.BODIES[ext_sim.EXEC]))
        ch.send(ext_sim.encode(ext_sim.MODULE, True, module_body(0)))
        full = ext_sim.parse_reply(ch.reply())
        cid = ext_sim.check_config(full, "stream", 0)
        self.assertEqual(full["agent_id"], AGENT_ID)
        self.assertEqual(full["config_refresh_interval_secs"], 600)
        ch.expect_silence(0.5)

        # A frame too short for a header gets nothing back; the connection keeps working.
        ch.send_raw(b"x" * 23 + ext_sim.FRAME_END)
        ch.expect_silence(0.5)
        cases = [
            ("unknown type with the reply flag", ext_sim.encode(99, True, {}), {}),
            ("module holding the current id", ext_sim.encode(ext_sim.SHARED_CONFIG, True,
                                                             module_body(cid)),
             {"config_id": cid}),
            ("module body that is not JSON", ext_sim.encode(ext_sim.MODULE, True, "{"), {}),
        ]
        for name, message, want in cases:
            with self.subTest(name):
                ch.send(message)
                self.assertEqual(ext_sim.parse_reply(ch.reply()), want)

        # The module's report reaches the heartbeat's summary.
        def summary():
            for req in reversed(self.standin.requests("heartbeat")):
                for s in json.loads(req["body"]).get("protect_summary") or []:
                    if s.get("sapi") == "fpm-fcgi":
                        return s
            return None
        self.until(summary, "the module in a heartbeat")
        self.assertEqual(summary()["php"], ext_sim.BODIES[ext_sim.MODULE]["php"])

        # UDP gets its own record with the same id.
        u = self.udp()
        self.assertEqual(self.config(u)["config_id"], cid)
        u.send(ext_sim.encode(99, True, {}))
        self.assertEqual(ext_sim.parse_reply(u.reply()), {})

    def test_settings_changes_reach_the_next_configuration_reply(self):
        ch = self.stream()
        held = self.config(ch)["config_id"]
        for secs in (30, 31):
            with self.subTest(secs=secs):
                self.settings("t-protect-%d" % secs, {"protect": {"long_running_secs": secs}})
                reply = self.config(ch, held)
                self.assertGreater(reply["config_id"], held)
                self.assertEqual(reply["long_running_secs"], secs)
                held = reply["config_id"]
        # Unrelated settings leave the configuration as it is.
        self.settings("t-other", {"truncate_limit": 5})
        self.assertEqual(self.config(ch, held), {"config_id": held})

    def test_direct_requests_answer_visitor_state_and_errors_are_counted(self):
        self.settings("t-visitors", {"protect": {"rasp": {"visitor_cache": {
            "enabled": True, "allowed_keys": ["hits", "blocks"]}}}})
        ch = self.stream()

        def ask(action, payload):
            body = dict(ext_sim.BODIES[ext_sim.DIRECT],
                        rasp={"version": "1", "action": action, "payload": payload})
            ch.send(ext_sim.encode(ext_sim.DIRECT, True, body))
            reply = ext_sim.parse_reply(ch.reply())
            ext_sim.check_direct(reply, action)
            return reply

        self.assertEqual(ask("state:inc", {"visitor_id": "v1", "keys": ["hits", "hits", "x"]}),
                         {"blocks": 0, "hits": 2})
        self.assertEqual(ask("state:get", {"visitor_id": "v1"}), {"blocks": 0, "hits": 2})
        self.assertEqual(ask("state:inc", {"visitor_id": "not-valid", "keys": ["hits"]}), {})
        self.assertEqual(ask("config:per-user-bitmask", {"path": "/x"}), {"success": False})
        # An error type outside the known set is counted under one name, never its own.
        ch.send(ext_sim.encode(ext_sim.ERROR, False, {"type": 99999, "message": "ext-sim"}))
        self.counter_reaches("protect_error_type_other", 1)
        self.assertNotIn("protect_error_type_99999", self.counters())

    def test_oversize_frame_closes_the_connection_and_the_next_client_is_served(self):
        big = self.stream()
        big.sock.settimeout(10)
        try:
            big.send_raw(b"\x04" + b"a" * (ext_sim.MAX_MESSAGE + 100))
        except OSError:
            pass  # the agent may close before it has read everything
        try:
            self.assertEqual(big.sock.recv(16), b"")
        except ConnectionResetError:
            pass
        self.config(self.stream())
        self.counter_reaches("protect_auds_frame_too_large", 1)

    def test_forged_signals_are_never_offered_for_upload(self):
        self.settings("t-signals", {"protect": {
            "signal_processing_enabled": True, "detect_bad_hashes": True,
            "upload_self_deletion_limit_bytes": 1 << 20, "upload_hourly_limit": 100}})
        script = os.path.join(self.www, "site1", "gone.php")
        with open(script, "w") as f:
            f.write("<?php // %d\n" % os.getpid())

        def self_deleting_signal(ch, path, trace):
            ch.send(ext_sim.encode(ext_sim.SIGNAL, False, dict(
                ext_sim.BODIES[ext_sim.SIGNAL], path=path, trace=trace, is_self_deletion=True,
                pid=os.getpid())))
            ext_sim.check_signal(ext_sim.parse_reply(ch.reply()), trace)

        # A file outside every scan base, and a file inside one named over UDP (no credentials).
        self_deleting_signal(self.stream(), "/etc/shadow", 1)
        self_deleting_signal(self.udp(), script, 2)
        self.counter_reaches("protect_signal_upload_refused", 2)
        self.assertEqual(self.counters().get("protect_signal_upload", 0), 0)
        # The same script from its owner over the stream socket is offered: the refusal above is
        # the agent's decision, not a broken path.
        self_deleting_signal(self.stream(), script, 3)
        self.counter_reaches("protect_signal_upload", 1)
        self.assertEqual(self.counters().get("protect_signal_upload_refused"), 2)

    def test_known_malicious_script_is_blocked_quarantined_and_reported(self):
        evil = os.path.join(self.www, "site1", "shell.php")
        with open(evil, "w") as f:
            f.write("<?php eval($_POST['x']); // %d\n" % os.getpid())
        digest = commands.sha256_of(evil)
        dl = self.standin.control("download", {
            "name": "known_bad",
            "body_b64": base64.b64encode(commands.bloom_file([digest])).decode()})
        self.settings("t-bad", {
            "filters": {"known_bad": {"enabled": True, "version": "1",
                                      "source_url": self.standin.url + dl["path"],
                                      "source_sha256": dl["sha256"]}},
            "auto_remediation": {"quarantine_globally_enabled": True,
                                 "quarantine_eligible_paths": [self.www + "/"]},
            "auto_remediation_flush_time_s": 1,
            "protect": {"signal_processing_enabled": True, "terminate_bad_hashes": True}})
        ch = self.stream()
        ch.send(ext_sim.encode(ext_sim.SIGNAL, False, dict(
            ext_sim.BODIES[ext_sim.SIGNAL], path=evil, trace=77)))
        reply = ext_sim.parse_reply(ch.reply())
        ext_sim.check_signal(reply, 77)
        self.assertEqual(reply["action"], 2)
        self.assertEqual(reply["context"]["sha256"], digest)

        prefix = "command_result/%s/%s/" % (ENTERPRISE, AGENT_ID)

        def quarantined():
            return [i for k in commands.STORE.keys(prefix) if "/quarantine/" in k
                    for i in commands.STORE.get_json(k).get("items", [])
                    if i.get("directive", {}).get("target", {}).get("path") == evil]
        self.until(quarantined, "the automatic quarantine result in the store")
        (item,) = quarantined()
        self.assertTrue(item["success"], item)
        self.assertIn("protect", item.get("context", {}).get("tags", []))
        self.assertFalse(os.path.exists(evil))

    def test_state_files_are_valid_php_holding_the_caches(self):
        self.settings("t-caches", {"protect": {"rasp": {
            "visitor_cache": {"enabled": True, "allowed_keys": ["blocked"],
                              "writeout_frequency_seconds": 1},
            "user_cache": {"enabled": True, "writeout_frequency_seconds": 1}}}})
        # Each file assigns its cache to the variable the extension reads.
        for name, variable in (("svvisitors.php", "__svvisitors"), ("svusers.php", "__svusers")):
            with self.subTest(name):
                path = os.path.join(STATE_FILES, name)
                self.until(lambda: os.path.exists(path), path)
                lint = subprocess.run(["php", "-l", path], capture_output=True, text=True)
                self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
                out = subprocess.run(
                    ["php", "-r", 'include "%s"; var_export($%s);' % (path, variable)],
                    capture_output=True, text=True, check=True).stdout
                # Nothing has been counted yet: both caches hold no entries.
                self.assertEqual(out.replace(" ", "").replace("\n", ""), "array()")
        # Turning a cache off removes its file.
        self.settings("t-caches-off", {"protect": {"rasp": {"user_cache": {"enabled": False}}}})
        self.until(lambda: not os.path.exists(os.path.join(STATE_FILES, "svusers.php")),
                   "svusers.php removed")

    def test_reload_binds_the_sockets_again(self):
        held = self.config(self.stream())["config_id"]
        self.proc.send_signal(signal.SIGHUP)
        self.until(lambda: len(self.standin.requests("register")) == 2, "re-registration")
        self.until(lambda: self.stream_listening() and self.udp_answers(),
                   "both sockets after the reload")
        # A new run may carry a new login: the configuration is rebuilt with a new id.
        self.assertGreater(self.config(self.stream(), held)["config_id"], held)

    def udp_answers(self):
        try:
            u = ext_sim.UdpChannel(UDP, 0.5)
            try:
                u.send(ext_sim.encode(99, True, {}))
                return ext_sim.parse_reply(u.reply()) == {}
            finally:
                u.close()
        except (OSError, ext_sim.ReplyError):
            return False


def main():
    commands.run_with_store(enter_private_namespaces)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A stand-in for the PHP protection extension: speaks the agent's wire protocol over UDP and the
abstract unix stream socket, sends any message type and reads the replies back, refusing a reply
that the extension would refuse (not one JSON object, wrong member types, a stray reply, a reply
to a message that asked for none).

Messages are a 24-byte little-endian header (type, reply flag, three ignored fields) and a JSON
body; on the stream socket every message and every reply ends with the byte 0x07.

  ext_sim.py [--socket NAME] [--udp HOST:PORT] [--timeout S] all
      send every message type on both channels and check every reply; exit 0 when all pass
  ext_sim.py ... send TYPE [--reply] [--body JSON] [--channel stream|udp]
      send one message and print the reply (or that none came)
  ext_sim.py ... config [--config-id N] [--channel stream|udp]
  ext_sim.py ... signal [--path P] [--trace N] [--channel stream|udp]
  ext_sim.py ... direct ACTION [--payload JSON] [--path P] [--count N] [--channel stream|udp]
      send N direct requests (type 10, reply flag set) on one connection, check each reply's
      shape for ACTION and print them, one per line

NAME defaults to "@/tmp/sorvel-agent.socket" (a leading "@" is the abstract namespace) and the
UDP address to 127.0.0.1:1721.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

HEADER = struct.Struct("<iiIiq")
FRAME_END = b"\x07"
MAX_MESSAGE = 67584

ACTIVATION, DEPOSIT, MODULE, EXEC, SIGNAL, RASP, DIRECT, ERROR, SHARED_CONFIG = (
    2, 3, 4, 7, 8, 9, 10, 11, 12)

BACKTRACE = [{"file": "/home/u/public_html/index.php", "line": 3, "function": "include"}]
BODIES = {
    ACTIVATION: {"path": "/home/u/public_html/index.php", "url": "/index.php", "ip": "203.0.113.9",
                 "pid": os.getpid(), "action": 0, "count": 1, "start": 1, "end": 2,
                 "php": "8.2.7", "sapi": "fpm-fcgi", "protect": "1.0.0"},
    DEPOSIT: {"sbi": 0, "fi": 1, "path": "/home/u/public_html/up.php", "pid": os.getpid(),
              "mode": "w", "size": 10, "new": True, "php": "8.2.7", "sapi": "fpm-fcgi",
              "protect": "1.0.0", "backtrace": BACKTRACE},
    MODULE: {"ini": "/etc/php/8.2/fpm/php.ini", "php": "8.2.7", "protect": "1.0.0",
             "sapi": "fpm-fcgi", "config_id": 0, "server": "ext-sim", "last_change": 0,
             "uid": os.getuid(), "euid": os.geteuid(), "stats": {"requests": 1}},
    EXEC: {"path": "/home/u/public_html/run.php", "pid": os.getpid(), "action": 0, "count": 1,
           "start": 1, "end": 2, "php": "8.2.7", "sapi": "cli", "protect": "1.0.0"},
    SIGNAL: {"path": "/home/u/public_html/index.php", "cwd": "/home/u/public_html",
             "pid": os.getpid(), "request_start_time": 1, "runtime_sec": 0, "protect": "1.0.0",
             "php": "8.2.7", "sapi": "fpm-fcgi", "ip": "203.0.113.9", "url": "/index.php",
             "backtrace": BACKTRACE, "intercepted_function": "system", "trace": 42},
    RASP: {"path": "/home/u/public_html/index.php", "action": 1, "count": 1, "start": 1, "end": 2,
           "rasp": {"rule": "sqli"}},
    DIRECT: {"path": "/home/u/public_html/index.php", "action": 0, "count": 1, "start": 1,
             "end": 2, "rasp": {"request": "ping"}},
    ERROR: {"type": 1, "message": "ext-sim error", "protect": "1.0.0", "php": "8.2.7"},
}


class ReplyError(Exception):
    pass


def encode(msg_type, reply, body, ignored=(0, 0, 0)):
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode()
    return HEADER.pack(msg_type, 1 if reply else 0, *ignored) + body


def _no_constants(name):
    raise ValueError("non-standard JSON constant " + name)


def _no_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError("duplicate member " + key)
        obj[key] = value
    return obj


def parse_reply(raw):
    """One JSON object, strictly: valid UTF-8, nothing before or after it."""
    if len(raw) > MAX_MESSAGE:
        raise ReplyError("reply of %d bytes is over the limit" % len(raw))
    try:
        text = raw.decode("utf-8")
        value = json.loads(text, parse_constant=_no_constants, object_pairs_hook=_no_duplicates)
    except (UnicodeDecodeError, ValueError) as e:
        raise ReplyError("reply is not one JSON document: %s: %r" % (e, raw[:200]))
    if not isinstance(value, dict):
        raise ReplyError("reply is not a JSON object: %r" % raw[:200])
    return value


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def check_config(reply, channel, held_id):
    """A configuration reply: the short record for the id held, or the full record."""
    cid = reply.get("config_id")
    if not _is_int(cid) or cid <= 0:
        raise ReplyError("config_id missing or not a positive integer: %r" % reply)
    if set(reply) == {"config_id"}:
        if cid != held_id:
            raise ReplyError("short record for id %d while holding %d" % (cid, held_id))
        return cid
    if held_id == cid:
        raise ReplyError("full record although the id held is current")
    ftw = reply.get("functions_to_watch")
    if not isinstance(ftw, list):
        raise ReplyError("functions_to_watch missing or not a list")
    for f in ftw:
        if not isinstance(f, dict) or not isinstance(f.get("name"), str):
            raise ReplyError("bad functions_to_watch entry %r" % f)
        for flag in ("generate_signal", "generate_backtrace", "wait_for_response"):
            if flag in f and not isinstance(f[flag], bool):
                raise ReplyError("%s is not a bool" % flag)
    disk = reply.get("on_disk_rasp")
    if not isinstance(disk, dict) or not isinstance(disk.get("enabled"), bool):
        raise ReplyError("on_disk_rasp missing or malformed")
    for key in ("dir", "file"):
        if not isinstance(disk.get(key), str):
            raise ReplyError("on_disk_rasp.%s is not a string" % key)
    if disk["enabled"] and (not disk["dir"] or not disk["file"]):
        raise ReplyError("on_disk_rasp enabled without a directory and file")
    for key, value in reply.items():
        if key.endswith(("_secs", "_count", "_multiplier", "_len", "_len_in_json")) or \
                key == "max_bytes_in_json":
            if not _is_int(value):
                raise ReplyError("%s is not an integer" % key)
    if channel == "stream":
        if reply.get("rinit_enabled") is not False:
            raise ReplyError("stream record without rinit_enabled false")
        if "hook_rasp_functions" not in reply:
            raise ReplyError("stream record without hook_rasp_functions")
    elif "rinit_enabled" in reply or "hook_rasp_functions" in reply:
        raise ReplyError("UDP record carries stream-only members")
    return cid


def check_signal(reply, sent_trace):
    action = reply.get("action")
    if not _is_int(action) or action not in (0, 1, 2):
        raise ReplyError("signal action %r is not 0, 1 or 2" % action)
    if not isinstance(reply.get("context"), dict):
        raise ReplyError("signal reply without a context object")
    if reply.get("trace", 0) != sent_trace:
        raise ReplyError("trace %r does not echo %r" % (reply.get("trace"), sent_trace))


def check_direct(reply, action):
    """The shape of a direct request's reply, as the extension reads it."""
    if reply == {}:
        return
    if action.startswith("state:"):
        for key, value in reply.items():
            if not _is_int(value):
                raise ReplyError("state %s is not an integer: %r" % (key, value))
        return
    if not isinstance(reply.get("success"), bool):
        raise ReplyError("direct reply without a boolean success: %r" % reply)
    result = reply.get("result")
    if action == "site-audit-log:report" and reply["success"]:
        if not isinstance(result, dict) or not isinstance(result.get("url"), str) or \
                not isinstance(result.get("object_key"), str) or \
                not isinstance(result.get("headers"), dict):
            raise ReplyError("upload reply without url, headers and object_key: %r" % reply)
    if action == "config:per-user-bitmask" and result is not None:
        if not isinstance(result, dict) or not _is_int(result.get("bitmask")):
            raise ReplyError("per-user reply without an integer bitmask: %r" % reply)


def check_empty(reply):
    if reply != {}:
        raise ReplyError("expected {} but got %r" % reply)


class StreamChannel:
    name = "stream"

    def __init__(self, address, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        target = "\0" + address[1:] if address.startswith("@") else address
        self.sock.connect(target)
        self.buf = b""

    def send(self, message):
        self.sock.sendall(message + FRAME_END)

    def send_raw(self, data):
        self.sock.sendall(data)

    def reply(self):
        while FRAME_END not in self.buf:
            if len(self.buf) > MAX_MESSAGE:
                raise ReplyError("reply frame over the limit")
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise ReplyError("no reply within the time-out")
            if not chunk:
                raise ReplyError("the agent closed the connection")
            self.buf += chunk
        raw, _, self.buf = self.buf.partition(FRAME_END)
        return raw

    def expect_silence(self, seconds):
        if self.buf:
            raise ReplyError("stray bytes on the stream: %r" % self.buf[:200])
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if ready:
            raise ReplyError("a reply came for a message that asked for none")

    def close(self):
        self.sock.close()


class UdpChannel:
    name = "udp"

    def __init__(self, address, timeout):
        host, _, port = address.rpartition(":")
        host = host.strip("[]")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.peer = (host, int(port))
        self.sock.connect(self.peer)  # only the agent's datagrams are received

    def send(self, message):
        if len(message) > MAX_MESSAGE:
            raise ReplyError("message over the datagram limit")
        self.sock.send(message)

    def reply(self):
        try:
            return self.sock.recv(MAX_MESSAGE + 1)
        except socket.timeout:
            raise ReplyError("no reply within the time-out")

    def expect_silence(self, seconds):
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if ready:
            raise ReplyError("a reply came for a message that asked for none: %r"
                             % self.sock.recv(MAX_MESSAGE + 1)[:200])

    def close(self):
        self.sock.close()


def run_all(channel, log):
    """Every message type on one channel, each reply checked."""
    body = dict(BODIES[MODULE], config_id=0)
    channel.send(encode(MODULE, True, body))
    cid = check_config(parse_reply(channel.reply()), channel.name, 0)
    log("type 4 config_id 0: full configuration, id %d" % cid)
    channel.send(encode(SHARED_CONFIG, True, dict(body, config_id=cid)))
    check_config(parse_reply(channel.reply()), channel.name, cid)
    log("type 12 current id: short record")

    sentinel = encode(SHARED_CONFIG, True, dict(body, config_id=cid))
    for msg_type in (ACTIVATION, DEPOSIT, EXEC, RASP, DIRECT, ERROR):
        channel.send(encode(msg_type, False, BODIES[msg_type]))
    if channel.name == "stream":
        channel.send_raw(b"x" * 23 + FRAME_END)  # no header: dropped, never answered
    channel.expect_silence(0.3)
    channel.send(sentinel)
    check_config(parse_reply(channel.reply()), channel.name, cid)
    log("types 2 3 7 9 10 11 without reply flag: no reply")

    for msg_type in (ACTIVATION, DEPOSIT, EXEC, RASP, ERROR, 99):
        channel.send(encode(msg_type, True, BODIES.get(msg_type, {})))
        check_empty(parse_reply(channel.reply()))
    log("types 2 3 7 9 11 99 with reply flag: {}")

    channel.send(encode(SIGNAL, False, BODIES[SIGNAL]))
    check_signal(parse_reply(channel.reply()), BODIES[SIGNAL]["trace"])
    log("type 8: action answered")
    channel.send(encode(DIRECT, True, BODIES[DIRECT]))
    parse_reply(channel.reply())
    log("type 10 with reply flag: answered")
    channel.send(encode(MODULE, True, "not json"))
    check_empty(parse_reply(channel.reply()))
    log("type 4 malformed with reply flag: {}")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--socket", default="@/tmp/sorvel-agent.socket")
    p.add_argument("--udp", default="127.0.0.1:1721")
    p.add_argument("--timeout", type=float, default=5.0)
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("all")
    s = sub.add_parser("send")
    s.add_argument("type", type=int)
    s.add_argument("--reply", action="store_true")
    s.add_argument("--body", default=None)
    s.add_argument("--channel", choices=("stream", "udp"), default="stream")
    c = sub.add_parser("config")
    c.add_argument("--config-id", type=int, default=0)
    c.add_argument("--channel", choices=("stream", "udp"), default="stream")
    g = sub.add_parser("signal")
    g.add_argument("--path", default=BODIES[SIGNAL]["path"])
    g.add_argument("--trace", type=int, default=42)
    g.add_argument("--channel", choices=("stream", "udp"), default="stream")
    d = sub.add_parser("direct")
    d.add_argument("action")
    d.add_argument("--payload", default=None)
    d.add_argument("--path", default=BODIES[DIRECT]["path"])
    d.add_argument("--count", type=int, default=1)
    d.add_argument("--channel", choices=("stream", "udp"), default="stream")
    args = p.parse_args(argv)

    def open_channel(name):
        if name == "stream":
            return StreamChannel(args.socket, args.timeout)
        return UdpChannel(args.udp, args.timeout)

    try:
        if args.command == "all":
            for name in ("stream", "udp"):
                ch = open_channel(name)
                try:
                    run_all(ch, lambda line, n=name: print("ok %s: %s" % (n, line)))
                finally:
                    ch.close()
            return 0
        ch = open_channel(args.channel)
        if args.command == "send":
            body = json.loads(args.body) if args.body else BODIES.get(args.type, {})
            ch.send(encode(args.type, args.reply, body))
            if args.reply or args.type == SIGNAL:
                print(json.dumps(parse_reply(ch.reply())))
            else:
                ch.expect_silence(0.3)
                print("(no reply)")
        elif args.command == "config":
            ch.send(encode(MODULE, True, dict(BODIES[MODULE], config_id=args.config_id)))
            reply = parse_reply(ch.reply())
            check_config(reply, args.channel, args.config_id)
            print(json.dumps(reply))
        elif args.command == "direct":
            rasp = {"version": "1", "action": args.action}
            if args.payload is not None:
                rasp["payload"] = json.loads(args.payload)
            body = dict(BODIES[DIRECT], path=args.path, rasp=rasp)
            for _ in range(args.count):
                ch.send(encode(DIRECT, True, body))
                reply = parse_reply(ch.reply())
                check_direct(reply, args.action)
                print(json.dumps(reply, sort_keys=True))
        elif args.command == "signal":
            ch.send(encode(SIGNAL, False, dict(BODIES[SIGNAL], path=args.path, trace=args.trace)))
            reply = parse_reply(ch.reply())
            check_signal(reply, args.trace)
            print(json.dumps(reply))
        ch.close()
        return 0
    except (ReplyError, OSError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

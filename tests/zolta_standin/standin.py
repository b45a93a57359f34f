#!/usr/bin/env python3
"""A stand-in for the companion web-application firewall module, on the agent's real sockets.

It speaks only what binds the module: one request per TCP connection on the command port
({"ruleset_version": V}, then the reply read to the end of the stream), and datagrams on the
traffic port ("ACT" or "STATS" followed by a JSON object). It is strict about the replies: an
answer that is not exactly one of the three the contract allows makes it exit with status 3.

  standin.py ask HOST PORT VERSION        prints "disabled", "current" or "rules <version>"
  standin.py act HOST PORT RULE_ID [ATTR VALUE]
  standin.py stats HOST PORT PROC REQUESTS
  standin.py silent HOST PORT SECONDS     connects and says nothing
"""
import json
import socket
import sys
import time

TIMEOUT = 10


def fail(msg):
    print("standin: " + msg, file=sys.stderr)
    sys.exit(3)


def check_rules(doc):
    for key, kind in (("ruleset_is_current", bool), ("version", str), ("ruleset_version", str),
                      ("enabled", bool)):
        if not isinstance(doc.get(key), kind):
            fail("rule set member %s missing or of the wrong kind: %r" % (key, doc))
    for rule in doc.get("rules", []):
        if not isinstance(rule.get("id"), str) or not isinstance(rule.get("action"), str):
            fail("rule without id or action: %r" % rule)
        for cond in rule.get("conditions", []):
            if not isinstance(cond.get("operator"), str) or not isinstance(cond.get("value"), list):
                fail("bad condition: %r" % cond)
    return doc["ruleset_version"] or doc["version"]


def ask(host, port, version):
    request = json.dumps({"ruleset_version": version}).encode()
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(request)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    reply = b"".join(chunks)
    if reply == b'{"enabled": false}':
        print("disabled")
    elif reply == request:
        print("current")
    else:
        try:
            doc = json.loads(reply)
        except ValueError:
            fail("reply is not JSON: %r" % reply[:200])
        if not isinstance(doc, dict):
            fail("reply is not an object")
        print("rules " + check_rules(doc))


def send(host, port, payload):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(payload, (host, int(port)))


def main(argv):
    if len(argv) < 4:
        fail(__doc__)
    cmd, host, port = argv[1], argv[2], argv[3]
    if cmd == "ask":
        ask(host, port, argv[4])
    elif cmd == "act":
        rule = {"ruleset_version": "0", "id": argv[4]}
        if len(argv) >= 7:
            rule["matches"] = [{"attribute": argv[5], "value": argv[6]}]
        msg = {"url": "/", "ip": "203.0.113.5", "method": "GET", "action": "block",
               "count": 1, "start": 0, "end": 0, "sample_key": "", "rule": rule, "referrer": ""}
        send(host, port, b"ACT" + json.dumps(msg).encode())
    elif cmd == "stats":
        msg = {"zolta_version": "1.0", "server": "standin", "server_version": "1", "proc":
               int(argv[4]), "requests": int(argv[5]), "blocked": 0, "slowest_request_us": 1,
               "fastest_request_us": 1, "average_request_us": 1, "start_time": 0, "end_time": 0,
               "enabled": True}
        send(host, port, b"STATS" + json.dumps(msg).encode())
    elif cmd == "silent":
        with socket.create_connection((host, int(port)), timeout=TIMEOUT):
            time.sleep(float(argv[4]))
    else:
        fail("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)

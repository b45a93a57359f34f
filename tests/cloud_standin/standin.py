#!/usr/bin/env python3
"""A stand-in for the agent's cloud service, for tests and the demo (standard library only).

It serves, on 127.0.0.1 and a port of its own choosing:
  POST /v2/agent/register                                    route "register"
  POST /v2/enterprise/<e>/agent/<a>/commands/pop?limit&w     route "poll" (long-poll, holds up to w s)
  POST /v2/enterprise/<e>/agent/<a>/heartbeat                route "heartbeat"
  GET  /download/<name>                                      route "download"
and a JSON control API under /_control/ (see README.md) through which a test scripts the answers
and reads back every request received (method, path, headers, body).

Like the real service it refuses, with 401 and before any scripted answer is used, an API request
that lacks a header the service contract requires (REQUIRED_HEADERS), or that sends it empty, and
a JSON body without "Content-Type: application/json". Paths are matched exactly: a "//" in a path
is not routed (404).

The port is printed as "PORT <n>" on standard output and written to --port-file. The server ends
on SIGTERM, on SIGINT, and when its parent process dies.
"""

import argparse
import base64
import ctypes
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = ("register", "poll", "heartbeat", "download", "other")

# What every request of an API route must carry: the client id and secret on every request, the
# session id on every request after registration, the agent version, and the trace id where the
# request carries one of its own (registration, heartbeat). Downloads are plain GETs.
REQUIRED_HEADERS = {
    "register": ("x-api-id", "x-api-key", "x-agent-version", "x-trace-id"),
    "poll": ("x-api-id", "x-api-key", "x-session-id", "x-agent-version"),
    "heartbeat": ("x-api-id", "x-api-key", "x-session-id", "x-agent-version", "x-trace-id"),
}

DEFAULT_LOGIN = {
    "enterprise_id": "ent-standin",
    "agent_id": "agent-standin",
    "session_id": "session-standin",
    "state": {"last_scan_start_time": 0},
    "commands": [],
}

# Built-in downloads; more are added with POST /_control/download.
GOOD_BODY = b"stand-in download body\n"


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.scripts = {r: [] for r in ROUTES}  # route -> list of pending scripted answers
        self.defaults = {}  # route -> answer used when the script is empty
        self.requests = []
        self.packages = []  # queued command packages for the long-poll
        self.downloads = {}
        self.drift_delta_ms = 0
        self.login = dict(DEFAULT_LOGIN)
        self.stopping = False
        self.reset()

    def reset(self):
        self.scripts = {r: [] for r in ROUTES}
        self.defaults = {}
        self.requests = []
        self.packages = []
        self.drift_delta_ms = 0
        self.login = json.loads(json.dumps(DEFAULT_LOGIN))
        self.downloads = {
            "good": {"body": GOOD_BODY},
            "missing": {"status": 404, "body": b"not found\n"},
            "slow": {"body": b"x" * 4096, "chunk": 512, "chunk_delay_ms": 500},
            "huge": {"size": 64 * 1024 * 1024},
        }


STATE = State()


def route_of(path):
    parts = path.split("/")[1:]
    if "" in parts:  # "//" or a trailing "/": the service routes neither
        return "other"
    if path == "/v2/agent/register":
        return "register"
    if len(parts) == 6 and parts[:2] == ["v2", "enterprise"] and parts[3] == "agent":
        if parts[5] == "heartbeat":
            return "heartbeat"
    if (len(parts) == 7 and parts[:2] == ["v2", "enterprise"] and parts[3] == "agent"
            and parts[5:] == ["commands", "pop"]):
        return "poll"
    if len(parts) == 2 and parts[0] == "download":
        return "download"
    return "other"


def contract_violations(route, method, headers, body):
    """What the request lacks under the service contract (empty when it is acceptable)."""
    required = REQUIRED_HEADERS.get(route)
    if required is None:
        return []
    missing = []
    if method != "POST":
        missing.append("method POST")
    for name in required:
        if not (headers.get(name) or "").strip():
            missing.append(name)
    if body and (headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
        missing.append("Content-Type: application/json")
    return missing


def body_field(raw):
    try:
        return {"body": raw.decode("utf-8")}
    except UnicodeDecodeError:
        return {"body_b64": base64.b64encode(raw).decode("ascii")}


def answer_body(answer):
    if "json" in answer:
        return json.dumps(answer["json"]).encode("utf-8")
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    body = answer.get("body", b"")
    return body.encode("utf-8") if isinstance(body, str) else body


def wait_stoppable(seconds, until=None):
    """Waits up to `seconds`, less when the server stops or until() becomes true."""
    deadline = time.monotonic() + seconds
    with STATE.lock:
        while not STATE.stopping and not (until and until()):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            STATE.lock.wait(min(left, 0.1))
        return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloud-standin/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body=b"", headers=None, content_type="application/json"):
        self.send_response(status)
        hdrs = dict(headers or {})
        if body and "Content-Type" not in hdrs and status not in (204, 304):
            hdrs["Content-Type"] = content_type
        for k, v in hdrs.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status not in (204, 304):
            self.wfile.write(body)

    # --- the cloud API -------------------------------------------------------------------------

    def do_POST(self):
        self.handle_any("POST")

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def raw_target(self):
        """The request target as sent: http.server folds a leading "//" in self.path."""
        words = self.requestline.split()
        return words[1] if len(words) >= 2 else self.path

    def handle_any(self, method):
        parsed = urllib.parse.urlsplit(self.raw_target())
        body = self.read_body()
        if parsed.path.startswith("/_control/"):
            return self.control(method, parsed, body)
        route = route_of(parsed.path)
        record = {
            "route": route,
            "method": method,
            "path": parsed.path,
            "query": parsed.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "time": time.time(),
            "client_port": self.client_address[1],
        }
        record.update(body_field(body))
        refused = contract_violations(route, method, self.headers, body)
        if refused:
            record["refused"] = refused
        with STATE.lock:
            STATE.requests.append(record)
            STATE.lock.notify_all()
            if refused:
                scripted = None
            else:
                scripted = STATE.scripts[route].pop(0) if STATE.scripts[route] else None
            if scripted is None:
                scripted = STATE.defaults.get(route)
        if refused:
            sys.stderr.write("standin: refused %s %s: missing %s\n"
                             % (method, parsed.path, ", ".join(refused)))
            return self.send(401, json.dumps({
                "status": 401, "error": "Unauthorized",
                "errors": ["missing " + m for m in refused],
                "message": "missing " + ", ".join(refused), "path": parsed.path}).encode())
        if scripted is not None:
            return self.scripted(scripted)
        if route == "register":
            with STATE.lock:
                login = json.dumps(STATE.login).encode()
            return self.send(200, login)
        if route == "heartbeat":
            with STATE.lock:
                drift = STATE.drift_delta_ms
            return self.send(200, json.dumps({"drift_delta_ms": drift}).encode())
        if route == "poll":
            return self.long_poll(parsed)
        if route == "download":
            return self.download(parsed.path.split("/")[-1])
        return self.send(404, b'{"status":404,"error":"Not Found"}')

    def scripted(self, answer):
        delay = answer.get("delay_ms", 0) / 1000.0
        if delay > 0 and wait_stoppable(delay):
            self.close_connection = True
            return None
        if answer.get("close"):
            # Ends the connection with no answer at all (the client sees an empty reply).
            self.close_connection = True
            return None
        return self.send(int(answer.get("status", 200)), answer_body(answer),
                         answer.get("headers"))

    def long_poll(self, parsed):
        query = urllib.parse.parse_qs(parsed.query)
        try:
            wait = float(query.get("w", ["60"])[0])
        except ValueError:
            wait = 60.0
        # A held poll whose client hung up (an agent reloading or stopping) takes no package:
        # the service ends the request when its client goes, so the commands wait for the next.
        has = lambda: bool(STATE.packages) or self.client_gone()
        if not wait_stoppable(wait, has) or STATE.stopping or self.client_gone():
            if self.client_gone():
                self.close_connection = True
                return None
            return self.send(204)
        with STATE.lock:
            if not STATE.packages:
                return self.send(204)
            package = STATE.packages.pop(0)
        return self.send(200, json.dumps(package).encode())

    def client_gone(self):
        # Peeks at the raw socket (a TLS socket refuses flags): end of stream means gone.
        try:
            fd = self.connection.fileno()
            if fd < 0:
                return True
            readable, _, _ = select.select([fd], [], [], 0)
            if not readable:
                return False
            with socket.socket(fileno=os.dup(fd)) as raw:
                return raw.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def download(self, name):
        with STATE.lock:
            item = STATE.downloads.get(name)
        if item is None:
            return self.send(404, b"not found\n", content_type="text/plain")
        status = int(item.get("status", 200))
        if "size" in item:
            size = int(item["size"])
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = b"\0" * 65536
            sent = 0
            try:
                while sent < size and not STATE.stopping:
                    n = min(len(block), size - sent)
                    self.wfile.write(block[:n])
                    sent += n
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return None
        body = answer_body(item)
        chunk = int(item.get("chunk", 0))
        if not chunk:
            return self.send(status, body, content_type="application/octet-stream")
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(0, len(body), chunk):
                self.wfile.write(body[i:i + chunk])
                self.wfile.flush()
                if wait_stoppable(item.get("chunk_delay_ms", 0) / 1000.0):
                    self.close_connection = True
                    return None
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        return None

    # --- the control API -----------------------------------------------------------------------

    def control(self, method, parsed, body):
        try:
            req = json.loads(body) if body else {}
        except ValueError as e:
            return self.send(400, json.dumps({"error": str(e)}).encode())
        what = parsed.path[len("/_control/"):]
        query = urllib.parse.parse_qs(parsed.query)
        with STATE.lock:
            if what == "requests" and method == "GET":
                route = query.get("route", [None])[0]
                # Refused requests are not received as far as a test is concerned; they are
                # listed with refused=1 (with the others) or refused=only.
                refused = query.get("refused", ["0"])[0]
                out = [r for r in STATE.requests if route is None or r["route"] == route]
                if refused == "only":
                    out = [r for r in out if "refused" in r]
                elif refused != "1":
                    out = [r for r in out if "refused" not in r]
                return self.send(200, json.dumps(out).encode())
            if what == "script" and method == "POST":
                route = req.get("route")
                if route not in ROUTES:
                    return self.send(400, b'{"error":"unknown route"}')
                STATE.scripts[route].extend(req.get("answers", []))
                if "default" in req:
                    STATE.defaults[route] = req["default"]
                return self.send(200, b"{}")
            if what == "login" and method == "POST":
                STATE.login = req
                return self.send(200, b"{}")
            if what == "commands" and method == "POST":
                STATE.packages.append(req)
                STATE.lock.notify_all()
                return self.send(200, b"{}")
            if what == "drift" and method == "POST":
                STATE.drift_delta_ms = int(req.get("drift_delta_ms", 0))
                return self.send(200, b"{}")
            if what == "download" and method == "POST":
                item = dict(req)
                name = item.pop("name")
                if "body_b64" in item:
                    item["body"] = base64.b64decode(item.pop("body_b64"))
                elif isinstance(item.get("body"), str):
                    item["body"] = item["body"].encode("utf-8")
                STATE.downloads[name] = item
                digest = hashlib.sha256(item.get("body", b"")).hexdigest()
                return self.send(200, json.dumps({"path": "/download/" + name,
                                                  "sha256": digest}).encode())
            if what == "reset" and method == "POST":
                STATE.reset()
                return self.send(200, b"{}")
        return self.send(404, b'{"error":"unknown control call"}')


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    verbose = False

    def handle_error(self, request, client_address):
        # Clients that reject the certificate or hang up are part of the tests.
        if self.verbose:
            super().handle_error(request, client_address)


def watch_parent(parent, server):
    while os.getppid() == parent and not STATE.stopping:
        time.sleep(0.2)
    shutdown(server)


def shutdown(server):
    with STATE.lock:
        if STATE.stopping:
            return
        STATE.stopping = True
        STATE.lock.notify_all()
    threading.Thread(target=server.shutdown, daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port-file", help="write the port number here (atomically)")
    ap.add_argument("--tls-dir", help="serve HTTPS with a test CA made in this directory")
    ap.add_argument("--port", type=int, default=0,
                    help="listen on this port (default: one the kernel picks); for a network "
                         "namespace of the test's own, where no other program holds it")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    parent = os.getppid()
    try:  # also die with the parent when it goes away without a signal
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass

    server = Server(("127.0.0.1", args.port), Handler)
    server.verbose = args.verbose
    scheme = "http"
    if args.tls_dir:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_test_ca.sh")
        if not os.path.exists(os.path.join(args.tls_dir, "server.pem")):
            subprocess.run(["bash", script, args.tls_dir], check=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.tls_dir, "server.pem"),
                            os.path.join(args.tls_dir, "server.key"))
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
        scheme = "https"

    signal.signal(signal.SIGTERM, lambda *_: shutdown(server))
    signal.signal(signal.SIGINT, lambda *_: shutdown(server))
    threading.Thread(target=watch_parent, args=(parent, server), daemon=True).start()

    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    print("PORT %d" % port, flush=True)
    print("URL %s://127.0.0.1:%d" % (scheme, port), flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()

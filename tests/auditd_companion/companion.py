#!/usr/bin/env python3
"""Stand-in for the audit companion program: speaks JSON-RPC 1.0 over loopback TCP, one JSON
object per message (the writer ends each with a newline; the reader does not need it).

  companion.py call PORT METHOD PARAM_JSON [METHOD PARAM_JSON ...]
      Connects to the agent's server, writes every request back to back in one send, and prints
      each reply as one JSON line (the ids are 1, 2, ...). Exits 0 when every reply arrived.
  companion.py serve PORT_FILE [silent]
      Listens on 127.0.0.1 (ephemeral port written to PORT_FILE), serves one connection: prints
      each request as one JSON line and answers 200, or never answers when "silent".
"""
import json
import socket
import sys
import time


def frames(sock):
    dec = json.JSONDecoder()
    buf = ""
    while True:
        data = sock.recv(65536)
        if not data:
            return
        buf += data.decode()
        while True:
            buf = buf.lstrip()
            if not buf:
                break
            try:
                obj, end = dec.raw_decode(buf)
            except ValueError:
                break
            buf = buf[end:]
            yield obj


def call(port, pairs):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    out = ""
    for i, (method, param) in enumerate(pairs, start=1):
        out += json.dumps({"method": method, "params": [json.loads(param)], "id": i}) + "\n"
    sock.sendall(out.encode())
    got = 0
    for reply in frames(sock):
        print(json.dumps(reply, sort_keys=True), flush=True)
        got += 1
        if got == len(pairs):
            return 0
    return 1


def serve(port_file, silent):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    conn, _ = srv.accept()
    for req in frames(conn):
        print(json.dumps(req, sort_keys=True), flush=True)
        if silent:
            time.sleep(3600)
        conn.sendall((json.dumps({"id": req.get("id"), "result": 200, "error": None}) + "\n").encode())
    return 0


def main(argv):
    if argv[1] == "call":
        rest = argv[3:]
        return call(int(argv[2]), list(zip(rest[0::2], rest[1::2])))
    if argv[1] == "serve":
        return serve(argv[2], len(argv) > 3 and argv[3] == "silent")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

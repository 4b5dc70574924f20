#!/usr/bin/env python3
"""A stand-in for the PDB's file server and search service, for rnalib's tests.

Usage: pdb_server.py ROOT LOG [SEARCH_ANSWER] [ID=FAULT ...]

GET .../NAME serves ROOT/NAME (the last part of the path only); POST
.../query answers with the file SEARCH_ANSWER (an empty name: 204, no hits).
Every request is appended to LOG as "GET NAME" or "POST <body>". A fault is
served for the first request of the entry's file, then the file itself:
  404       not found
  gone      not found, every time
  html      status 200 and an HTML error page
  truncated status 200 and the first half of the gzip stream, as if whole
  stall     the headers and a few bytes, then nothing for 60 s
  close     the whole length announced, half sent, then the connection closed
  503       the server's own failure
The port it listens on (on 127.0.0.1) is the first line it prints.
"""
import http.server
import os
import sys
import threading
import time

root, log_path = sys.argv[1], sys.argv[2]
search = sys.argv[3] if len(sys.argv) > 3 and "=" not in sys.argv[3] else None
faults = dict(a.split("=", 1) for a in sys.argv[3:] if "=" in a)
served = set()
lock = threading.Lock()


def note(line):
    with lock, open(log_path, "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/octet-stream", length=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        note("GET " + name)
        entry = name.split(".", 1)[0]
        with lock:
            fault = faults.get(entry)
            if fault and fault != "gone":
                if entry in served:
                    fault = None
                served.add(entry)
        path = os.path.join(root, name)
        if fault in ("404", "gone") or not os.path.isfile(path):
            return self.send(404, b"<html><body>404 Not Found</body></html>", "text/html")
        if fault == "503":
            return self.send(503, b"<html><body>Service Unavailable</body></html>", "text/html")
        if fault == "html":
            return self.send(200, b"<!DOCTYPE html>\n<html><body>Down for maintenance</body></html>\n", "text/html")
        data = open(path, "rb").read()
        if fault == "truncated":
            return self.send(200, data[: len(data) // 2])
        if fault == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:10])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
            return
        if fault == "close":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send(200, data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        note("POST " + body.decode("utf-8", "replace"))
        if not search:
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send(200, open(search, "rb").read(), "application/json")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

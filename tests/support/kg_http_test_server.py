#!/usr/bin/env python3
"""Loopback HTTP server for the web update tests.

Serves the files of one folder with HEAD and single byte ranges, counts the body bytes it
sends, and injects faults on request. It prints "PORT <n>" on its first line of output.

Control requests (GET, answered with JSON or "ok"):
  /_stats                     {"served": bytes, "requests": [[method, path, range, query], ...]}
  /_reset                     clears counters and faults
  /_fault?path=/f&kind=K&...  adds a fault for one path (use path=* for every path)
      kind=cut&after=N[&times=T]      close the connection after N body bytes
      kind=status&code=C[&times=T]    answer with status C (404, 500...)
      kind=length&delta=D[&times=T]   announce Content-Length + D (HEAD and GET)
      kind=delay&ms=M[&times=T]       wait M ms before answering
      kind=silent[&times=T]           read the request and never answer
      kind=rate&bps=B[&times=T]       send the body at B bytes per second
      kind=norange[&times=T]          ignore Range headers (answer 200 with everything)
      kind=endless[&bps=B][&times=T]  answer 200 without a length and send bytes without end
                                      (at B bytes per second when given)
      kind=alias&file=/g[&times=T]    serve the local file /g in place of the path's own
  times defaults to -1 (for ever); a fault applies to the request kinds it names in
  methods=GET,HEAD,POST (default: all), and with skip=K only after K such requests.
Started as "kg_http_test_server.py FOLDER --tls CERT KEY" it serves https instead.
Paths beginning with /redirect/ answer 302 to the rest of the path. POST answers with the
file's content like GET (used by the control-file probe).
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
# "--tls CERT KEY" after the folder serves https with that certificate.
TLS = sys.argv[3:5] if len(sys.argv) > 4 and sys.argv[2] == "--tls" else None
LOCK = threading.Lock()
STATE = {"served": 0, "requests": [], "faults": []}


def take_faults(path, method):
    """Returns the faults that apply to this request and counts them down."""
    found = []
    with LOCK:
        for fault in STATE["faults"]:
            if fault["path"] not in ("*", path):
                continue
            if method not in fault["methods"]:
                continue
            if fault["times"] == 0:
                continue
            if fault["skip"] > 0:
                fault["skip"] -= 1
                continue
            # A cut is only used up by a request long enough to be cut (see take_cut).
            if fault["times"] > 0 and fault["kind"] != "cut":
                fault["times"] -= 1
            found.append(fault)
    return found


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply_text(self, code, text, content_type="text/plain"):
        body = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self, parsed):
        query = dict(urllib.parse.parse_qsl(parsed.query))
        if parsed.path == "/_stats":
            with LOCK:
                data = {"served": STATE["served"], "requests": STATE["requests"]}
            return self.reply_text(200, json.dumps(data), "application/json")
        if parsed.path == "/_reset":
            with LOCK:
                STATE["served"] = 0
                STATE["requests"] = []
                STATE["faults"] = []
            return self.reply_text(200, "ok")
        if parsed.path == "/_fault":
            fault = {
                "path": query.get("path", "*"),
                "kind": query["kind"],
                "times": int(query.get("times", "-1")),
                "methods": query.get("methods", "GET,HEAD,POST").split(","),
                "after": int(query.get("after", "0")),
                "code": int(query.get("code", "500")),
                "delta": int(query.get("delta", "1")),
                "ms": int(query.get("ms", "0")),
                "bps": int(query.get("bps", "0")),
                "skip": int(query.get("skip", "0")),
                "file": query.get("file", ""),
            }
            with LOCK:
                STATE["faults"].append(fault)
            return self.reply_text(200, "ok")
        return self.reply_text(404, "unknown control request")

    def handle_any(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path.startswith("/_"):
            return self.control(parsed)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        range_header = self.headers.get("Range", "")
        with LOCK:
            STATE["requests"].append([method, parsed.path, range_header, parsed.query])
        faults = {f["kind"]: f for f in take_faults(parsed.path, method)}

        if "silent" in faults:
            time.sleep(60)
            self.close_connection = True
            return
        if "delay" in faults:
            time.sleep(faults["delay"]["ms"] / 1000.0)
        if "status" in faults:
            return self.reply_text(faults["status"]["code"], "fault")
        if "endless" in faults:
            return self.endless(method, faults["endless"]["bps"])
        if parsed.path.startswith("/redirect/"):
            target = parsed.path[len("/redirect"):]
            if parsed.query:
                target += "?" + parsed.query
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        served = faults["alias"]["file"] if "alias" in faults else urllib.parse.unquote(parsed.path)
        local = os.path.join(ROOT, served.lstrip("/"))
        if not os.path.isfile(local):
            return self.reply_text(404, "not found")
        size = os.path.getsize(local)
        start, end, partial = 0, size - 1, False
        if range_header.startswith("bytes=") and "norange" not in faults:
            first, _, last = range_header[6:].partition("-")
            start = int(first) if first else 0
            end = min(int(last), size - 1) if last else size - 1
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            partial = True
        count = end - start + 1
        announced = count + (faults["length"]["delta"] if "length" in faults else 0)
        self.send_response(206 if partial else 200)
        if partial:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(announced))
        self.end_headers()
        if method == "HEAD":
            return
        limit = count
        if "cut" in faults and count > faults["cut"]["after"]:
            with LOCK:
                fault = faults["cut"]
                if fault["times"] != 0:
                    if fault["times"] > 0:
                        fault["times"] -= 1
                    limit = fault["after"]
        bps = faults["rate"]["bps"] if "rate" in faults else 0
        sent = 0
        with open(local, "rb") as source:
            if bps == 0 and limit == count:
                # The fast path for large files.
                sent = self.connection.sendfile(source, start, count)
            else:
                source.seek(start)
                chunk = max(1, min(65536, bps // 10 if bps else 65536))
                while sent < limit:
                    data = source.read(min(chunk, limit - sent))
                    if not data:
                        break
                    try:
                        self.wfile.write(data)
                        self.wfile.flush()
                    except OSError:
                        break
                    sent += len(data)
                    with LOCK:
                        STATE["served"] += len(data)
                    if bps:
                        time.sleep(len(data) / float(bps))
                sent = 0  # counted as it went
        if sent:
            with LOCK:
                STATE["served"] += sent
        if limit < count or announced != count:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def endless(self, method, bps):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        if method == "HEAD":
            return
        chunk = b"A" * (max(1, bps // 10) if bps else 65536)
        while True:
            try:
                self.wfile.write(chunk)
                self.wfile.flush()
            except OSError:
                return
            with LOCK:
                STATE["served"] += len(chunk)
            if bps:
                time.sleep(len(chunk) / float(bps))

    def do_GET(self):
        self.handle_any("GET")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_POST(self):
        self.handle_any("POST")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if TLS:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(TLS[0], TLS[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    # The test that started us ends us by closing our stdin.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A fault-injecting front between an HTTP client and a real web server.

    front.py --upstream http://127.0.0.1:PORT --dir DIR

Listens on 127.0.0.1 on a free port, writes that port to DIR/port, and
forwards each request to the upstream server, changed as DIR/mode says
when the request arrives (the file is read afresh for every request, so a
test changes the mode while a client is connected). Each request is logged
to DIR/log as "METHOD PATH RANGE STATUS BYTES". Modes, comma-separated:

    pass              forward as it is (no mode file means this)
    drop=N            the first N answers with a body of more than 64 KiB are
                      cut in the middle of the body (the connection closed)
    replace=PATH      after the first request, every request is for PATH on
                      the upstream server (the image replaced on the server)
    norange           the Range and If-Range headers are not forwarded
    status=CODE       every request is answered CODE with a short body
    fail=N:CODE       the next N requests are answered CODE (then as before)
    loop              every request is redirected to itself (302)
    redirect=URL      every request is redirected to URL + its path (302)
    stall             requests are read and never answered
    delay=SECONDS     each answer starts that long after its request
    rate=BYTES        bodies are sent at most this fast, over all connections
"""

import argparse
import http.client
import http.server
import os
import socket
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
STATE = {"requests": 0, "dropped": 0, "failed": 0, "rate_next": 0.0}


def mode():
    try:
        with open(os.path.join(ARGS.dir, "mode")) as f:
            text = f.read().strip()
    except FileNotFoundError:
        text = ""
    out = {}
    for word in filter(None, text.split(",")):
        key, _, value = word.partition("=")
        out[key] = value
    return out


def log(line):
    with LOCK:
        with open(os.path.join(ARGS.dir, "log"), "a") as f:
            f.write(line + "\n")


def pace(n, rate):
    """Waits until n more bytes may go out at `rate` bytes a second."""
    if not rate:
        return
    with LOCK:
        now = time.monotonic()
        start = max(now, STATE["rate_next"])
        STATE["rate_next"] = start + n / rate
    if start > now:
        time.sleep(start - now)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def short(self, code, headers=(), body=b""):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        log("%s %s %s %d %d" % (self.command, self.path, self.headers.get("Range", "-"), code, len(body)))

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        m = mode()
        with LOCK:
            STATE["requests"] += 1
            first = STATE["requests"] == 1
        if "stall" in m:
            time.sleep(3600)
            return
        if "delay" in m:
            time.sleep(float(m["delay"]))
        if "status" in m:
            code = int(m["status"])
            self.short(code, body=b"<html><body><h1>%d Front says no</h1></body></html>\n" % code)
            return
        if "fail" in m:
            count, _, code = m["fail"].partition(":")
            with LOCK:
                failing = STATE["failed"] < int(count)
                if failing:
                    STATE["failed"] += 1
            if failing:
                self.short(int(code), body=b"failing on purpose\n")
                return
        if "loop" in m:
            self.short(302, [("Location", self.path)])
            return
        if "redirect" in m:
            self.short(302, [("Location", m["redirect"] + self.path)])
            return
        path = self.path
        if "replace" in m and not first:
            path = m["replace"]
        headers = {}
        for name in ("Range", "If-Range", "Authorization"):
            if name in self.headers and not ("norange" in m and name != "Authorization"):
                headers[name] = self.headers[name]
        up = urllib.parse.urlsplit(ARGS.upstream)
        conn = http.client.HTTPConnection(up.hostname, up.port, timeout=60)
        conn.request(self.command, path, headers=headers)
        answer = conn.getresponse()
        body_length = int(answer.getheader("Content-Length", "0"))
        self.send_response(answer.status, answer.reason)
        for name, value in answer.getheaders():
            if name.lower() not in ("connection", "keep-alive", "transfer-encoding", "server", "date"):
                self.send_header(name, value)
        self.end_headers()
        drop = False
        if "drop" in m and body_length > 65536:
            with LOCK:
                if STATE["dropped"] < int(m["drop"] or 1):
                    STATE["dropped"] += 1
                    drop = True
        sent = 0
        limit = body_length // 2 if drop else body_length
        rate = float(m.get("rate", 0) or 0)
        try:
            while sent < limit and self.command != "HEAD":
                chunk = answer.read(min(256 * 1024, limit - sent))
                if not chunk:
                    break
                pace(len(chunk), rate)
                self.wfile.write(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            conn.close()
        log("%s %s %s %d %d" % (self.command, self.path, self.headers.get("Range", "-"), answer.status, sent))
        if drop:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass   # a client that hung up, as the tests make them do


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--dir", required=True)
    ARGS = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    with open(os.path.join(ARGS.dir, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(ARGS.dir, "port.tmp"), os.path.join(ARGS.dir, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()

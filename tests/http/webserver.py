"""Real web servers for the tests and benchmarks of images over HTTP: nginx
(Debian's nginx-light, which serves ranges, ETags and Last-Modified) on
127.0.0.1 with a configuration of its own in a temporary directory, and the
fault-injecting front (front.py) before it. Both are started and stopped by
their user; nothing is left running."""

import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("%s ended at start (status %s)" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s does not answer on port %d" % (what, port))


class Nginx:
    """nginx serving `root` on a free port of 127.0.0.1. /private/ asks for
    the user "reader" with the password "open sesame". The access log
    (self.log) has one line per request: method, path, Range, status, body
    bytes sent."""

    def __init__(self, workdir, root):
        self.dir = os.path.join(workdir, "nginx")
        self.root = root
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.log = os.path.join(self.dir, "access.log")
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            f.write("reader:{PLAIN}open sesame\n")
        self.proc = None

    def start(self, tls=False):
        """With `tls`, a second port (self.tls_port) serves the same over
        HTTPS and HTTP/2 with a self-signed certificate made here."""
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        tls_server = ""
        if tls:
            cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(5):
            self.port = free_port()
            if tls:
                self.tls_port = free_port()
                tls_server = ("  server { listen 127.0.0.1:%d ssl http2; root %s;\n"
                              "    ssl_certificate %s; ssl_certificate_key %s; }\n" % (self.tls_port, self.root, cert, key))
            conf = os.path.join(self.dir, "nginx.conf")
            d = self.dir
            with open(conf, "w") as f:
                f.write(
                    "daemon off; worker_processes 1; pid %(d)s/nginx.pid; error_log %(d)s/error.log;\n"
                    "%(user)s\n"
                    "events { worker_connections 256; }\n"
                    "http {\n"
                    "  log_format f '$request_method $uri \"$http_range\" $status $body_bytes_sent';\n"
                    "  access_log %(d)s/access.log f;\n"
                    "  client_body_temp_path %(d)s/tmp; proxy_temp_path %(d)s/tmp; fastcgi_temp_path %(d)s/tmp;\n"
                    "  uwsgi_temp_path %(d)s/tmp; scgi_temp_path %(d)s/tmp;\n"
                    "  default_type application/octet-stream; keepalive_requests 100000;\n"
                    "  server {\n"
                    "    listen 127.0.0.1:%(port)d; root %(root)s;\n"
                    "    location /private/ { auth_basic \"isofs test\"; auth_basic_user_file %(d)s/htpasswd; }\n"
                    "  }\n"
                    "%(tls)s"
                    "}\n" % {"tls": tls_server, "d": d, "port": self.port, "root": self.root,
                             "user": "user root root;" if os.geteuid() == 0 else ""})
            self.proc = subprocess.Popen([nginx, "-c", conf, "-p", self.dir], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            try:
                wait_port(self.port, self.proc, "nginx")
                if tls:
                    wait_port(self.tls_port, self.proc, "nginx")
                return self
            except RuntimeError:
                self.stop()   # the port was taken in between: another one
        raise RuntimeError("nginx did not start")

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def lines(self):
        try:
            with open(self.log) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def clear_log(self):
        open(self.log, "w").close()
        # nginx keeps writing to the file it opened: truncating it is enough.

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None


class Front:
    """front.py before `upstream` (a base URL); set_mode() changes what it
    does to the requests that come after."""

    def __init__(self, workdir, upstream, name="front"):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.upstream = upstream
        self.proc = None

    def start(self, mode=""):
        self.set_mode(mode)
        port_file = os.path.join(self.dir, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "front.py"), "--upstream",
                                      self.upstream, "--dir", self.dir])
        end = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("front.py did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        wait_port(self.port, self.proc, "front.py")
        return self

    def set_mode(self, mode):
        with open(os.path.join(self.dir, "mode.tmp"), "w") as f:
            f.write(mode)
        os.rename(os.path.join(self.dir, "mode.tmp"), os.path.join(self.dir, "mode"))

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def lines(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc = None

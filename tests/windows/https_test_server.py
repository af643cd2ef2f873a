#!/usr/bin/env python3
"""A loopback HTTPS server for the Windows HTTPS tests, run on the build machine beside
Wine. Makes its own CA and a server certificate for 127.0.0.1 and localhost in FOLDER,
listens on 127.0.0.1 (any free port) and prints "PORT <n> CA <file>" once it serves.

  /hello          200 with a body and its length
  /nolength       200, body without a length (the connection's end ends it)
  /empty          200 with an empty body
  /slow           200, 4 MiB in 16 KiB pieces 20 ms apart (aborts)
  /hang           reads the request and answers nothing for 60 s (stops)
  /to-http        302 to an http:// address (never followed)
  POST any path   answers ?status=N (200 by default) and keeps the request
  /last           the last POST as JSON: path, content_type, user_agent, body

Usage: https_test_server.py FOLDER
"""
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
ext = os.path.join(folder, "server.ext")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", "/CN=Quor test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
    "-keyout", ca_key, "-out", ca_cert)
run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
with open(ext, "w") as f:
    f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
    "-sha256", "-extfile", ext, "-out", cert)

last_post = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=True):
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        if not length:
            self.close_connection = True

    def do_GET(self):
        path = self.path
        if path == "/hello":
            self.send_body(200, b"hello world")
        elif path == "/nolength":
            self.send_body(200, b"x" * 100000, length=False)
        elif path == "/empty":
            self.send_body(200, b"")
        elif path == "/slow":
            total, piece = 4 << 20, 16 << 10
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            try:
                for _ in range(total // piece):
                    self.wfile.write(b"s" * piece)
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                pass
        elif path == "/hang":
            time.sleep(60)
        elif path == "/to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/hello")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/last":
            with lock:
                self.send_body(200, json.dumps(last_post).encode())
        else:
            self.send_body(404, b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.startswith("/hang"):
            time.sleep(60)
            return
        status = 200
        if "?status=" in self.path:
            status = int(self.path.split("?status=")[1])
        with lock:
            last_post.clear()
            last_post.update(path=self.path, content_type=self.headers.get("Content-Type", ""),
                             user_agent=self.headers.get("User-Agent", ""), body=body.decode("utf-8", "replace"))
        self.send_body(status, b"")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"PORT {server.server_address[1]} CA {ca_cert}", flush=True)
server.serve_forever()

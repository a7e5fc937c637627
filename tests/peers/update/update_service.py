#!/usr/bin/env -S python3 -I
"""Local stand-in for the update service, for tests and the demo.

HTTPS (and optionally plain HTTP) on 127.0.0.1. A test CA and a server
certificate for 127.0.0.1 are made with the openssl command line in the work
folder when they are missing. Behaviour is read from a JSON config file on
every request, so a test can change it between steps:

{
  "files": {                      # packages by request path
    "/pkg/p.zip": {
      "path": "/abs/file",        # bytes served
      "no_range": false,          # ignore Range, always 200 with the whole file
      "drop_after": 1000,         # close the connection after this many body bytes
      "stall_after": 1000,        # send this many body bytes, then nothing
      "trickle_after": 1000,      # send this many body bytes, then one byte a second
      "delay_ms": 1500,           # wait this long before answering at all
      "body_delay_ms": 1500,      # send the headers, then wait this long before the body
      "on": [2],                  # drop/stall only on these requests for the path
                                  # (counted from 1; default: every request)
      "status": 404,              # answer with this status instead (honours "on" too)
      "no_length": false          # no Content-Length, body ends with the connection
    }
  },
  "redirects": {"/loop": "/loop"},  # 302 to the target ({http_port} is replaced)
  "latest": {                     # the latest-package reply
    "versionName": "1.1.3", "versionCode": "13", "file": "/pkg/p.zip",
    "reinstall": false, "wrong_md5": false, "md5": null, "success": true
  },
  "latest_raw": "..."             # or the reply text verbatim
  "handshake_delay_ms": 1500,     # wait this long before the TLS handshake
}

Every request is appended to the request log as one JSON line.
"""
import argparse
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

LATEST_SUFFIX = "/velk-support/apps/com.velk.panelhost.controller/latest"


def read_config(path):
    """The peer's switches, read anew for every request; {} while the file
    is missing or half written."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def make_certs(folder):
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    pem = os.path.join(folder, "server.pem")
    if all(os.path.exists(p) for p in (ca_pem, key, pem)):
        return ca_pem, key, pem
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda args: subprocess.run(["openssl"] + args, check=True,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca_pem, "-days", "3",
         "-subj", "/CN=Velk Update Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    csr = os.path.join(folder, "server.csr")
    run(["req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n")
    run(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", pem, "-days", "3", "-extfile", ext])
    return ca_pem, key, pem


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.drops = {}
        self.https_port = 0
        self.http_port = 0

    def config(self):
        return read_config(self.args.config)

    def log(self, entry):
        if not self.args.log:
            return
        with self.lock, open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    state = None  # set per server
    scheme = "https"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        st = self.state
        cfg = st.config()
        path = self.path.split("?", 1)[0]
        st.log({"method": self.command, "path": path, "scheme": self.scheme,
                "range": self.headers.get("Range"),
                "headers": [f"{k}: {v}" for k, v in self.headers.items()]})
        redirects = cfg.get("redirects", {})
        if path in redirects:
            target = redirects[path].replace("{http_port}", str(st.http_port)).replace(
                "{https_port}", str(st.https_port))
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.endswith(LATEST_SUFFIX):
            return self.latest(cfg)
        files = cfg.get("files", {})
        if path in files:
            return self.package(path, files[path])
        self.send_error(404)

    def latest(self, cfg):
        if "latest_raw" in cfg:
            body = cfg["latest_raw"].encode()
        else:
            params = cfg.get("latest")
            if params is None:
                return self.send_error(404)
            data = {"id": 1, "appId": "com.velk.panelhost.controller", "appName": "Panelhost",
                    "appDesc": "", "versionName": params.get("versionName", ""),
                    "versionCode": params.get("versionCode", ""),
                    "reinstall": bool(params.get("reinstall", False))}
            pkg = params.get("file", "")
            data["url"] = params.get("url") or f"https://127.0.0.1:{self.state.https_port}{pkg}"
            md5 = params.get("md5")
            if md5 is None:
                entry = cfg.get("files", {}).get(pkg, {})
                md5 = ""
                if entry.get("path"):
                    with open(entry["path"], "rb") as f:
                        md5 = hashlib.md5(f.read()).hexdigest()
            if params.get("wrong_md5"):
                md5 = hashlib.md5(b"not the package").hexdigest()
            data["md5"] = md5
            reply = {"success": params.get("success", True), "code": 0, "message": "ok",
                     "details": "", "data": data}
            body = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def package(self, path, params):
        with self.state.lock:
            number = self.state.drops.get(path, 0) + 1
            self.state.drops[path] = number
        active = "on" not in params or number in params["on"]
        if params.get("status") and active:
            return self.send_error(int(params["status"]))
        if params.get("delay_ms") and active:
            time.sleep(int(params["delay_ms"]) / 1000.0)
        with open(params["path"], "rb") as f:
            data = f.read()
        size = len(data)
        start = 0
        rng = self.headers.get("Range")
        partial = False
        if rng and not params.get("no_range"):
            try:
                first = rng.split("=", 1)[1].split("-", 1)[0]
                start = int(first)
            except (IndexError, ValueError):
                start = 0
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            partial = True
        body = data[start:]
        self.send_response(206 if partial else 200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Accept-Ranges", "none" if params.get("no_range") else "bytes")
        if partial:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        if not params.get("no_length"):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if params.get("body_delay_ms") and active:
            self.wfile.flush()
            time.sleep(int(params["body_delay_ms"]) / 1000.0)

        drop_after = params.get("drop_after")
        if drop_after is not None and active:
            self.wfile.write(body[:int(drop_after)])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        stall_after = params.get("stall_after")
        if stall_after is not None and active:
            self.wfile.write(body[:int(stall_after)])
            self.wfile.flush()
            # Keep the connection open without sending until the client leaves.
            self.connection.settimeout(1.0)
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline:
                try:
                    if self.connection.recv(1) == b"":
                        break
                except socket.timeout:
                    continue
                except (OSError, ssl.SSLError):
                    break
            return
        trickle_after = params.get("trickle_after")
        if trickle_after is not None and active:
            self.wfile.write(body[:int(trickle_after)])
            self.wfile.flush()
            deadline = time.monotonic() + 600
            for i in range(int(trickle_after), len(body)):
                if time.monotonic() > deadline:
                    break
                time.sleep(1.0)
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
            return
        chunk = 64 * 1024
        for i in range(0, len(body), chunk):
            self.wfile.write(body[i:i + chunk])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            delay = self.RequestHandlerClass.state.config().get("handshake_delay_ms")
            if delay:
                time.sleep(int(delay) / 1000.0)
            try:
                request.settimeout(30)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass

    def handle_error(self, request, client_address):
        pass


def serve(state, handler_cls, tls):
    srv = Server(("127.0.0.1", 0), handler_cls)
    srv.tls = tls
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    return srv


def publish_and_wait(port_file, ports):
    """Writes the ports at once (the tests poll for the file), then serves
    until interrupted."""
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(ports + "\n")
    os.rename(tmp, port_file)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True, help="work folder (certificates)")
    p.add_argument("--config", required=True)
    p.add_argument("--log", default="")
    p.add_argument("--port-file", required=True,
                   help="written when ready: https port, blank, http port")
    p.add_argument("--http", action="store_true", help="also serve plain HTTP")
    args = p.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    ca, key, pem = make_certs(args.dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem, key)

    state = State(args)

    class Https(Handler):
        pass
    Https.state = state
    Https.scheme = "https"
    https = serve(state, Https, tls)
    state.https_port = https.server_address[1]
    if args.http:
        class Http(Handler):
            pass
        Http.state = state
        Http.scheme = "http"
        http_srv = serve(state, Http, None)
        state.http_port = http_srv.server_address[1]

    publish_and_wait(args.port_file, f"{state.https_port} {state.http_port}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

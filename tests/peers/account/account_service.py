#!/usr/bin/env -S python3 -I
"""Local stand-in for the account service, for tests and the demo.

HTTPS on 127.0.0.1 with the test CA of the update service peer (made with
the openssl command line in the work folder when missing). It answers the
account requests Panelhost sends:

  POST /nc/auth/login?username=B64U&password=B64U
  POST /nc/users/register        JSON {firstName,lastName,email:B64U,password:B64U}
  POST /nc/users/forgot-password?email=B64U
  GET  /nc/users/<userId>        header x-token
  PUT  /nc/users/<userId>        header x-token, JSON {firstName,lastName,company,title,picture}

Users live in memory; those of the config's "users" list are added when
its e-mail address is not known yet. Behaviour is
read from the JSON config file on every request:

{
  "users": [{"email": "...", "password": "...", "firstName": "...", ...}],
  "override": {"login": "fail"}   # per operation (login, register, forgot,
                                  # profile_get, profile_put):
     fail            success false with a message
     fail_no_message success false without "message"
     ok_no_message   success true without "message"
     array           a JSON array
     empty           an empty body
     invalid         text that is no JSON
     no_answer       never answers (the connection stays open)
     close           closes the connection without answering
     stall_in_body   sends the headers and the start of the body, then waits
     cut_in_token    the reply cut in the middle of the token it carries
     html_echo       status 500, an HTML page that echoes the request line
     size:N          success with a JSON body of exactly N bytes
     size:N:nolength the same without Content-Length (ended by closing)
     redirect_here   302 to the same path on this server (query "moved=1",
                     which is then answered as usual)
     redirect:URL    302 to URL (a request with "moved=1" is answered as usual)
     redirect307:URL the same with 307
     redirects:N     302 to the same path N times over (query "hop=1" ... "hop=N";
                     the request with "hop=N" is answered as usual)
     redirect_big    302 to the same path ("moved=1") with a body of 1 GiB,
                     written until the client leaves; the count of body bytes
                     written goes to the sent log
     url_echo        status 500, a page with the request line percent-encoded
     html_table      status 400, a page with a table of the received
                     "password" query value and "x-token" header
     escaped_cut     a reply whose "token" name is written with escapes, cut
                     in the middle of the token (the one handed out, else
                     the received x-token)
     echo:FORM       the secret the request carried (the password as typed,
                     decoded from the sign-in's query or the registration's
                     body; for a password reset the stored password of the
                     account; else the received x-token) echoed back in FORM
                     (below) in a status 400 page; echo:reason: status 403
                     with the secret as typed in the reason phrase (UTF-8)
                     and no body
     echo_reason:FORM  the same in FORM in the reason phrase
     echo_json:FORM  the same in FORM in the message of a JSON reply
                     (success false)
                     FORM: raw; percent (every byte but the unreserved ones
                     percent-encoded, upper-case hex), percent_lower (the
                     same in lower case), form (as an HTML form sends it:
                     "+" for a space); html (Python's HTML escape), decimal
                     and hex (every character but letters and digits as a
                     numeric character reference), named (HTML escape with
                     the named references of HTML 4 for every character that
                     has one, "&auml;"); json (every character but letters
                     and digits as \\uXXXX); percent_html (the HTML escape,
                     percent-encoded); split (two lines, split in the
                     middle), reversed, case (each letter in the other
                     case), prefix (its first two thirds before other
                     text), base64 (standard Base64 with padding),
                     surrogates (every character but letters and digits as
                     a decimal reference, one beyond the BMP as two
                     references to the halves of its surrogate pair),
                     cut_e:N (N "x", then the secret percent-encoded up to
                     and with its first "é", then other text). What was
                     echoed goes to the sent log as {"echoed": text}.
     echo_fields:FORM  an answer as usual whose user (of a sign-in, a
                     profile read or save) has the secret in FORM in its
                     fields: first name "Ann " + it, company it
     echo_number     an answer as usual with the secret, as typed, written
                     as a JSON number (the typed text must be one, such as
                     -12.5e3) in a member "password" of the reply and of
                     each object in it; what was echoed goes to the sent log
  },
  "next_token": "..."   # the token the next sign-in hands out (else random)
}

Every request is appended to the request log as one JSON line: method, raw
path, query, headers in arrival order and the body. The sent log (the request
log's name + ".sent") gets one JSON line {"sent": bytes} per body written by
redirect_big, and {"echoed": text} per echo.
"""
import argparse
import base64
import html
import html.entities
import http.server
import json
import os
import re
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update"))
import update_service  # noqa: E402  (certificates and the TLS server)


def b64u_decode(text):
    text = text or ""
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.users = {}      # userId -> record
        self.tokens = {}     # token -> userId

    def config(self):
        return update_service.read_config(self.args.config)

    def seed(self, cfg):
        # Users of the config that the store does not know yet (by e-mail).
        for u in cfg.get("users", []):
            if not self.by_email(u.get("email")):
                self.add_user(dict(u))

    def add_user(self, record):
        uid = record.get("userId") or "u-" + secrets.token_hex(4)
        record["userId"] = uid
        self.users[uid] = record
        return record

    def by_email(self, email):
        for u in self.users.values():
            if u.get("email") == email:
                return u
        return None

    def log(self, entry, suffix=""):
        if self.args.log:
            with open(self.args.log + suffix, "a") as f:
                f.write(json.dumps(entry) + "\n")


def echoed_form(secret, form):
    """`secret` written as a service may echo it (see echo:FORM above)."""
    def each(fn):
        return "".join(c if c.isascii() and c.isalnum() else fn(c) for c in secret)

    def named(c):
        name = html.entities.codepoint2name.get(ord(c))
        return f"&{name};" if name else "&#39;" if c == "'" else c

    if form == "raw":
        return secret
    if form == "percent":
        return urllib.parse.quote(secret, safe="")
    if form == "percent_lower":
        return re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), urllib.parse.quote(secret, safe=""))
    if form == "form":
        return urllib.parse.quote_plus(secret, safe="")
    if form == "html":
        return html.escape(secret)
    if form == "decimal":
        return each(lambda c: f"&#{ord(c)};")
    if form == "hex":
        return each(lambda c: f"&#x{ord(c):x};")
    if form == "named":
        return each(named)
    if form == "json":
        def units(c):
            b = c.encode("utf-16-be")
            return "".join("\\u%04x" % int.from_bytes(b[i:i + 2], "big") for i in range(0, len(b), 2))
        return each(units)
    if form == "percent_html":
        return urllib.parse.quote(html.escape(secret), safe="")
    if form == "split":
        return secret[:len(secret) // 2] + "\n" + secret[len(secret) // 2:]
    if form == "reversed":
        return secret[::-1]
    if form == "case":
        return secret.swapcase()
    if form == "prefix":
        return secret[:2 * len(secret) // 3] + " was not accepted"
    if form == "base64":
        return base64.b64encode(secret.encode()).decode()
    if form == "surrogates":
        def halves(c):
            b = c.encode("utf-16-be")
            return "".join("&#%d;" % int.from_bytes(b[i:i + 2], "big") for i in range(0, len(b), 2))
        return each(halves)
    if form.startswith("cut_e:"):
        end = secret.index("é") + 1
        return "x" * int(form[len("cut_e:"):]) + urllib.parse.quote(secret[:end], safe="") + "-more"
    raise ValueError(form)


def with_number(reply, text):
    """`reply` as JSON with `text`, a JSON number as written, in a member
    "password" of it and of each object in it."""
    if not re.fullmatch(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?", text):
        raise ValueError(f"not a JSON number: {text!r}")
    mark = "\0number\0"

    def put(value):
        if isinstance(value, dict):
            return dict({k: put(v) for k, v in value.items()}, password=mark)
        return value
    return json.dumps(put(reply)).replace(json.dumps(mark), text).encode()


def sized_reply(size):
    """A success reply of exactly `size` bytes (its message is padding)."""
    head, tail = b'{"success": true, "message": "', b'"}'
    return head + b"x" * max(0, size - len(head) - len(tail)) + tail


def public(user):
    return {k: v for k, v in user.items() if k != "password"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    state = None

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        st = self.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        raw_path, _, query = self.path.partition("?")
        with st.lock:
            st.log({"method": self.command, "path": raw_path, "query": query,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace")})
            cfg = st.config()
            st.seed(cfg)
            op, reply = self.route(raw_path, urllib.parse.parse_qs(query), body)
        override = cfg.get("override", {}).get(op) or ""
        if override == "no_answer":
            self.hold()
            return
        if override == "close":
            self.close_connection = True
            return
        if override == "stall_in_body":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"success": true, "mess')
            self.wfile.flush()
            self.hold()
            return
        if override.startswith("redirects:"):
            hops = int(override[len("redirects:"):])
            hop = int((urllib.parse.parse_qs(query).get("hop") or ["0"])[0])
            if hop < hops:
                self.redirect(f"{raw_path}?hop={hop + 1}")
                return
            override = ""
        if override == "redirect_big" and "moved=1" not in query.split("&"):
            self.redirect_big(raw_path + "?moved=1")
            return
        if override == "url_echo":
            page = f"<p>{urllib.parse.quote(self.requestline, safe='')}</p>".encode()
            self.answer(500, "text/html", page)
            return
        if override == "html_table":
            q = urllib.parse.parse_qs(query)
            rows = [("password", (q.get("password") or [""])[0]),
                    ("x-token", self.headers.get("x-token", ""))]
            page = "<table>" + "".join(f"<tr><td>{k}</td><td>{v}</td></tr>" for k, v in rows)
            self.answer(400, "text/html", (page + "</table>").encode())
            return
        if override.startswith("echo_fields:"):
            shown = echoed_form(self.typed_password(query, body) or self.received_token(),
                                override.partition(":")[2])
            with st.lock:
                st.log({"echoed": shown}, ".sent")
            user = (reply.get("data") or {}).get("user") if op == "login" else reply.get("data", reply)
            user = dict(user or {}, firstName="Ann " + shown, company=shown)
            if op == "login" and "data" in reply:
                reply = dict(reply, data=dict(reply["data"], user=user))
            elif op == "profile_get":
                reply = user
            else:
                reply = dict(reply, data=user)
            self.answer(200, "application/json", json.dumps(reply).encode())
            return
        if override == "echo_number":
            shown = self.typed_password(query, body) or self.received_token()
            with st.lock:
                st.log({"echoed": shown}, ".sent")
            self.answer(200, "application/json", with_number(reply, shown))
            return
        if override.startswith(("echo:", "echo_reason:", "echo_json:")):
            place, _, form = override.partition(":")
            self.echo_secret(place, form, query, body)
            return
        if override == "escaped_cut":
            secret = (reply.get("data") or {}).get("token") or self.headers.get("x-token", "")
            data = '{"success": false, "to\\u006ben": "' + secret[:len(secret) // 2]
            self.answer(200, "application/json", data.encode())
            return
        if override.startswith("redirect") and "moved=1" in query.split("&"):
            override = ""  # the redirected request
        if override == "redirect_here":
            self.redirect(raw_path + "?moved=1")
            return
        if override.startswith("redirect:"):
            self.redirect(override[len("redirect:"):])
            return
        if override.startswith("redirect307:"):
            self.redirect(override[len("redirect307:"):], 307)
            return
        if override == "html_echo":
            page = f"<p>{self.requestline}</p><p>Internal Server Error</p>".encode()
            self.answer(500, "text/html", page)
            return
        if override.startswith("size:"):
            size, _, mode = override[len("size:"):].partition(":")
            self.answer(200, "application/json", sized_reply(int(size)), mode != "nolength")
            return
        status = 200
        if override == "fail":
            reply, status = {"success": False, "message": "Rejected by the test service"}, 400
        elif override == "fail_no_message":
            reply = {"success": False}
        elif override == "ok_no_message":
            reply = {"success": True}
        if override == "array":
            data = b"[1, 2, 3]"
        elif override == "empty":
            data = b""
        elif override == "invalid":
            data = b"{not json"
        else:
            data = json.dumps(reply).encode()
        if override == "cut_in_token":
            token = reply.get("data", {}).get("token", "")
            data = data[:data.index(token.encode()) + len(token) // 2]
        self.answer(status, "application/json", data)

    def typed_password(self, query, body):
        """The password a request carried as typed; for a password reset the
        stored password of the account."""
        q = urllib.parse.parse_qs(query)
        typed = b64u_decode((q.get("password") or [""])[0])
        if not typed and body:
            try:
                typed = b64u_decode(json.loads(body).get("password"))
            except (ValueError, AttributeError):
                typed = ""
        if not typed and q.get("email"):
            with self.state.lock:
                user = self.state.by_email(b64u_decode(q["email"][0]))
            typed = (user or {}).get("password", "")
        return typed

    def received_token(self):
        """The x-token header as the UTF-8 text the client sent."""
        return self.headers.get("x-token", "").encode("latin-1").decode("utf-8", "replace")

    def echo_secret(self, place, form, query, body):
        secret = self.typed_password(query, body) or self.received_token()
        if place == "echo" and form == "reason":
            place, form = "echo_reason", "raw"
        shown = echoed_form(secret, form)
        with self.state.lock:
            self.state.log({"echoed": shown}, ".sent")
        if place == "echo_reason":
            # The reason phrase goes out as the text's UTF-8 bytes.
            self.send_response(403, "Not signed in: " + shown.encode().decode("latin-1"))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if place == "echo_json":
            data = json.dumps({"success": False, "message": "Refused: " + shown})
            self.answer(400, "application/json", data.encode())
            return
        self.answer(400, "text/html", f"<p>Refused: {shown}</p>".encode())

    def answer(self, status, content_type, data, with_length=True):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if with_length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for i in range(0, len(data), 65536):
                self.wfile.write(data[i:i + 65536])
        except (OSError, ssl.SSLError):
            pass  # the client stopped reading

    def redirect(self, location, status=302):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"moved")

    def redirect_big(self, location):
        size = 1 << 30
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk, sent = b"m" * 65536, 0
        try:
            while sent < size:
                self.wfile.write(chunk)
                sent += len(chunk)
        except (OSError, ssl.SSLError):
            pass  # the client left
        self.close_connection = True
        with self.state.lock:
            self.state.log({"sent": sent}, ".sent")

    def hold(self):
        # Keep the connection open without answering until the client leaves.
        self.connection.settimeout(1.0)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            try:
                if self.connection.recv(1) == b"":
                    break
            except TimeoutError:
                continue
            except (OSError, ssl.SSLError):
                break

    def route(self, path, q, body):
        st = self.state
        first = lambda name: (q.get(name) or [""])[0]
        if self.command == "POST" and path == "/nc/auth/login":
            email, password = b64u_decode(first("username")), b64u_decode(first("password"))
            user = st.by_email(email)
            if not user or user.get("password") != password:
                return "login", {"success": False, "message": "Invalid email or password"}
            token = st.config().get("next_token") or secrets.token_hex(16)
            st.tokens[token] = user["userId"]
            return "login", {"success": True, "message": "Login successful",
                             "data": {"token": token, "user": public(user)}}
        if self.command == "POST" and path == "/nc/users/register":
            try:
                j = json.loads(body)
            except ValueError:
                return "register", {"success": False, "message": "Bad request"}
            email, password = b64u_decode(j.get("email")), b64u_decode(j.get("password"))
            if not email or not password:
                return "register", {"success": False, "message": "Email and password required"}
            if st.by_email(email):
                return "register", {"success": False, "message": "Email already registered"}
            st.add_user({"email": email, "password": password,
                         "firstName": j.get("firstName", ""), "lastName": j.get("lastName", ""),
                         "company": "", "title": "", "picture": ""})
            return "register", {"success": True, "message": "Registered"}
        if self.command == "POST" and path == "/nc/users/forgot-password":
            if not st.by_email(b64u_decode(first("email"))):
                return "forgot", {"success": False, "message": "User not found"}
            return "forgot", {"success": True, "message": "Password reset mail sent"}
        if path.startswith("/nc/users/") and self.command in ("GET", "PUT"):
            op = "profile_get" if self.command == "GET" else "profile_put"
            uid = urllib.parse.unquote(path[len("/nc/users/"):])
            token = self.received_token()
            if st.tokens.get(token) != uid or uid not in st.users:
                return op, {"success": False, "message": "Invalid token"}
            user = st.users[uid]
            if self.command == "GET":
                return op, public(user)
            try:
                j = json.loads(body)
            except ValueError:
                return op, {"success": False, "message": "Bad request"}
            for k in ("firstName", "lastName", "company", "title", "picture"):
                if k in j:
                    user[k] = j[k]
            return op, {"success": True, "message": "Profile updated", "data": public(user)}
        return "unknown", {"success": False, "message": "Not found"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True, help="work folder (certificates)")
    p.add_argument("--config", required=True)
    p.add_argument("--log", default="")
    p.add_argument("--port-file", required=True, help="written when ready: the https port")
    args = p.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    _, key, pem = update_service.make_certs(args.dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem, key)

    class Https(Handler):
        pass
    Https.state = State(args)
    srv = update_service.serve(Https.state, Https, tls)

    update_service.publish_and_wait(args.port_file, f"{srv.server_address[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

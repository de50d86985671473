"""An administration service built the way a web team would build it: Flask,
Flask-WTF's CSRF protection and Flask-Login's session, served by Werkzeug.

The login page carries the middleware's own CSRF token, signed, tied to the
session cookie that the page sets, and valid for --token-lifetime seconds.
Every POST must bring that token in X-CSRF-Token together with the session
cookie; an upload must also come from a logged-in session. Each accepted
upload is written to --store as NNNN.query (the raw query string) and
NNNN.body (the raw body), so a test can compare them byte for byte. A body
over --max-upload bytes is refused with 413, as Flask's MAX_CONTENT_LENGTH
does.

It also serves TLS as the real service does (tls_front.py): each accepted
upload is loaded with NAME.key from --certs (the certificate directory) and
served on 127.0.0.1:8443 by SNI; started again on the same store, it serves
what the store holds, as a service that restarts does.

Usage: admin_app.py --store DIR [--user U] [--password P] [--token-lifetime S]
                    [--max-upload BYTES] [--certs DIR]
"""

import argparse
import itertools
import os
import secrets
import sys
import threading
from urllib.parse import unquote_to_bytes

from flask import Flask, jsonify, make_response, render_template_string, request
from flask_login import LoginManager, UserMixin, login_required, login_user
from flask_wtf.csrf import CSRFError, CSRFProtect
from werkzeug.serving import make_server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_front import CERT_DIR, TlsFront  # noqa: E402

HOST, PORT = "127.0.0.1", 8000

LOGIN_PAGE = """<!doctype html>
<html><head>
<meta charset="utf-8">
<meta name="csrf-token" content="{{ csrf_token() }}">
<title>Administration</title>
</head><body><form method="post" action="/api/auth/login">
<input name="username"><input name="password" type="password">
</form></body></html>
"""

# The rejection body of a wrong login, fixed so that a test can predict the
# tool's report line; the line feed at its end is what the tool must trim.
BAD_CREDENTIALS = b'{"status":"error","message":"invalid credentials"}\n'
TOO_LARGE = b'{"status":"error","message":"certificate too large"}\n'


class Admin(UserMixin):
    id = "admin"


def create_app(user, password, store, token_lifetime, max_upload=None, front=None):
    app = Flask(__name__)
    app.config.update(
        SECRET_KEY=secrets.token_hex(32),
        MAX_CONTENT_LENGTH=max_upload,
        WTF_CSRF_TIME_LIMIT=token_lifetime,
        # The strict Referer check guards HTTPS requests only; this service is
        # plain HTTP on the loopback address, where it never applies.
        WTF_CSRF_SSL_STRICT=False,
    )
    CSRFProtect(app)
    logins = LoginManager(app)
    logins.user_loader(lambda user_id: Admin() if user_id == Admin.id else None)
    logins.unauthorized_handler(lambda: (jsonify(status="error", message="login required"), 401))

    uploads = itertools.count(1)
    uploads_lock = threading.Lock()

    @app.errorhandler(CSRFError)
    def refuse_csrf(error):
        return jsonify(status="error", message=error.description), 400

    @app.errorhandler(413)
    def refuse_size(error):
        return make_response(TOO_LARGE, 413, {"Content-Type": "application/json"})

    @app.get("/login.html")
    def login_page():
        return render_template_string(LOGIN_PAGE)

    @app.post("/api/auth/login")
    def log_in():
        if request.form.get("username") != user or request.form.get("password") != password:
            return make_response(BAD_CREDENTIALS, 401, {"Content-Type": "application/json"})
        login_user(Admin())
        return jsonify(status="ok")

    @app.post("/api/cert/upload")
    @login_required
    def upload_certificate():
        if request.args.get("ktype") != "pub" or "domain" not in request.args:
            return jsonify(status="error", message="ktype=pub and a domain are required"), 400
        with uploads_lock:
            number = next(uploads)
        base = os.path.join(store, f"{number:04d}")
        # Werkzeug decodes the query as UTF-8 with replacement characters; the
        # raw bytes are what the tool sent.
        with open(base + ".query", "wb") as file:
            file.write(request.query_string)
        with open(base + ".body", "wb") as file:
            file.write(request.get_data())
        if front is not None:
            front.load(request.args["domain"], request.get_data())
        return jsonify(status="ok", stored=number)

    return app


def serve_stored(front, store):
    """Loads each stored upload into FRONT, oldest first, so that each domain
    is served its last one."""
    if not os.path.isdir(store):
        return
    bases = [os.path.join(store, entry[:-len(".query")]) for entry in os.listdir(store)
             if entry.endswith(".query")]
    for base in sorted(bases, key=lambda base: os.stat(base + ".query").st_mtime_ns):
        with open(base + ".query", "rb") as query, open(base + ".body", "rb") as body:
            domain = query.read().partition(b"&domain=")[2]
            front.load(unquote_to_bytes(domain).decode("utf-8", "replace"), body.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", required=True)
    parser.add_argument("--user", default="admin")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--token-lifetime", type=int, default=3600)
    parser.add_argument("--max-upload", type=int)
    parser.add_argument("--certs", default=CERT_DIR,
                        help="where each name's NAME.key lies (the certificate directory)")
    args = parser.parse_args()
    front = TlsFront(args.certs, log=lambda line: print(line, file=sys.stderr, flush=True))
    serve_stored(front, args.store)
    app = create_app(args.user, args.password, args.store, args.token_lifetime, args.max_upload,
                     front)
    # Threaded, so Werkzeug speaks HTTP/1.1 and keeps connections alive.
    server = make_server(HOST, PORT, app, threaded=True)
    print(f"serving on http://{HOST}:{PORT}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

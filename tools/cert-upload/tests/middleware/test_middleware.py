"""The tool against a real middleware stack: Flask with Flask-WTF's CSRF
protection and Flask-Login's session (admin_app.py), served by Werkzeug.

First the service is shown to be strict, with a plain HTTP client, so that the
tool's success against it means something: every POST is refused without the
token, with a stale, foreign or garbled one, or without the session cookie,
and an upload is refused without a login. Then the shipped binary runs
against it."""

import http.client
import os
import shutil
import subprocess
import tempfile
import time

import admin_app
from admin_app import BAD_CREDENTIALS, HOST, PORT, TOO_LARGE
from support import ToolTestCase

USER, PASSWORD = "admin", "secret"
# Short, so that a stale token can be had in a few seconds; the tool fetches a
# token right before each use and never comes near it.
TOKEN_LIFETIME = 2
MAX_UPLOAD = 1 << 20
UPLOAD = "/api/cert/upload?ktype=pub&domain="


class Browser:
    """A plain HTTP client with the one cookie that matters, the session."""

    def __init__(self):
        self.session = None

    def request(self, method, target, body=None, token=None, cookie=True):
        headers = {}
        if token is not None:
            headers["X-CSRF-Token"] = token
        if cookie and self.session:
            headers["Cookie"] = self.session
        if body is not None:
            headers["Content-Type"] = ("application/x-www-form-urlencoded"
                                       if target == "/api/auth/login" else "application/x-pem-file")
        connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
        try:
            connection.request(method, target, body=body, headers=headers)
            answer = connection.getresponse()
            data = answer.read()
            for name, value in answer.getheaders():
                if name.lower() == "set-cookie" and value.startswith("session="):
                    self.session = value.split(";", 1)[0]
            return answer.status, data
        finally:
            connection.close()

    def token(self):
        """A fresh token of this browser's session (the page starts one)."""
        status, page = self.request("GET", "/login.html")
        assert status == 200, (status, page)
        start = page.index(b'name="csrf-token" content="') + len(b'name="csrf-token" content="')
        return page[start:page.index(b'"', start)].decode()

    def log_in(self, token, password=PASSWORD, **options):
        form = f"username={USER}&password={password}".encode()
        return self.request("POST", "/api/auth/login", form, token, **options)


class MiddlewareTestCase(ToolTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.store = tempfile.mkdtemp(prefix="middleware-store-")
        cls.app = subprocess.Popen(
            ["/usr/bin/python3", admin_app.__file__, "--store", cls.store,
             "--user", USER, "--password", PASSWORD, "--token-lifetime", str(TOKEN_LIFETIME),
             "--max-upload", str(MAX_UPLOAD)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # The line comes after the listening socket is bound.
        line = cls.app.stdout.readline()
        if not line.startswith(b"serving on"):
            cls.app.kill()
            raise RuntimeError(f"the administration service did not start: {line!r}")

    @classmethod
    def tearDownClass(cls):
        cls.app.terminate()
        cls.app.wait(10)
        cls.app.stdout.close()
        shutil.rmtree(cls.store, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.clear_store()

    def clear_store(self):
        for name in os.listdir(self.store):
            os.remove(os.path.join(self.store, name))

    def stored(self):
        """Every accepted upload, in order, as (raw query, raw body)."""
        names = sorted(n[:-len(".body")] for n in os.listdir(self.store) if n.endswith(".body"))
        uploads = []
        for name in names:
            with open(os.path.join(self.store, name + ".query"), "rb") as query, \
                    open(os.path.join(self.store, name + ".body"), "rb") as body:
                uploads.append((query.read(), body.read()))
        return uploads


class StrictnessTest(MiddlewareTestCase):
    def assertRefused(self, answer, status, reason):
        self.assertEqual(answer[0], status, answer)
        self.assertIn(reason.encode(), answer[1])

    def test_every_post_needs_a_fresh_token_of_its_own_session(self):
        stale_browser = Browser()
        stale_token = stale_browser.token()
        issued = time.monotonic()

        browser, stranger = Browser(), Browser()
        token, foreign = browser.token(), stranger.token()
        garbled = token[:-2] + ("AA" if token[-2:] != "AA" else "BB")
        refusals = [
            ("no token", dict(token=None), "The CSRF token is missing."),
            ("a foreign session's token", dict(token=foreign), "The CSRF tokens do not match."),
            ("a garbled token", dict(token=garbled), "The CSRF token is invalid."),
            ("no session cookie", dict(token=token, cookie=False),
             "The CSRF session token is missing."),
        ]
        for name, options, reason in refusals:
            with self.subTest(name):
                self.assertRefused(browser.log_in(**options), 400, reason)

        # The same client, once it is logged in, still needs a good token on
        # every upload; and a session that never logged in may not upload.
        self.assertEqual(browser.log_in(token), (200, b'{"status":"ok"}\n'))
        fresh = browser.token()
        lurker = Browser()
        uploads = [
            ("no token", browser, dict(token=None), 400, "The CSRF token is missing."),
            ("a foreign session's token", browser, dict(token=foreign), 400,
             "The CSRF tokens do not match."),
            ("no session cookie", browser, dict(token=fresh, cookie=False), 400,
             "The CSRF session token is missing."),
            ("not logged in", lurker, dict(token=lurker.token()), 401, "login required"),
        ]
        for name, client, options, status, reason in uploads:
            with self.subTest("upload: " + name):
                answer = client.request("POST", UPLOAD + "x", b"cert", **options)
                self.assertRefused(answer, status, reason)
        self.assertEqual(self.stored(), [])
        self.assertEqual(browser.request("POST", UPLOAD + "x", b"cert", fresh)[0], 200)
        self.assertEqual(self.stored(), [(b"ktype=pub&domain=x", b"cert")])

        # Last, as it takes the token's lifetime to go stale.
        time.sleep(max(0.0, TOKEN_LIFETIME + 1.2 - (time.monotonic() - issued)))
        self.assertRefused(stale_browser.log_in(stale_token), 400, "The CSRF token has expired.")
        self.assertEqual(stale_browser.log_in(stale_browser.token())[0], 200)

    def test_wrong_password_is_401(self):
        browser = Browser()
        self.assertEqual(browser.log_in(browser.token(), password="wrong"),
                         (401, BAD_CREDENTIALS))


class ToolAgainstMiddlewareTest(MiddlewareTestCase):
    def test_uploads_each_domain_by_its_file(self):
        binary = bytes(range(256)) * 64 + b"\0\xff\0"
        files = {
            "both.example.pem": b"-----BEGIN CERTIFICATE-----\npem\n-----END CERTIFICATE-----\n",
            "both.example.crt": b"not this one",
            "crt.example.crt": b"-----BEGIN CERTIFICATE-----\ncrt\n-----END CERTIFICATE-----\n",
            "binary.example.pem": binary,
            "empty.example.pem": b"",
        }
        for name, content in files.items():
            self.cert(name, content)
        domains = ["both.example", "crt.example", "none.example", "binary.example",
                   "empty.example", "both.example"]
        result = self.run_tool(USER, PASSWORD, *domains)
        self.assertRun(result, 0, stdout=[
            b"OK: Logged in as admin",
            b"OK: both.example cert uploaded",
            b"OK: crt.example cert uploaded",
            b"SKIP: none.example (no cert file)",
            b"OK: binary.example cert uploaded",
            b"OK: empty.example cert uploaded",
            b"OK: both.example cert uploaded",
        ])
        expected = [(b"ktype=pub&domain=" + d.encode(), content) for d, content in (
            ("both.example", files["both.example.pem"]),
            ("crt.example", files["crt.example.crt"]),
            ("binary.example", binary),
            ("empty.example", b""),
            ("both.example", files["both.example.pem"]))]
        self.assertEqual(self.stored(), expected)

    def test_upload_over_the_size_limit_is_refused_and_the_run_goes_on(self):
        # Flask refuses the body by its declared length, before the view runs.
        for size in (MAX_UPLOAD + 1, 20 * MAX_UPLOAD):
            with self.case(size=size):
                self.clear_store()
                self.cert("big.pem", b"x" * size)
                self.cert("small.pem", b"small")
                result = self.run_tool(USER, PASSWORD, "big", "small")
                self.assertRun(result, 1, stdout=[
                    b"OK: Logged in as admin",
                    b"FAIL: big (status=413): " + TOO_LARGE.strip(),
                    b"OK: small cert uploaded"])
                self.assertEqual(self.stored(), [(b"ktype=pub&domain=small", b"small")])

    def test_wrong_password(self):
        self.cert("a.pem")
        result = self.run_tool(USER, "wrong", "a")
        self.assertRun(result, 1, stderr=[
            b"FAIL: login failed (status=401): " + BAD_CREDENTIALS.strip()])
        self.assertEqual(self.stored(), [])

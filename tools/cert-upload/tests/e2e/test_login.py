"""The login phase on the wire: the token taken from the page, the login form
and the verdict on the service's answer."""

import urllib.parse

from fake_service import login_ok, login_page, new_token, page_with, reply
from support import LOGIN_TARGETS, Err, ToolTestCase

LOGGED_IN = b"OK: Logged in as admin"
SKIPPED = b"SKIP: nofile (no cert file)"


class TokenTest(ToolTestCase):
    def test_token_taken_from_the_first_content_attribute(self):
        a21, b40 = b"a" * 21, b"B" * 40
        cases = [
            ("21 bytes is enough", b'<meta content="%s">' % a21, a21),
            ("20 bytes is too short", b'<meta content="%s">' % a21[:20], None),
            ("only the first attribute counts",
             b'<meta content="%s"><meta content="%s">' % (a21[:20], b40), None),
            ("the first of two good ones", b'content="%s" content="%s"' % (b40, a21), b40),
            ("an empty attribute does not match", b'content="" content="%s"' % b40, b40),
            ("data-content matches", b'<div data-content="%s">' % a21, a21),
            ("inside other text", b'xcontent="%s"x' % a21, a21),
            ("single quotes do not match", b"<meta content='%s'>" % b40, None),
            ("spaces around the equals sign do not", b'<meta content = "%s">' % b40, None),
            ("Content does not", b'<meta Content="%s">' % b40, None),
            ("no HTML decoding", b'content="&quot;&amp;&lt;%s"' % a21, b"&quot;&amp;&lt;" + a21),
            ("bytes, not characters: 21", 'content="%s"'.encode() % ("\u20ac" * 7).encode(),
             ("\u20ac" * 7).encode()),
            ("bytes, not characters: 20", 'content="%s"'.encode() % ("\u00e9" * 10).encode(),
             None),
            ("far into a big page", b"<!-- %s -->" % (b"x" * (3 << 20)) + b'content="%s"' % a21,
             a21),
            ("no attribute at all", b"<html><body>Log in</body></html>", None),
            ("empty page", b"", None),
        ]
        for name, page, token in cases:
            with self.case(name):
                service = self.serve([reply(200, page), login_ok()])
                result = self.login_and_upload("nofile")
                if token is None:
                    self.assertRun(result, 1, stderr=[b"FAIL: could not extract CSRF token"])
                    self.assertTargets(LOGIN_TARGETS[:1])
                else:
                    self.assertRun(result, 0, stdout=[LOGGED_IN, SKIPPED])
                    self.assertEqual(service.requests[1].header(b"X-CSRF-Token"), token)

    def test_an_error_page_still_gives_its_token(self):
        token = new_token()
        service = self.serve([login_page(token, status=500), login_ok()])
        self.assertRun(self.login_and_upload("nofile"), 0, stdout=[LOGGED_IN, SKIPPED])
        self.assertEqual(service.requests[1].header(b"X-CSRF-Token"), token)

    def test_a_token_holding_a_line_break_or_nul_is_never_sent(self):
        # The value runs over the line break or NUL and is taken whole (each
        # part alone is too short to be a token), but a header cannot carry it.
        for token in (b"a" * 12 + b"\n" + b"b" * 12, b"a" * 12 + b"\r\n" + b"b" * 12,
                      b"c" * 30 + b"\r", b"a" * 12 + b"\0" + b"b" * 12, b"\0" * 21):
            with self.case("at login", token=token):
                self.serve([reply(200, page_with(token))])
                self.assertRun(self.login_and_upload("nofile"), 1,
                               stderr=[Err(b"FAIL: login request: ")])
                self.assertTargets(LOGIN_TARGETS[:1])
            with self.case("before an upload", token=token):
                self.cert("d.pem")
                self.cert("e.pem")
                self.serve([login_page(), login_ok(), reply(200, page_with(token)),
                            login_page(), reply(200)])
                self.assertRun(self.login_and_upload("d", "e"), 1, stdout=[
                    LOGGED_IN, Err(b"WARN: d upload failed: "), b"OK: e cert uploaded"])
                self.assertTargets(LOGIN_TARGETS + [
                    (b"GET", b"/login.html"), (b"GET", b"/login.html"),
                    (b"POST", b"/api/cert/upload?ktype=pub&domain=e")])


class LoginFormTest(ToolTestCase):
    def test_form_bytes_and_headers(self):
        every_byte = bytes(range(1, 256))  # all an operand can hold
        every_byte_encoded = urllib.parse.quote_plus(every_byte, safe="").encode()
        cases = [
            (b"admin", b"p a&b=c+d%", b"password=p+a%26b%3Dc%2Bd%25&username=admin"),
            (b"AZaz09-_.~", "\u00e9\u20ac".encode(),
             b"password=%C3%A9%E2%82%AC&username=AZaz09-_.~"),
            (b"", b"", b"password=&username="),
            (b"*'()!", b"/?#[]@$,;:",
             b"password=%2F%3F%23%5B%5D%40%24%2C%3B%3A&username=%2A%27%28%29%21"),
            (b"\xff\xfe", every_byte, b"password=" + every_byte_encoded + b"&username=%FF%FE"),
        ]
        for user, password, form in cases:
            with self.case(user=user, password=password):
                token = new_token()
                service = self.serve([login_page(token), login_ok()])
                self.assertRun(self.run_tool(user, password, "nofile"), 0,
                               stdout=[b"OK: Logged in as " + user, SKIPPED])
                login = service.requests[1]
                self.assertEqual((login.method, login.target), LOGIN_TARGETS[1])
                self.assertEqual(login.body, form)
                self.assertFalse(login.chunked)
                self.assertEqual(login.header(b"Content-Length"), str(len(form)).encode())
                self.assertEqual(login.header(b"Content-Type"),
                                 b"application/x-www-form-urlencoded")
                self.assertEqual(login.header(b"X-CSRF-Token"), token)
                self.assertEqual(login.header(b"Host"), b"127.0.0.1:8000")
                self.assertIsNone(login.header(b"Expect"))
                self.assertIsNone(login.header(b"Transfer-Encoding"))
                page = service.requests[0]
                self.assertEqual(page.body, b"")
                self.assertIsNone(page.header(b"X-CSRF-Token"))


class LoginVerdictTest(ToolTestCase):
    def test_verdicts(self):
        ok = b'{"status":"ok"}'
        accepted = [
            ("ok in JSON", [reply(200, ok)]),
            ("quoted ok anywhere", [reply(200, b'xx"ok"yy')]),
            ("after redirects", [reply(302, headers=[("Location", "/welcome")]),
                                 reply(303, headers=[("Location", "/home")]), reply(200, ok)]),
        ]
        rejected = [
            ("uppercase", [reply(200, b'{"status":"OK"}')], 200, b'{"status":"OK"}'),
            ("unquoted", [reply(200, b'{"status":ok}')], 200, b'{"status":ok}'),
            ("half quoted", [reply(200, b'{"status":"ok}')], 200, b'{"status":"ok}'),
            ("single quotes", [reply(200, b"{'status':'ok'}")], 200, b"{'status':'ok'}"),
            ("empty body", [reply(200)], 200, b""),
            ("not 200", [reply(201, ok)], 201, ok),
            ("an error with ok", [reply(500, b' "ok" ')], 500, b'"ok"'),
            ("a redirect ending in a refusal", [reply(302, headers=[("Location", "/login.html")]),
                                                reply(401, b"go away")], 401, b"go away"),
            ("a redirect answer itself", [reply(302, ok)], 302, ok),
        ]
        for name, script in accepted:
            with self.case(name):
                self.serve([login_page(), *script])
                self.assertRun(self.login_and_upload("nofile"), 0, stdout=[LOGGED_IN, SKIPPED])
        for name, script, status, body in rejected:
            with self.case(name):
                self.serve([login_page(), *script])
                self.assertRun(self.login_and_upload("nofile"), 1, stderr=[
                    b"FAIL: login failed (status=%d): %s" % (status, body)])

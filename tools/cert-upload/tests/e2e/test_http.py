"""The service client on the wire: cookies, redirects, connections, answer
framing and transport failures."""

from fake_service import answer_bytes, login_ok, login_page, raw, reply
from support import LOGIN_TARGETS, Err, ToolTestCase, upload_targets

LOGGED_IN = b"OK: Logged in as admin"
UPLOADED = b"OK: d cert uploaded"
OK = b'{"status":"ok"}'


def cookies(*values):
    return [("Set-Cookie", value) for value in values]


def moved(status, location, extra=()):
    return reply(status, b"moved", [("Location", location), *extra])


class CookieTest(ToolTestCase):
    """A run with domain "d": each step is the answer to one request and the
    Cookie header that request must carry (None: no Cookie header)."""

    def test_cookie_store(self):
        past = "Thu, 01 Jan 1970 00:00:00 GMT"
        cases = [
            ("page cookie returned on the login call", [
                (login_page(headers=cookies("sid=abc")), None),
                (login_ok(cookies("auth=1; Path=/")), b"sid=abc"),
                (login_page(), b"sid=abc; auth=1"),
                (reply(200), b"sid=abc; auth=1")]),
            ("Domain must be the address itself", [
                (login_page(headers=cookies(
                    "a=1; Domain=127.0.0.1", "b=2; Domain=example.com", "c=3; Domain=localhost",
                    "d=4; Domain=0.0.1", "e=5; Domain=127.0.0.1:8000", "f=6; Domain=127.0.0.2")),
                 None),
                (login_ok(), b"a=1"), (login_page(), b"a=1"), (reply(200), b"a=1")]),
            ("Path attribute and order by path length", [
                (login_page(headers=cookies(
                    "root=1", "api=2; Path=/api", "cert=3; Path=/api/cert", "prefix=4; Path=/ap",
                    "page=5; Path=/login.html", "slash=6; Path=/api/",
                    "exact=7; Path=/api/cert/upload", "query=8; Path=/api/cert/upload?ktype=pub")),
                 None),
                (login_ok(), b"slash=6; api=2; root=1"),
                (login_page(), b"page=5; root=1"),
                (reply(200), b"exact=7; cert=3; slash=6; api=2; root=1")]),
            ("default path and cookies of redirect answers", [
                (login_page(headers=cookies("p=1")), None),
                (moved(303, "/api/auth/welcome", cookies("def=1", "rel=2; Path=relative")),
                 b"p=1"),
                (login_ok(), b"def=1; rel=2; p=1"),
                (login_page(), b"p=1"),
                (reply(200), b"p=1")]),
            ("default path of a target whose query holds a slash", [
                (login_page(), None),
                (moved(303, "/api/auth/welcome?next=/x/y"), None),
                (moved(302, "/api/auth/home", cookies("def=1")), None),
                (login_ok(), b"def=1"),
                (login_page(), None),
                (reply(200), None)]),
            ("names that differ only in case are two cookies", [
                (login_page(headers=cookies("sid=1", "SID=2")), None),
                (login_ok(cookies("Sid=3; Path=/", "sid=4; Path=/")), b"sid=1; SID=2"),
                (login_page(headers=cookies("SID=; Max-Age=0; Path=/")), b"sid=4; SID=2; Sid=3"),
                (reply(200), b"sid=4; Sid=3")]),
            ("each request of a chain carries the cookies of its own path", [
                (moved(302, "/api/auth/in", cookies("in=1; Path=/api/auth",
                                                    "out=2; Path=/login.html")), None),
                (moved(302, "/login.html?back"), b"in=1"),
                (login_page(), b"out=2"),
                (moved(307, "/login.html"), b"in=1"),
                (moved(303, "/api/auth/again"), b"out=2"),
                (login_ok(), b"in=1"),
                (login_page(), b"out=2"),
                (reply(200), None)]),
            ("expiry deletes, the rest stays", [
                (login_page(headers=cookies(
                    "a=1", "b=2", "c=3", "d=4", f"e=5; Expires={past}; Max-Age=3600",
                    "f=6; Expires=Wed, 01 Jan 2170 00:00:00 GMT")), None),
                (login_ok(cookies("a=; Max-Age=0; Path=/", f"b=2; Expires={past}; Path=/",
                                  "c=3; Max-Age=-1; Path=/", "d=9; Max-Age=0; Path=/other")),
                 b"a=1; b=2; c=3; d=4; e=5; f=6"),
                (login_page(), b"d=4; e=5; f=6"),
                (reply(200), b"d=4; e=5; f=6")]),
            ("cookie dates in every form, bad attributes ignored", [
                (login_page(headers=cookies("a=1", "b=2", "c=3", "d=4", "e=5", "f=6")), None),
                (login_ok(cookies(
                    "a=1; Path=/; Expires=Thursday, 01-Jan-70 00:00:00 GMT",
                    "b=2; Path=/; Expires=Thu Jan  1 00:00:00 1970",
                    "c=3; Path=/; expires=Sun, 06 Nov 1994 08:49:37 GMT",
                    "d=7; Path=/; Expires=garbage", "e=8; Path=/; Max-Age=soon",
                    "f=9; path=/; MAX-AGE=3600; DOMAIN=127.0.0.1", "noequals", "=nameless")),
                 b"a=1; b=2; c=3; d=4; e=5; f=6"),
                (login_page(), b"d=7; e=8; f=9"),
                (reply(200), b"d=7; e=8; f=9")]),
            ("replacement by name and path keeps the old place", [
                (login_page(headers=cookies("a=1", "b=2")), None),
                (login_ok(cookies("a=3; Path=/", "b=9; Path=/api", "c=1; Path=/")), b"a=1; b=2"),
                (login_page(), b"a=3; b=2; c=1"),
                (reply(200), b"b=9; a=3; b=2; c=1")]),
            ("Secure and HttpOnly cookies are kept and sent", [
                (login_page(headers=cookies("s=1; Secure", "h=2; HttpOnly; SameSite=Strict")),
                 None),
                (login_ok(), b"s=1; h=2"), (login_page(), b"s=1; h=2"), (reply(200), b"s=1; h=2")]),
        ]
        for name, steps in cases:
            with self.case(name):
                self.cert("d.pem")
                service = self.serve([handler for handler, _ in steps])
                self.assertRun(self.login_and_upload("d"), 0, stdout=[LOGGED_IN, UPLOADED])
                self.assertEqual(len(service.requests), len(steps))
                for number, (request, (_, expected)) in enumerate(zip(service.requests, steps)):
                    self.assertEqual(request.header(b"Cookie"), expected,
                                     f"request {number + 1}: {request!r}")


class RedirectTest(ToolTestCase):
    def test_post_redirects(self):
        for status in (301, 302, 303, 307, 308):
            with self.case(status=status):
                self.cert("d.pem")
                service = self.serve([login_page(), moved(status, "/api/auth/next"), login_ok(),
                                      login_page(), moved(status, "/api/cert/again"),
                                      reply(200)])
                self.assertRun(self.login_and_upload("d"), 0, stdout=[LOGGED_IN, UPLOADED])
                for sent, again in (service.requests[1:3], service.requests[4:6]):
                    self.assertEqual(again.target, b"/api/" + (
                        b"auth/next" if sent.target == b"/api/auth/login" else b"cert/again"))
                    if status in (307, 308):
                        self.assertEqual(again.method, b"POST")
                        self.assertEqual(again.body, sent.body)
                        for name in (b"X-CSRF-Token", b"Content-Type", b"Content-Length"):
                            self.assertEqual(again.header(name), sent.header(name), name)
                    else:
                        self.assertEqual((again.method, again.body), (b"GET", b""))
                        for name in (b"Content-Type", b"Content-Length", b"Transfer-Encoding"):
                            self.assertIsNone(again.header(name), name)

    def test_redirect_chains(self):
        # Each hop of the login call's chain: its answer's status and
        # Location, and the request that must follow it. A 303 turns the
        # repeat into a GET, and a later 307 or 308 keeps it one; each
        # relative Location is resolved against the target of its own hop.
        cases = {
            "303, 307, 308": [
                (303, "/p/q/welcome", b"GET", b"/p/q/welcome"),
                (307, "../r/s", b"GET", b"/p/r/s"),
                (308, "t?u", b"GET", b"/p/r/t?u")],
            "307, 303, 307": [
                (307, "next", b"POST", b"/api/auth/next"),
                (303, "../x/y", b"GET", b"/api/x/y"),
                (307, "z", b"GET", b"/api/x/z")],
            "308, 308, 302, 308": [
                (308, "/a/b/c", b"POST", b"/a/b/c"),
                (308, "d/e", b"POST", b"/a/b/d/e"),
                (302, "?f", b"GET", b"/a/b/d/e?f"),
                (308, "../g", b"GET", b"/a/b/g")],
        }
        for name, hops in cases.items():
            with self.case(name):
                service = self.serve([login_page(), *[moved(status, location)
                                                      for status, location, _, _ in hops],
                                      login_ok()])
                self.assertRun(self.login_and_upload("nofile"), 0,
                               stdout=[LOGGED_IN, b"SKIP: nofile (no cert file)"])
                login = service.requests[1]
                self.assertEqual([(r.method, r.target) for r in service.requests[2:]],
                                 [(method, target) for _, _, method, target in hops])
                for again in service.requests[2:]:
                    if again.method == b"POST":
                        self.assertEqual(again.body, login.body)
                        for name in (b"X-CSRF-Token", b"Content-Type", b"Content-Length"):
                            self.assertEqual(again.header(name), login.header(name), name)
                    else:
                        self.assertEqual(again.body, b"")
                        for name in (b"Content-Type", b"Content-Length", b"Transfer-Encoding"):
                            self.assertIsNone(again.header(name), name)

    def test_relative_locations(self):
        # Resolved against http://127.0.0.1:8000/api/auth/login.
        cases = {
            "../x": b"/api/x",
            "?q": b"/api/auth/login?q",
            "//127.0.0.1:8000/p": b"/p",
            "next": b"/api/auth/next",
            "./a/./b/../c?k=v": b"/api/auth/a/c?k=v",
            "../../../../x": b"/x",
            "/abs/./p/..": b"/abs/",
            "http://127.0.0.1:8000/full": b"/full",
            "http://127.0.0.1:8000": b"/",
            "/p#fragment": b"/p",
        }
        for location, target in cases.items():
            with self.case(location=location):
                service = self.serve([login_page(), moved(307, location), login_ok()])
                self.assertRun(self.login_and_upload("nofile"), 0,
                               stdout=[LOGGED_IN, b"SKIP: nofile (no cert file)"])
                self.assertEqual(service.requests[2].target, target)

    def test_redirect_chain_limit(self):
        for redirects, ok in ((9, True), (10, False)):
            with self.case(redirects=redirects):
                hops = [moved(302, b"/login.html?hop=%d" % n) for n in range(redirects)]
                service = self.serve([*hops, login_page(), login_ok()][:10 if not ok else None])
                result = self.login_and_upload("nofile")
                if ok:
                    self.assertRun(result, 0, stdout=[LOGGED_IN, b"SKIP: nofile (no cert file)"])
                    self.assertEqual(len(service.requests), 11)
                else:
                    self.assertRun(result, 1, stderr=[Err(b"FAIL: fetching login page: ")])
                    self.assertEqual(len(service.requests), 10)

    def test_redirect_limit_counts_each_chain(self):
        # Every chain of the run redirects 9 times: 40 requests in all, each
        # chain within its limit of 10.
        def chain(status, path, last):
            return [*[moved(status, b"%s?hop=%d" % (path, n)) for n in range(9)], last]

        self.cert("d.pem")
        service = self.serve([*chain(302, b"/login.html", login_page()),
                              *chain(307, b"/api/auth/login", login_ok()),
                              *chain(303, b"/login.html", login_page()),
                              *chain(308, b"/api/cert/upload", reply(200))])
        self.assertRun(self.login_and_upload("d"), 0, stdout=[LOGGED_IN, UPLOADED])
        self.assertEqual(len(service.requests), 40)

    def test_redirect_away_from_the_service(self):
        elsewhere = {
            "http://127.0.0.2:8000/x": ("127.0.0.2", 8000),
            "http://127.0.0.1:8001/x": ("127.0.0.1", 8001),
            "http://127.0.0.1/x": ("127.0.0.1", 80),
            "https://127.0.0.1:8000/x": None,
            "https://127.0.0.1/x": ("127.0.0.1", 443),
            "http://localhost:8000/x": None,
            "ftp://127.0.0.1:8000/x": None,
        }
        for location, address in elsewhere.items():
            with self.case(location=location):
                other = self.serve([], *address) if address else None
                service = self.serve([moved(302, location)])
                self.assertRun(self.login_and_upload("nofile"), 1,
                               stderr=[Err(b"FAIL: fetching login page: ")])
                self.assertEqual(len(service.requests), 1)
                if other:
                    self.assertEqual(other.connections, [])


class ConnectionTest(ToolTestCase):
    def run_two_domains(self, service_options=None, script=None):
        self.cert("a.pem")
        self.cert("b.pem")
        if script is None:
            _, service = self.serve_admin(**(service_options or {}))
        else:
            service = self.serve(script)
        self.assertRun(self.login_and_upload("a", "b"), 0, stdout=[
            LOGGED_IN, b"OK: a cert uploaded", b"OK: b cert uploaded"])
        self.assertTargets(LOGIN_TARGETS + upload_targets("a", "b"))
        return service

    def connection_of_each_request(self, service):
        self.assertFalse([r for r in service.requests if r.after_close])
        return [request.connection for request in service.requests]

    def test_one_connection_while_the_service_keeps_it(self):
        service = self.run_two_domains()
        self.assertEqual(self.connection_of_each_request(service), [0] * 6)

    def test_connection_close_is_obeyed(self):
        service = self.run_two_domains({"then": "close"})
        self.assertEqual(self.connection_of_each_request(service), [0, 1, 2, 3, 4, 5])

    def test_http_1_0_answer_ends_its_connection(self):
        # An HTTP/1.0 answer without keep-alive means the service will close;
        # here it leaves the connection open, so only a client that reuses it
        # would send its next request there.
        page = b'content="%s"' % (b"t" * 30)
        script = [raw(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(page), page),
                      then="keep"),
                  login_ok(), login_page(), reply(200), login_page(), reply(200)]
        service = self.run_two_domains(script=script)
        self.assertEqual(self.connection_of_each_request(service), [0, 1, 1, 1, 1, 1])

    def test_idle_connection_closed_by_the_service(self):
        # The service closes its side right after an answer that announced
        # nothing; the next request must go on a new connection, once.
        answers = [login_page(), login_ok(), login_page(), reply(200), login_page(), reply(200)]
        for after in range(5):
            with self.case(after=after + 1):
                script = list(answers)
                script[after] = [login_page(then="drop"), reply(200, OK, then="drop")][after % 2]
                service = self.run_two_domains(script=script)
                expected = [0] * (after + 1) + [1] * (5 - after)
                self.assertEqual(self.connection_of_each_request(service), expected)


class AnswerFramingTest(ToolTestCase):
    def test_answer_forms(self):
        cases = [
            ("chunked", [login_page(framing="chunked"), reply(200, OK, framing="chunked"),
                         login_page(framing="chunked"), reply(200, b"fine", framing="chunked")]),
            ("close-delimited", [login_page(framing="close"), reply(200, OK, framing="close"),
                                 login_page(framing="close"), reply(200, framing="close")]),
            ("interim answers first", [
                login_page(interim=[(100, []), (103, [("Link", "</a.css>; rel=preload")])]),
                reply(200, OK, interim=[(100, [])]),
                login_page(interim=[(102, [])]),
                reply(200, interim=[(100, []), (100, [])])]),
            ("header names in any case", [
                raw(b'HTTP/1.1 200 OK\r\ncontent-LENGTH: 40\r\n\r\ncontent="%s"' % (b"t" * 30),
                    then="keep"),
                login_ok(), login_page(), reply(200)]),
        ]
        for name, script in cases:
            with self.case(name):
                self.cert("d.pem")
                service = self.serve(script)
                self.assertRun(self.login_and_upload("d"), 0, stdout=[LOGGED_IN, UPLOADED])
                self.assertEqual(len(service.requests), 4)

    def test_body_cut_short_counts_as_read(self):
        # After the status line and headers, a broken body is the part that came.
        for then in ("truncate", "reset"):
            with self.case(then):
                self.cert("d.pem")
                self.cert("e.pem")
                self.serve([login_page(then="truncate"), cut(b'{"status":"ok"', then),
                            login_page(), cut(b"partial", then),
                            login_page(), cut(b" refused halfway", then, status=500)])
                self.assertRun(self.login_and_upload("d", "e"), 1, stdout=[
                    LOGGED_IN, UPLOADED, b"FAIL: e (status=500): refused halfway"])

    def test_malformed_answers_are_transport_failures(self):
        cases = [
            b"",
            b"garbage\r\n\r\n",
            b"HTTP/1.1 200 OK\r\n",
            b"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: nope\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
            b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        ]
        for answer in cases:
            with self.case(answer=answer):
                self.serve([raw(answer)])
                self.assertRun(self.login_and_upload("nofile"), 1,
                               stderr=[Err(b"FAIL: fetching login page: ")])
            with self.case("upload", answer=answer):
                self.cert("d.pem")
                self.serve([login_page(), login_ok(), login_page(), raw(answer)])
                self.assertRun(self.login_and_upload("d"), 1,
                               stdout=[LOGGED_IN, Err(b"WARN: d upload failed: ")])


def cut(body, then, status=200):
    """An answer declaring a longer body than it sends before the connection
    ends, by an orderly close or a reset."""
    if then == "truncate":
        return reply(status, body, then="truncate")
    head = answer_bytes(status, headers=[("Content-Length", len(body) + 1000)], framing="none")
    return raw(head + body, then="reset")

"""The bytes of every request of a run, as they go on the wire: request line,
every field in order and the body, compared with the fixture recorded from
the tool (fixtures/wire_bytes.txt). A run with CERT_UPLOAD_RECORD_WIRE=1 in
its environment writes the fixture anew instead, for a change that means to
alter what the tool sends."""

import os

from fake_service import login_ok, login_page, reply
from support import ToolTestCase

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "wire_bytes.txt")
OK = b'{"status":"ok"}'


def token(number):
    return b"wire-token-%02d-0123456789abcdef" % number


def moved(status, location, *set_cookies):
    return reply(status, b"moved", [("Location", location)] +
                 [("Set-Cookie", value) for value in set_cookies])


def shown(data):
    """The bytes readably and exactly: printable ASCII as itself, the rest
    (and the backslash) escaped, and a line break after each line feed."""
    out = []
    for byte in data:
        if byte == 0x0A:
            out.append("\\n\n")
        elif byte == 0x0D:
            out.append("\\r")
        elif byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "".join(out)


def transcript(requests):
    return "".join(f"--- request {number}, connection {request.connection}\n"
                   f"{shown(request.wire)}\n--- end\n"
                   for number, request in enumerate(requests, 1))


class WireBytesTest(ToolTestCase):
    def test_every_request_byte_for_byte(self):
        # Domains whose names the upload target percent-encodes or carries as
        # they are, an empty certificate, and redirects of GETs and of POSTs
        # both ways (303: repeated as a GET; 307: the POST again).
        domains = [b"a b&c=d", b"sub/dir", b"caf\xe9", b"empty", b"q?%#+;x"]
        self.cert("a b&c=d.pem")
        self.cert("sub/dir.pem", b"-----BEGIN CERTIFICATE-----\r\nAAAA\r\n")
        self.cert(b"caf\xe9.pem", bytes(range(256)))
        self.cert("empty.pem", b"")
        self.cert("q?%#+;x.crt")
        service = self.serve([
            moved(302, "/login.html?from=/start", "pre=1"),
            login_page(token(1), [("Set-Cookie", "session=s1; Path=/; HttpOnly")]),
            moved(307, "/api/auth/login?again"),
            moved(303, "welcome", "auth=a1; Path=/api", "Auth=A2; Path=/api/auth"),
            login_ok(),
            # a b&c=d: the upload answered with a 303 to an odd Location.
            login_page(token(2)), moved(303, "/api/cert/st atus?d=\xe9&e=/f"), reply(200, OK),
            # sub/dir: the upload repeated by a 307.
            login_page(token(3)), moved(307, "retry?n=1", "retry=1"), reply(200, OK),
            login_page(token(4)), reply(200, OK),
            login_page(token(5)), reply(200, OK),
            login_page(token(6)), reply(200, OK),
        ])
        self.assertRun(self.login_and_upload(*domains), 0, stdout=[
            b"OK: Logged in as admin", *[b"OK: %s cert uploaded" % d for d in domains]])
        recorded = transcript(service.requests)
        if os.environ.get("CERT_UPLOAD_RECORD_WIRE") == "1":
            os.makedirs(os.path.dirname(FIXTURE), exist_ok=True)
            with open(FIXTURE, "w", encoding="ascii", newline="\n") as file:
                file.write(recorded)
        with open(FIXTURE, encoding="ascii", newline="\n") as file:
            self.assertEqual(recorded, file.read())

"""Hostile operands: empty ones, the largest that execve passes, and every
byte value from 0x01 to 0xFF in the user name, the password and the domain.

The tool must not crash, must write the lines of its report with the operand
bytes as they are, and must send nothing that a request line or a header
cannot carry: the service checks the raw bytes it got."""

import errno
import os
import subprocess
import urllib.parse

from fake_service import UPLOAD_PREFIX, login_ok, login_page, reply
from support import PEM, ToolTestCase

LOGIN_CALL = b"/api/auth/login"
EVERY_BYTE = bytes(range(1, 256))
# Bytes a request target carries as they are; "#" would end it.
TARGET_BYTES = set(range(0x21, 0x7F)) - {ord("#")}


def form_encoded(value):
    """Unreserved bytes as they are, space as "+", the rest as %XX."""
    return urllib.parse.quote_plus(value, safe="").encode()


def form_fields(body):
    """The fields of a form body, decoded to bytes, in the order sent."""
    fields = []
    for pair in body.split(b"&"):
        name, _, value = pair.partition(b"=")
        fields.append((name, urllib.parse.unquote_to_bytes(value.replace(b"+", b" "))))
    return fields


def uploads(*domains):
    """The script of a login and one accepted upload per domain."""
    script = [login_page(), login_ok()]
    for _ in domains:
        script += [login_page(), reply(200, b'{"status":"ok"}')]
    return script


def largest_operand():
    """The longest single operand execve takes: 1 MiB where the system allows
    it; on Linux one string is at most MAX_ARG_STRLEN (32 pages, 128 KiB)
    with its terminating NUL, whatever ARG_MAX allows for all of them."""
    for size in (1 << 20, 32 * os.sysconf("SC_PAGE_SIZE") - 1):
        try:
            subprocess.run(["/bin/true", "x" * size], check=True)
            return size
        except OSError as error:
            if error.errno != errno.E2BIG:
                raise
    raise AssertionError("execve takes no operand of 128 KiB")


class OperandTestCase(ToolTestCase):
    def assertWellFormed(self, requests):
        """Each request line and header as the service got it is one that
        HTTP can carry."""
        for request in requests:
            bad = bytes(byte for byte in request.target if byte not in TARGET_BYTES)
            self.assertFalse(bad, f"target {request.target!r} holds {bad!r}")
            for name, value in request.headers:
                for byte in (b"\r", b"\n", b"\0"):
                    self.assertNotIn(byte, name + value, f"{request!r}: header {name!r}")


class EmptyOperandsTest(OperandTestCase):
    def test_empty_operands(self):
        # The empty domain's files are ".pem" and ".crt" in the directory.
        cases = [
            ("empty domain with a .pem", {".pem": b"pem", ".crt": b"crt"}, b"pem"),
            ("empty domain with a .crt only", {".crt": b"crt"}, b"crt"),
            ("empty domain without a file", {}, None),
        ]
        for name, files, sent in cases:
            with self.case(name):
                for file, content in files.items():
                    self.cert(file, content)
                service = self.serve(uploads("") if sent is not None else uploads())
                result = self.run_tool("", "", "")
                line = b"OK:  cert uploaded" if sent is not None else b"SKIP:  (no cert file)"
                self.assertRun(result, 0, stdout=[b"OK: Logged in as ", line])
                self.assertEqual(service.requests[1].body, b"password=&username=")
                if sent is not None:
                    self.assertEqual(service.requests[3].target, UPLOAD_PREFIX)
                    self.assertEqual(service.requests[3].body, sent)
                self.assertEqual(len(service.requests), 4 if sent is not None else 2)


class LargestOperandsTest(OperandTestCase):
    def test_largest_operand_in_each_position(self):
        size = largest_operand()
        big = (EVERY_BYTE * (size // 255 + 1))[:size]
        # The longest domain whose file can exist: its path stays within
        # PATH_MAX (4096 with the NUL), in directories of 250-byte names.
        deep = b"/".join([b"d" * 250] * 16)
        cases = [
            ("user name", (big, b"secret"), []),
            ("password", (b"admin", big), []),
            # A path this long cannot even be looked up: no cert file.
            ("domain", (b"admin", b"secret"), [big]),
        ]
        for name, (user, password), long_domains in cases:
            with self.case(name, size=size):
                self.cert(deep + b".pem", PEM)
                service = self.serve(uploads(deep))
                result = self.run_tool(user, password, *long_domains, deep)
                self.assertRun(result, 0, stdout=[
                    b"OK: Logged in as " + user,
                    *[b"SKIP: %s (no cert file)" % domain for domain in long_domains],
                    b"OK: %s cert uploaded" % deep])
                login = service.requests[1]
                self.assertEqual(login.body, b"password=%s&username=%s" % (
                    form_encoded(password), form_encoded(user)))
                self.assertEqual(form_fields(login.body),
                                 [(b"password", password), (b"username", user)])
                self.assertEqual(service.requests[3].target, UPLOAD_PREFIX + deep)
                self.assertWellFormed(service.requests)


class EveryByteTest(OperandTestCase):
    def test_every_byte_in_user_name_and_password(self):
        user, password = EVERY_BYTE, EVERY_BYTE[::-1]
        service = self.serve(uploads())
        result = self.run_tool(user, password, "nofile")
        self.assertRun(result, 0, stdout=[b"OK: Logged in as " + user,
                                          b"SKIP: nofile (no cert file)"])
        body = service.requests[1].body
        self.assertEqual(body, b"password=%s&username=%s" % (
            form_encoded(password), form_encoded(user)))
        self.assertEqual(form_fields(body), [(b"password", password), (b"username", user)])
        self.assertWellFormed(service.requests)

    def test_every_byte_in_a_domain(self):
        # One domain per byte value, between two letters, and one that tries
        # to end the request line and add a header of its own.
        domains = [b"x%cy" % byte for byte in EVERY_BYTE]
        domains.append(b"x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /y")
        for domain in domains:
            self.cert(domain + b".pem", PEM + domain)
        service = self.serve(uploads(*domains))
        result = self.run_tool(b"admin", b"secret", *domains)
        self.assertRun(result, 0, stdout=[b"OK: Logged in as admin", *(
            b"OK: %s cert uploaded" % domain for domain in domains)])

        self.assertEqual(len(service.requests), 2 + 2 * len(domains))
        self.assertWellFormed(service.requests)
        for request in service.requests:
            self.assertIsNone(request.header(b"X-Injected"))
        for domain, request in zip(domains, service.requests[3::2]):
            with self.subTest(domain=domain):
                self.assertEqual(request.body, PEM + domain)
                self.assertTrue(request.target.startswith(UPLOAD_PREFIX), request)
                sent = request.target[len(UPLOAD_PREFIX):]
                if all(byte in TARGET_BYTES for byte in domain):
                    self.assertEqual(sent, domain)  # appended as it is
                else:
                    # Percent-encoded, so the service still gets the domain.
                    self.assertEqual(urllib.parse.unquote_to_bytes(sent), domain)

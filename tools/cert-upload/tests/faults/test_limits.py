"""The tool at its limits: a certificate file larger than one read can
return, memory that runs out once a large answer has been read, and a service
whose cookies would grow the Cookie field without end.

Every case stays quick: the large file is sparse and its bytes are counted,
not kept, as they arrive; the memory limits are a few MiB, with bodies just
short of 2 MiB."""

import itertools
import os
import re
import subprocess
import threading
import unittest

from fake_service import (LOGIN_CALL, LOGIN_PAGE, UPLOAD_PREFIX, AdminService, FakeService, _Reader,
                          answer_bytes, login_ok, login_page, page_with, raw, reply)
from support import BINARY, CERT_DIR, PASSWORD, PEM, USER, Result, ToolTestCase

LOGGED_IN = b"OK: Logged in as " + USER
TWO_GIB = 2 << 30
# Ends the sparse file, so the service can tell its last bytes arrived.
FILE_END = b"\n-----END OF THE LARGE FILE-----\n"
# A body just short of 2 MiB: the buffer it is read into has little room to
# spare, so a copy of it needs more memory than reading it did.
LARGE_BODY = b"\n refused: " + b"r" * (1900 << 10) + b" (end)\r\n"
# Lines that end a step for want of an answer.
TRANSPORT_FAILURE = re.compile(
    rb"^(FAIL: fetching login page: |FAIL: login request: |WARN: .* (csrf fetch|upload) failed: )",
    re.M)
STORED = b'{"status":"ok"}'
# A token of 3.5 MiB, nearly all of its page: once the page is read, a copy
# of the token needs room that reading the page did not, so some limit lets
# the one through and not the other.
LARGE_TOKEN = b"T" * (3584 << 10)
# The line of each domain outcome, as far as it is fixed.
DOMAIN_LINES = (b"OK: %s cert uploaded", b"SKIP: %s (no cert file)",
                b"WARN: %s csrf fetch failed: ", b"WARN: %s no CSRF token",
                b"WARN: %s upload failed: ", b"FAIL: %s (status=")


class CountedBody:
    """A request body that was counted and discarded as it arrived: its
    length and its last bytes."""

    def __init__(self, length, tail):
        self.length, self.tail = length, tail

    def __len__(self):
        return self.length


class CountingReader(_Reader):
    """Reads a body of more than 1 MiB without keeping it."""

    def exactly(self, count):
        if count <= 1 << 20:
            return super().exactly(count)
        taken = self.buffer[:count]
        self.buffer = self.buffer[len(taken):]
        remaining, tail = count - len(taken), taken[-len(FILE_END):]
        chunk = memoryview(bytearray(4 << 20))
        while remaining:
            n = self.sock.recv_into(chunk, min(remaining, len(chunk)))
            if not n:
                raise EOFError
            remaining -= n
            tail = (tail + bytes(chunk[max(0, n - len(FILE_END)):n]))[-len(FILE_END):]
        return CountedBody(count, tail)


class CountingService(FakeService):
    def _read_request(self, reader, connection):
        reader.__class__ = CountingReader
        return super()._read_request(reader, connection)


class LargeHeaderReader(_Reader):
    def until(self, marker, limit=8 << 20):
        return super().until(marker, limit)


class LargeHeaderService(FakeService):
    """Takes a request header of up to 8 MiB, such as one carrying a large
    token."""

    def _read_request(self, reader, connection):
        reader.__class__ = LargeHeaderReader
        return super()._read_request(reader, connection)


class LargeFileTest(ToolTestCase):
    def test_a_file_larger_than_one_read_is_sent_whole(self):
        # One read returns at most 2,147,479,552 bytes on Linux: the rest of
        # the file comes with the reads after it.
        path = self.cert("a.pem", b"")
        with open(path, "r+b") as file:
            file.truncate(TWO_GIB - len(FILE_END))
            file.seek(0, os.SEEK_END)
            file.write(FILE_END)
        admin = AdminService(USER, PASSWORD)
        service = CountingService(admin).start()
        service.allow_errors = False
        self.services.append(service)

        self.assertRun(self.login_and_upload("a"), 0,
                       stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        [(domain, body)] = admin.uploads
        self.assertEqual((domain, len(body), body.tail), (b"a", TWO_GIB, FILE_END))

    def test_a_file_without_a_size_larger_than_the_first_buffer_is_sent_whole(self):
        # A FIFO gives no size: the buffer starts at 64 KiB and must grow,
        # keeping what it holds. Every 4 bytes are their own offset, so a
        # lost or repeated piece shows.
        content = b"".join(i.to_bytes(4, "big") for i in range(0, 100 << 10, 4))
        admin, _ = self.serve_admin()
        result, _ = run_with_fifo(self, os.path.join(CERT_DIR, "a.pem"), content,
                                  USER, PASSWORD, "a")
        self.assertRun(result, 0, stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        [(domain, body)] = admin.uploads
        self.assertEqual((len(body), body == content), (len(content), True))

    def test_a_file_descriptor_limit_of_10_uploads_12_domains(self):
        # Each certificate file is closed once read: none is held across the
        # domains that follow.
        domains = [f"d{i:02}" for i in range(12)]
        for domain in domains:
            self.cert(domain + ".pem", PEM + domain.encode())
        admin, _ = self.serve_admin()
        result = self.login_and_upload(*domains, prefix=("prlimit", "--nofile=10", "--"))
        self.assertRun(result, 0, stdout=[LOGGED_IN, *(
            b"OK: %s cert uploaded" % domain.encode() for domain in domains)])
        self.assertEqual(admin.uploads, [(d.encode(), PEM + d.encode()) for d in domains])

    def test_a_file_that_reads_in_pieces_is_sent_whole(self):
        # /proc gives a page or so a read, whatever the room, and no size.
        os.symlink("/proc/self/smaps", os.path.join(CERT_DIR, "a.pem"))
        admin, _ = self.serve_admin()
        self.assertRun(self.login_and_upload("a"), 0,
                       stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        [(domain, body)] = admin.uploads
        # The tool's own mappings, each one's record ending in its VmFlags line.
        records = body.count(b"\nVmFlags:")
        self.assertGreater(len(body), 3 * 4096)
        self.assertEqual(records, len(re.findall(rb"(?m)^[0-9a-f]+-[0-9a-f]+ ", body)))
        self.assertRegex(body, rb"\nVmFlags:[ a-z]*\n\Z")


class AddressSpaceTestCase(ToolTestCase):
    """Cases that run the shipped binary under an address-space limit."""

    def setUp(self):
        super().setUp()
        # A sanitizer build reserves far more address space than any limit here.
        usage = subprocess.run(["prlimit", "--as=67108864", BINARY], capture_output=True)
        if not usage.stderr.startswith(b"Usage: "):
            self.skipTest("the binary does not start in 64 MiB of address space")


class MemoryLimitTest(AddressSpaceTestCase):
    """The shipped binary under the lowest address-space limit, in steps of
    256 KiB, at which it reads a large answer: no room is left for a copy of
    the body, so its line must be written from the body where it lies."""

    def run_at_lowest_limit(self, answers, large, *domains):
        """Serves `answers` (target -> handler) and runs the tool under ever
        higher limits until the request for `large` was made and answered."""
        service = self.serve(lambda request: answers[request.target])
        for limit in range(4 << 20, 64 << 20, 256 << 10):
            first = len(service.requests)
            result = self.login_and_upload(*domains,
                                           prefix=("prlimit", f"--as={limit}", "--"))
            made = large in (request.target for request in service.requests[first:])
            if made and not TRANSPORT_FAILURE.search(result.stdout + result.stderr):
                return result
        self.fail(f"no limit up to 64 MiB let the tool read the answer to {large!r}")

    def test_a_large_login_refusal_still_gets_its_line(self):
        result = self.run_at_lowest_limit(
            {LOGIN_PAGE: login_page(), LOGIN_CALL: reply(401, LARGE_BODY)}, LOGIN_CALL, "a")
        self.assertRun(result, 1,
                       stderr=[b"FAIL: login failed (status=401): " + LARGE_BODY.strip()])

    def test_a_large_upload_refusal_gets_its_line_and_the_next_domain_is_tried(self):
        self.cert("a.pem")
        self.cert("b.pem")
        result = self.run_at_lowest_limit({
            LOGIN_PAGE: login_page(), LOGIN_CALL: login_ok(),
            UPLOAD_PREFIX + b"a": reply(500, LARGE_BODY),
            UPLOAD_PREFIX + b"b": reply(200, STORED),
        }, UPLOAD_PREFIX + b"a", "a", "b")
        self.assertRun(result, 1, stdout=[
            LOGGED_IN, b"FAIL: a (status=500): " + LARGE_BODY.strip(), b"OK: b cert uploaded"])

    def test_at_every_limit_every_domain_gets_its_line(self):
        # From 4 MiB up to a limit at which the run goes through, in steps of
        # 256 KiB: the login phase ends in one line, and after
        # the login every domain gets one line of its own, in order, the
        # status following from them. Domain b's refusal and c's page are
        # large; whatever step runs out of memory, its domain has its line.
        for domain in "abc":
            self.cert(domain + ".pem")
        run = {"pages since login": None}  # c's is the third
        big_page = reply(200, b"x" * (1900 << 10) + page_with(b"t" * 32))

        def route(request):
            if request.target == LOGIN_CALL:
                run["pages since login"] = 0
                return login_ok()
            if request.target == LOGIN_PAGE:
                if run["pages since login"] is None:
                    return login_page()
                run["pages since login"] += 1
                return big_page if run["pages since login"] == 3 else login_page()
            return reply(500, LARGE_BODY) if request.target.endswith(b"=b") else reply(200, STORED)

        service = self.serve(route)
        complete = [LOGGED_IN, b"OK: a cert uploaded",
                    b"FAIL: b (status=500): " + LARGE_BODY.strip(), b"OK: c cert uploaded"]
        for limit in range(4 << 20, 64 << 20, 256 << 10):
            first = len(service.requests)
            run["pages since login"] = None
            result = self.login_and_upload("a", "b", "c",
                                           prefix=("prlimit", f"--as={limit}", "--"))
            context = f"at a limit of {limit} bytes: {result.status} {result.stdout[:300]!r} " \
                      f"{result.stderr[:300]!r}"
            if len(service.requests) == first and not result.stdout:
                continue  # too little memory to start, or to make a first request
            lines = result.stdout.split(b"\n")
            self.assertEqual(lines.pop(), b"", context)  # every line ends with its line feed
            if not lines:
                self.assertEqual((result.status, len(result.stderr.splitlines())), (1, 1), context)
                self.assertTrue(result.stderr.startswith(b"FAIL: "), context)
                continue
            self.assertEqual((lines[0], result.stderr), (LOGGED_IN, b""), context)
            self.assertEqual(len(lines), 4, context)
            failed = False
            for domain, line in zip((b"a", b"b", b"c"), lines[1:]):
                self.assertTrue(any(line.startswith(kind % domain) for kind in DOMAIN_LINES),
                                context)
                failed |= line.startswith((b"FAIL: ", b"WARN: %s upload failed: " % domain))
            self.assertEqual(result.status, int(failed), context)
            if lines == complete:
                return
        self.fail("no limit up to 64 MiB let the run go through")


class OutOfMemoryOutsideTheReaderTest(AddressSpaceTestCase):
    """Memory that runs out after an answer was read, or before any request:
    the step that ran out still gets its line."""

    def test_a_file_larger_than_memory_skips_its_domain_only(self):
        # A sparse 1 GiB file under a 256 MiB address-space limit: its
        # content cannot be held, and the domains after it go on.
        path = self.cert("big.pem", b"")
        os.truncate(path, 1 << 30)
        for domain in ("a", "b"):
            self.cert(domain + ".pem", PEM + domain.encode())
        admin, _ = self.serve_admin()
        result = self.login_and_upload("a", "big", "b",
                                       prefix=("prlimit", f"--as={256 << 20}", "--"))
        self.assertRun(result, 0, stdout=[LOGGED_IN, b"OK: a cert uploaded",
                                          b"SKIP: big (no cert file)", b"OK: b cert uploaded"])
        self.assertEqual([domain for domain, _ in admin.uploads], [b"a", b"b"])

    def sweep(self, route, check, at_each_run=lambda: None):
        """Runs the tool on domains a and b under address-space limits from
        4 MiB up, in steps of 64 KiB (finer than the copy of a large token),
        and hands each result to `check` until the run goes through."""
        for domain in ("a", "b"):
            self.cert(domain + ".pem")
        service = LargeHeaderService(route).start()
        service.allow_errors = False
        self.services.append(service)
        for limit in range(4 << 20, 64 << 20, 64 << 10):
            first = len(service.requests)
            at_each_run()
            result = self.login_and_upload("a", "b", prefix=("prlimit", f"--as={limit}", "--"))
            context = f"at a limit of {limit} bytes: {result.status} {result.stdout[:300]!r} " \
                      f"{result.stderr[:300]!r}"
            if len(service.requests) == first and not result.stdout:
                continue  # too little memory to start, or to make a first request
            if check(result, context):
                return
        self.fail("no limit up to 64 MiB let the run go through")

    def test_a_large_login_token_that_cannot_be_copied_gets_the_login_phase_line(self):
        def route(request):
            if request.target == LOGIN_PAGE:
                return reply(200, page_with(LARGE_TOKEN))
            return login_ok() if request.target == LOGIN_CALL else reply(200, STORED)

        def check(result, context):
            if result.stdout:
                self.assertEqual(result.stdout.split(b"\n")[0], LOGGED_IN, context)
                return result.status == 0
            # Ended in the login phase: one line, with its error text.
            self.assertEqual(result.status, 1, context)
            self.assertRegex(result.stderr, rb"\AFAIL: [^\n]*\S\n\Z", context)
            self.assertNotRegex(result.stderr, rb": \n\Z", context)
            return False

        self.sweep(route, check)

    def test_a_large_domain_token_that_cannot_be_copied_gets_its_error_text(self):
        run = {"pages since login": None}

        def route(request):
            if request.target == LOGIN_CALL:
                run["pages since login"] = 0
                return login_ok()
            if request.target != LOGIN_PAGE:
                return reply(200, STORED)
            if run["pages since login"] is None:
                return login_page()
            run["pages since login"] += 1  # domain a's page is the first
            return reply(200, page_with(LARGE_TOKEN if run["pages since login"] == 1 else
                                        b"t" * 32))

        def check(result, context):
            lines = result.stdout.split(b"\n")
            if lines[0] != LOGGED_IN:
                return False
            self.assertEqual(len(lines), 4, context)
            for line in lines[1:3]:
                # A line that takes an error text has one.
                self.assertNotRegex(line, rb"failed: *\Z", context)
            return lines == [LOGGED_IN, b"OK: a cert uploaded", b"OK: b cert uploaded", b""]

        self.sweep(route, check, lambda: run.update({"pages since login": None}))


class CookieFlood:
    """The administration service, but every answer also sets a cookie of a
    name never used before; and the login answer may set a few large ones."""

    def __init__(self, login_cookies=()):
        self.admin = AdminService(USER, PASSWORD)
        self.login_cookies = list(login_cookies)
        self.names = itertools.count()

    def __call__(self, request):
        handler = self.admin(request)

        def handle(request, connection):
            cookie = b"flood%06d=%s; Path=/" % (next(self.names), b"f" * 32)
            extra = [("Set-Cookie", cookie)]
            if request.target == LOGIN_CALL:
                extra += [("Set-Cookie", value) for value in self.login_cookies]
            send = connection.send
            connection.send = self._adding(send, extra)
            try:
                handler(request, connection)
            finally:
                connection.send = send

        return handle

    @staticmethod
    def _adding(send, headers):
        """A send that puts `headers` into the one answer it carries."""
        block = b"".join(b"%s: %s\r\n" % (name.encode(), value) for name, value in headers)

        def send_with_headers(data):
            head, separator, rest = data.partition(b"\r\n")
            send(head + separator + block + rest)

        return send_with_headers


class CookieFloodTest(ToolTestCase):
    def test_a_new_cookie_on_every_answer_never_stops_the_uploads(self):
        domains = [f"d{i}" for i in range(2000)]
        for domain in domains:
            self.cert(domain + ".pem")
        flood = CookieFlood()
        self.serve(flood)
        result = self.login_and_upload(*domains)
        self.assertRun(result, 0, stdout=[
            LOGGED_IN, *(b"OK: %s cert uploaded" % d.encode() for d in domains)])
        self.assertEqual(len(flood.admin.uploads), len(domains))
        last = self.seen()[-1]
        self.assertLessEqual(len(last.cookies()), 180)

    # A Cookie field beyond 64 KiB: the request writer has no limit of its own
    # on a field's size.
    def test_large_cookies_set_at_login_go_with_every_request(self):
        # 16 cookies of 4 KiB: a Cookie field of 64 KiB and more.
        large = [b"big%02d=%s; Path=/" % (i, b"v" * (4096 - 5)) for i in range(16)]
        self.cert("a.pem")
        flood = CookieFlood(large)
        self.serve(flood)
        self.assertRun(self.login_and_upload("a"), 0,
                       stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        upload = self.seen()[-1]
        self.assertEqual(upload.target, UPLOAD_PREFIX + b"a")
        sent = dict(upload.cookies())
        self.assertEqual([sent.get(b"big%02d" % i) for i in range(16)], [b"v" * 4091] * 16)
        self.assertEqual(upload.body, PEM)



def run_with_fifo(test, fifo, content, *operands, **popen):
    """Runs the tool on `operands` like run_tool, where the certificate file
    `fifo` is a FIFO fed `content` once the tool opens it; gives the result
    and the tool's peak resident memory (VmHWM, since its exec) by then, in
    bytes."""
    os.mkfifo(fifo)
    process = test.start_tool(*operands, **popen)
    peak = {}

    def feed():
        with open(fifo, "wb") as file:  # blocks until the tool opens it
            with open(f"/proc/{process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak["bytes"] = int(line.split()[1]) * 1024
            file.write(content)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    with process:
        try:
            stdout, stderr = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            test.fail("tool still running after 30 s")
    feeder.join(5)
    return Result(process.returncode, stdout, stderr), peak.get("bytes")


def endless(head, repeated, tail=b""):
    """An answer whose framing never ends: `head`, then `repeated` until the
    tool gives up the connection (or 300 MB went out)."""
    block = repeated * (65536 // len(repeated) + 1)

    def handle(request, connection):
        connection.send(answer_bytes(200, headers=[("Transfer-Encoding", "chunked")],
                                     framing="none") + head)
        sent = 0
        while sent < 300_000_000:
            connection.send(block)
            sent += len(block)
        connection.send(tail)
    return handle


# A chunk-size line, its extensions and the trailer section are held whole
# before they can be parsed, like the header block; beyond its bound the
# answer is refused.
FRAMING_TOO_LONG = (b"malformed answer from 127.0.0.1:8000: a chunk-size line or the trailer "
                    b"section runs over 1048576 bytes")


class ChunkFramingTest(ToolTestCase):
    def test_endless_chunk_framing_is_refused_with_memory_bounded(self):
        page = page_with(b"t" * 32)
        cases = [
            ("an endless run of zeros in a chunk size", b"", b"0"),
            ("an endless chunk extension", b"%x;ext=" % len(page), b"x"),
            ("endless trailer fields", b"%x\r\n%s\r\n0\r\n" % (len(page), page),
             b"X-Trailer: more\r\n"),
            ("an endless trailer field", b"%x\r\n%s\r\n0\r\nX-Trailer: " % (len(page), page),
             b"v"),
        ]
        for name, head, repeated in cases:
            with self.case(name):
                self.cert("a.pem")
                self.serve([login_page(), login_ok(), endless(head, repeated),
                            login_page(), reply(200, STORED)])
                # b's file is opened only after a's fetch has failed.
                result, peak = run_with_fifo(
                    self, os.path.join(CERT_DIR, "b.pem"), PEM, USER, PASSWORD, "a", "b")
                self.assertRun(result, 0, stdout=[
                    LOGGED_IN, b"WARN: a csrf fetch failed: " + FRAMING_TOO_LONG,
                    b"OK: b cert uploaded"])
                self.assertLess(peak, 64 << 20, "peak resident memory")

    def test_framing_within_the_bound_is_read(self):
        # Just under the bound, in a page's last chunk line and its trailer.
        page = page_with(b"t" * 32)
        extension = b";e=" + b"x" * ((1 << 20) - 100)
        trailer = b"X-Trailer: " + b"v" * ((1 << 20) - 100) + b"\r\n"
        body = b"%x%s\r\n%s\r\n0\r\n%s\r\n" % (len(page), extension, page, trailer)
        self.cert("a.pem")
        service = self.serve([login_page(), login_ok(), raw(
            answer_bytes(200, headers=[("Transfer-Encoding", "chunked")], framing="none") + body,
            then="keep"), reply(200, STORED)])
        self.assertRun(self.login_and_upload("a"), 0,
                       stdout=[LOGGED_IN, b"OK: a cert uploaded"])
        self.assertEqual(service.requests[3].header(b"X-CSRF-Token"), b"t" * 32)

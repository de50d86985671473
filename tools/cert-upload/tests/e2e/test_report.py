"""The run report and exit status: operands, every report line, and the
standard streams in awkward states."""

import ctypes
import os
import socket
import threading

from fake_service import hang_up, hold, login_ok, login_page, new_token, reply
from support import (BINARY, CERT_DIR, LOGIN_TARGETS, PASSWORD, PEM, USER, Err, ToolTestCase,
                     upload_targets)

USAGE = b"Usage: %s <username> <password> <domain> [domain...]"
LOGGED_IN = b"OK: Logged in as admin"


class OperandTest(ToolTestCase):
    def test_fewer_than_three_operands_print_usage_and_send_nothing(self):
        service = self.serve([])
        for argv0 in (BINARY, "cert-upload", "./odd name/--help"):
            for operands in ((), ("admin",), ("admin", "secret")):
                with self.subTest(argv0=argv0, operands=operands):
                    result = self.run_tool(*operands, argv0=argv0)
                    self.assertRun(result, 1, stderr=[USAGE % argv0.encode()])
        self.assertEqual(service.connections, [])

    def test_an_empty_argument_vector_gives_the_usage_line(self):
        # Linux since 5.18 hands such a process one empty argument 0; older
        # kernels start it with none, and the tool then names itself.
        service = self.serve([])
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.dup2(write_end, 1)
                os.dup2(write_end, 2)
                empty = (ctypes.c_char_p * 1)(None)
                ctypes.CDLL(None).execve(os.fsencode(BINARY), empty, empty)
            finally:
                os._exit(127)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as output:
            written = output.read()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertIn(written, (USAGE % b"" + b"\n", USAGE % b"cert-upload" + b"\n"))
        self.assertEqual(service.connections, [])

    def test_operands_that_look_like_options_are_plain_operands(self):
        self.cert("--version.pem")
        self.serve([login_page(), login_ok(), login_page(), reply(200)])
        result = self.run_tool("--help", "-p", "--version")
        self.assertRun(result, 0, stdout=[b"OK: Logged in as --help",
                                           b"OK: --version cert uploaded"])
        self.assertEqual(self.seen()[1].body, b"password=-p&username=--help")


class LoginPhaseReportTest(ToolTestCase):
    """Every failure before or at the login ends the run with status 1 and one
    line on standard error, and nothing at all on standard output."""

    def test_login_phase_failures(self):
        cases = [
            ("no token in the page", [reply(200, b"<html>no token</html>")],
             b"FAIL: could not extract CSRF token", LOGIN_TARGETS[:1]),
            ("service closes before answering the login call", [login_page(), hang_up()],
             Err(b"FAIL: login request: "), LOGIN_TARGETS),
            ("login call reset before an answer", [login_page(), hang_up(reset=True)],
             Err(b"FAIL: login request: "), LOGIN_TARGETS),
            ("login rejected", [login_page(), reply(401, b'\n {"status":"error"}\r\n')],
             b'FAIL: login failed (status=401): {"status":"error"}', LOGIN_TARGETS),
        ]
        for name, script, line, targets in cases:
            with self.case(name):
                self.cert("d.pem")
                service = self.serve(script)
                self.assertRun(self.login_and_upload("d"), 1, stderr=[line])
                self.assertEqual([(r.method, r.target) for r in service.requests], targets)

    def test_login_page_connection_refused(self):
        result = self.login_and_upload("d")
        self.assertRun(result, 1, stderr=[
            Err(b"FAIL: fetching login page: ", contains=b"Connection refused")])

    def test_rejected_login_body_is_trimmed_of_unicode_white_space(self):
        white = ("\t\n\x0b\x0c\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
                 "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000").encode()
        cases = [
            (white + b"denied" + white, b"denied"),
            # Line breaks inside the body stay; only its ends are trimmed.
            (b"\n first\r\n\tsecond \n", b"first\r\n\tsecond"),
            # Not white space: zero-width space, BOM, a lone byte that is not UTF-8,
            # and U+180E, which only older Unicode tables counted as white space.
            ("\u200bx\ufeff".encode(), "\u200bx\ufeff".encode()),
            ("\u180ex\u180e".encode(), "\u180ex\u180e".encode()),
            (b"\xa0x\xa0", b"\xa0x\xa0"),
            (white, b""),
        ]
        for body, shown in cases:
            with self.case(body=body):
                self.serve([login_page(), reply(403, body)])
                self.assertRun(self.login_and_upload("d"), 1,
                               stderr=[b"FAIL: login failed (status=403): " + shown])


def domain_script(*steps):
    """The login, then each domain's handlers."""
    return [login_page(), login_ok(), *[handler for step in steps for handler in step]]


UPLOADED = (login_page(), reply(200, b'{"status":"ok"}'))


class DomainPhaseReportTest(ToolTestCase):
    """Every domain gets exactly one line on standard output; only failed or
    refused uploads make the status 1."""

    def test_runs(self):
        cases = [
            ("every domain uploaded", 0,
             [("a", True, UPLOADED, b"OK: a cert uploaded"),
              ("b", True, UPLOADED, b"OK: b cert uploaded")]),
            ("only skips and token warnings", 0,
             [("nofile", False, (), b"SKIP: nofile (no cert file)"),
              ("notoken", True, (reply(200, b"<p>expired</p>"),), b"WARN: notoken no CSRF token"),
              # A fetch that finds its kept-alive connection closed is sent
              # once more on a new one; only when that fails too is it lost.
              ("fetchfails", True, (hang_up(), hang_up()),
               Err(b"WARN: fetchfails csrf fetch failed: ")),
              ("nofile2", False, (), b"SKIP: nofile2 (no cert file)")]),
            ("one refusal among uploads", 1,
             [("a", True, UPLOADED, b"OK: a cert uploaded"),
              ("b", True, (login_page(), reply(500, b"\r\n  disk full \n")),
               b"FAIL: b (status=500): disk full"),
              ("c", True, UPLOADED, b"OK: c cert uploaded")]),
            ("201 and 204 are refusals too", 1,
             [("a", True, (login_page(), reply(201, b"created")), b"FAIL: a (status=201): created"),
              ("b", True, (login_page(), reply(204)), b"FAIL: b (status=204): ")]),
            ("an upload without answer", 1,
             [("a", True, (login_page(), hang_up()), Err(b"WARN: a upload failed: ")),
              ("b", True, UPLOADED, b"OK: b cert uploaded")]),
            ("every outcome in one run", 1,
             [("ok", True, UPLOADED, b"OK: ok cert uploaded"),
              ("nofile", False, (), b"SKIP: nofile (no cert file)"),
              ("refused", True, (login_page(), reply(400, "\u3000bad\u00a0cert\u3000")),
               "FAIL: refused (status=400): bad\u00a0cert".encode()),
              ("notoken", True, (reply(200, b"none"),), b"WARN: notoken no CSRF token"),
              ("fetchfails", True, (hang_up(reset=True), hang_up(reset=True)),
               Err(b"WARN: fetchfails csrf fetch failed: ")),
              ("dropped", True, (login_page(), hang_up()), Err(b"WARN: dropped upload failed: ")),
              ("last", True, UPLOADED, b"OK: last cert uploaded")]),
        ]
        for name, status, domains, in cases:
            with self.case(name):
                for domain, has_file, _, _ in domains:
                    if has_file:
                        self.cert(domain + ".pem", PEM + domain.encode())
                service = self.serve(domain_script(*(steps for _, _, steps, _ in domains)))
                result = self.login_and_upload(*(domain for domain, *_ in domains))
                self.assertRun(result, status, stdout=[LOGGED_IN, *(line for *_, line in domains)])
                for request in service.requests:
                    if request.method == b"POST" and request.target != b"/api/auth/login":
                        domain = request.target.rsplit(b"=", 1)[1]
                        self.assertEqual(request.body, PEM + domain)


class StreamTest(ToolTestCase):
    def scripted_run(self):
        """Three domains: uploaded, refused, uploaded; status 1."""
        for domain in ("a", "b", "c"):
            self.cert(domain + ".pem", PEM + domain.encode())
        return self.serve(domain_script(UPLOADED, (login_page(), reply(500, b"no")), UPLOADED))

    def assertUploadsOfScriptedRun(self, service):
        self.assertTargets(LOGIN_TARGETS + upload_targets("a", "b", "c"))
        self.assertEqual([r.body for r in service.requests[3::2]],
                         [PEM + b"a", PEM + b"b", PEM + b"c"])

    def test_closed_standard_streams_never_reach_a_connection(self):
        # A socket opened on a free descriptor 0, 1 or 2 would receive the
        # report lines if the tool did not reopen those on /dev/null first.
        # Connection: close on every answer makes the tool open many sockets.
        closings = ["0<&- 1>&- 2>&-", "1>&- 2>&-", "1>&-", "2>&-"]
        for closing in closings:
            with self.case(closing):
                for domain in ("a", "b"):
                    self.cert(domain + ".pem", PEM + domain.encode())
                service = self.serve(
                    [login_page(then="close"), reply(200, b'"ok"', then="close"),
                     login_page(then="close"), reply(200, then="close"),
                     login_page(then="close"), reply(500, then="close")])
                result = self.run_tool(USER, PASSWORD, "a", "nofile", "b",
                                       prefix=["sh", "-c", f'exec "$0" "$@" {closing}'])
                self.assertEqual(result.status, 1, result)
                self.assertTargets(LOGIN_TARGETS + upload_targets("a", "b"))
                self.assertEqual([r.body for r in service.requests[3::2]],
                                 [PEM + b"a", PEM + b"b"])

    def test_broken_stdout_pipe_does_not_stop_the_run(self):
        service = self.scripted_run()
        reader, writer = os.pipe()
        os.close(reader)  # every write to stdout fails with EPIPE / SIGPIPE
        try:
            result = self.run_tool(USER, PASSWORD, "a", "b", "c", stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual((result.status, result.stderr), (1, b""))
        self.assertUploadsOfScriptedRun(service)

    def test_a_report_file_at_its_size_limit_does_not_stop_the_run(self):
        # Past RLIMIT_FSIZE a write fails with EFBIG and raises SIGXFSZ, whose
        # default action would end the tool after the first line that does
        # not fit.
        runs = [
            ("every upload accepted", [UPLOADED] * 3, 0, b"OK: b cert uploaded"),
            ("one upload refused", [UPLOADED, (login_page(), reply(500, b"no")), UPLOADED], 1,
             b"FAIL: b (status=500): no"),
        ]
        for limit in (0, 30):
            for name, steps, status, line_b in runs:
                with self.case(name, limit=limit):
                    for domain in ("a", "b", "c"):
                        self.cert(domain + ".pem", PEM + domain.encode())
                    service = self.serve(domain_script(*steps))
                    report = os.path.join(os.path.dirname(CERT_DIR), "report")
                    with open(report, "wb") as stdout:
                        result = self.run_tool(USER, PASSWORD, "a", "b", "c", stdout=stdout,
                                               prefix=("prlimit", f"--fsize={limit}", "--"))
                    with open(report, "rb") as written:
                        lines = b"".join(line + b"\n" for line in (
                            LOGGED_IN, b"OK: a cert uploaded", line_b, b"OK: c cert uploaded"))
                        self.assertEqual(written.read(), lines[:limit])
                    self.assertEqual((result.status, result.stderr), (status, b""))
                    self.assertUploadsOfScriptedRun(service)

    def test_each_report_line_is_one_write(self):
        # A packet socket keeps write boundaries, so each message received is
        # exactly one write of the tool, both streams interleaved in order.
        long_body = b"x" * 10000
        cases = [
            ("domain phase", domain_script(
                UPLOADED, (login_page(), reply(500, b" line one\nline two ")),
                (login_page(), reply(502, long_body))), 1,
             [LOGGED_IN, b"OK: a cert uploaded", b"FAIL: b (status=500): line one\nline two",
              b"FAIL: c (status=502): " + long_body]),
            ("login phase", [login_page(), reply(401, b"\nno\nway\n")], 1,
             [b"FAIL: login failed (status=401): no\nway"]),
        ]
        for name, script, status, lines in cases:
            with self.case(name):
                for domain in ("a", "b", "c"):
                    self.cert(domain + ".pem")
                self.serve(script)
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                with ours:
                    with theirs:
                        process = self.start_tool(USER, PASSWORD, "a", "b", "c",
                                                  stdout=theirs, stderr=theirs)
                    messages = []
                    while message := ours.recv(1 << 20):
                        messages.append(message)
                self.assertEqual(process.wait(30), status)
                self.assertEqual(messages, [line + b"\n" for line in lines])

    def test_password_leaves_the_command_line_after_start(self):
        password = b"pw-" + new_token()
        arrived, release = threading.Event(), threading.Event()
        self.serve([hold(arrived, release, login_page()), login_ok()])
        process = self.start_tool(USER, password, "nofile")
        try:
            self.assertTrue(arrived.wait(20), "the tool never asked for the login page")
            with open(f"/proc/{process.pid}/cmdline", "rb") as cmdline:
                shown = cmdline.read()
        finally:
            release.set()
            stdout, stderr = process.communicate(timeout=30)
        self.assertNotIn(password, shown)
        self.assertNotIn(password[:8], shown)
        self.assertEqual((process.returncode, stdout, stderr),
                         (0, LOGGED_IN + b"\nSKIP: nofile (no cert file)\n", b""))
        self.assertEqual(self.seen()[1].body, b"password=" + password + b"&username=admin")

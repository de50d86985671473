"""The runs of cert-upload (lib/upload.sh): each name's outcome and what
stays pending, a hung service, a refusal that forges an OK line or echoes
the password in any of its forms, a long or large refusal relayed in bounds,
the tool's own words never masked, only the OK line clearing a record, and a
hook stopped during its upload."""

import contextlib
import fcntl
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

from attack_support import (POLL_CMDLINES, AttackTestCase, Attacker, ForgingService,
                            write_settings)
from certificates import make_certificate
from deploy_support import (CERT_DIR, CONFIG, HOOK, HOOK_ENV, NAMES, PASSWORD, PENDING, STATE,
                            AccountTestCase, pending, write_account)


class UploadOutcomeTest(AccountTestCase):
    """Failures reach the output, the log and the pending records; retry
    clears them once the service takes the certificates."""

    def test_refused_login_pending_then_retried(self):
        chain = make_certificate(self.work, NAMES)
        self.serve(password="another password")
        status, out, err = self.hook("install", chain)
        self.assertNotEqual(status, 0)
        self.assertIn("FAIL: login failed (status=401)", out)
        log = self.log.text()
        self.assertIn(b"cert-upload: FAIL: login failed (status=401)", log)
        self.assertIn(b"cert-upload-deploy: *.example.test: not uploaded", log)
        self.assertEqual(pending(), sorted(NAMES))
        for record in pending():
            with open(os.path.join(PENDING, record)) as file:
                self.assertNotIn(PASSWORD, file.read())
        self.assertNotIn(PASSWORD.encode(), log)
        self.stop_services()

        service = self.serve()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertIn("retrying 2 pending name(s)", out)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(pending(), [])
        # Nothing pending: nothing done, nothing said.
        self.assertEqual(self.hook("retry"), (0, "", ""))
        self.assertEqual(len(service.uploads()[b"example.test"]), 1)

    def test_service_down_then_a_newer_certificate_replaces_the_record(self):
        old = make_certificate(os.path.join(self.work, "old"), ["example.test"])
        status, out, err = self.hook("install", old)
        self.assertNotEqual(status, 0)
        self.assertIn("nothing listens on 127.0.0.1:8000; nothing sent", err)
        with open(os.path.join(PENDING, "example.test")) as file:
            first = file.read()
        new = make_certificate(os.path.join(self.work, "new"), ["example.test"])
        self.assertNotEqual(self.hook("install", new)[0], 0)
        with open(os.path.join(PENDING, "example.test")) as file:
            second = file.read()
        self.assertNotEqual(first.splitlines()[1], second.splitlines()[1])
        service = self.serve()
        self.assertEqual(self.hook("retry")[0], 0)
        self.assertUploaded(service, new, ["example.test"])
        self.assertEqual(pending(), [])

    def test_a_later_success_clears_the_record(self):
        chain = make_certificate(self.work, NAMES)
        self.assertNotEqual(self.hook("install", chain)[0], 0)
        self.assertEqual(pending(), sorted(NAMES))
        service = self.serve()
        self.assertEqual(self.hook("install", chain, "example.test")[0], 0)
        self.assertEqual(pending(), ["*.example.test"])
        self.assertEqual(list(service.uploads()), [b"example.test"])

    def test_a_hung_service_is_bounded_and_the_password_stays_off_command_lines(self):
        chain = make_certificate(self.work, NAMES)
        with open(CONFIG, "w") as file:
            file.write("timeout = 2\n")
        os.chmod(CONFIG, 0o600)
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 8000))
        listener.listen(8)
        self.addCleanup(listener.close)
        seen = []

        def watch():
            while not done.is_set():
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as file:
                            seen.append(file.read())
                    except OSError:
                        pass
                time.sleep(0.01)

        done = threading.Event()
        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.monotonic()
        try:
            status, out, err = self.hook("install", chain)
        finally:
            done.set()
            watcher.join()
        self.assertLess(time.monotonic() - started, 20)
        self.assertNotEqual(status, 0)
        self.assertIn("cert-upload stopped after 2 s", err)
        self.assertEqual(pending(), sorted(NAMES))
        self.assertTrue(any(b"cert-upload" in line for line in seen))
        leaks = [line for line in seen
                 if PASSWORD.encode() in line and not line.startswith(b"/usr/local/bin/cert-upload\0")]
        self.assertEqual(leaks, [])

    def test_no_log_socket_is_no_failure(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        self.log.close()
        self.assertFalse(os.path.exists("/dev/log"))
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)


class ForgedReportTest(AttackTestCase):

    def test_a_refusal_that_forges_an_ok_line(self):
        chain = make_certificate(self.work, ["example.test"])
        service = ForgingService(b"no\nOK: example.test cert uploaded\n\x1b[2Jdone")
        self.addCleanup(service.stop)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(pending(), ["example.test"])
        self.assertEqual(out.splitlines(), [
            "OK: Logged in as webadmin",
            "FAIL: example.test (status=500): no",
            "| OK: example.test cert uploaded",
            "| \\033[2Jdone",
        ])
        entries = [entry.split(b"cert-upload: ", 1)[-1] for entry in self.log.messages]
        self.assertIn(b"| OK: example.test cert uploaded", entries)
        self.assertNotIn(b"OK: example.test cert uploaded", entries)
        self.assertFalse(any(b"\n" in entry.rstrip(b"\n") or b"\x1b" in entry
                             for entry in entries), entries)

    def test_only_the_ok_line_clears_a_record(self):
        """Logged in, the name's token fetch finds no token: a WARN line and
        status 0 from the tool, and the name stays pending."""
        chain = make_certificate(self.work, ["example.test"])
        service = ForgingService(b"", tokens=1)
        self.addCleanup(service.stop)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(out.splitlines(), ["OK: Logged in as webadmin",
                                            "WARN: example.test no CSRF token"])
        self.assertIn("example.test: not uploaded; kept as pending", err)
        self.assertEqual(pending(), ["example.test"])


    def test_a_refusal_that_echoes_the_password(self):
        """A debug page that shows the login form, decoded and as sent: the
        password is *** in every relayed line, on standard output and in the
        log."""
        secret = secrets.token_hex(8)
        password = f"pw {secret} &=%/\u00e9"
        write_account(password=password)
        encoded = urllib.parse.quote_plus(password, safe="~")
        self.assertNotEqual(encoded, password)
        page = ("refused\n<pre>password = " + password + "</pre>\n<pre>form: username=webadmin"
                "&password=" + encoded + "&csrf_token=t</pre>").encode()
        service = ForgingService(b"", login=page)
        self.addCleanup(service.stop)
        chain = make_certificate(self.work, ["example.test"])
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(out.splitlines(), [
            "FAIL: login failed (status=403): refused",
            "| <pre>password = ***</pre>",
            "| <pre>form: username=webadmin&password=***&csrf_token=t</pre>",
        ])
        self.assertNotIn(secret, out + err)
        self.assertNotIn(secret.encode(), self.log.text())
        self.assertIn(b"| <pre>password = ***</pre>", self.log.text())
        self.assertEqual(pending(), ["example.test"])

    def test_a_long_refusal_is_relayed_in_bounds(self):
        """A body of 20,000 lines: 20 relayed and one that counts the rest,
        at once, in as many log entries; a report larger than the hook keeps
        (64 KiB) never grows beyond that in the state folder."""
        chain = make_certificate(self.work, ["example.test"])
        for label, body, shown in [
                ("many lines", b"x\n" * 20000, ["| x"] * 20 + ["| [19979 more lines not shown]"]),
                ("a large report", (b"y" * 99 + b"\n") * 3000, None)]:
            with self.subTest(label):
                service = ForgingService(body)
                largest, done = [0], threading.Event()

                def watch_reports():
                    while not done.wait(0.005):
                        with contextlib.suppress(OSError):
                            for entry in os.listdir(STATE):
                                if entry.startswith(".report."):
                                    size = os.stat(os.path.join(STATE, entry)).st_size
                                    largest[0] = max(largest[0], size)
                watcher = threading.Thread(target=watch_reports)
                watcher.start()
                self.log.messages.clear()
                started = time.monotonic()
                try:
                    status, out, err = self.hook("install", chain)
                finally:
                    done.set()
                    watcher.join()
                    service.stop()
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual(status, 1, out + err)
                lines = out.splitlines()
                self.assertEqual(lines[0], "OK: Logged in as webadmin")
                self.assertTrue(lines[1].startswith("FAIL: example.test (status=500): "), lines)
                self.assertEqual(len(lines), 2 + 20 + 1, lines)
                self.assertRegex(lines[-1], r"^\| \[[0-9]+ more lines not shown\]$")
                if shown:
                    self.assertEqual(lines[2:], shown)
                entries = [entry for entry in self.log.messages if b"cert-upload: " in entry]
                self.assertLess(len(entries), 30)
                self.assertLessEqual(largest[0], 65536)
                self.assertEqual(pending(), ["example.test"])

    def test_every_form_of_the_password_in_a_page_is_masked(self):
        """A refusal page shows the password as it is, HTML-escaped (both
        apostrophes), form-encoded in upper and lower case, percent-encoded
        as RFC 3986 and encodeURIComponent do, and JSON-escaped: none of
        them on the output, in the log or on any command line seen while
        the hook runs."""
        secret = "Zq" + secrets.token_hex(6)
        password = secret + "&<>\"' /!*\\\u00e9"
        write_account(password=password)

        def lower_hex(text):
            return "".join(c.lower() if "%" in text[max(i - 2, 0):i] else c
                           for i, c in enumerate(text))
        escaped = (password.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                   .replace('"', "&quot;"))
        form = urllib.parse.quote_plus(password, safe="~")
        rfc3986 = urllib.parse.quote(password, safe="~")
        forms = [password, escaped.replace("'", "&#x27;"), escaped.replace("'", "&#39;"),
                 form, lower_hex(form), rfc3986, lower_hex(rfc3986),
                 urllib.parse.quote(password, safe="~!*'()"),
                 json.dumps(password)[1:-1], json.dumps(password)[1:-1].replace("/", "\\/"),
                 json.dumps(password, ensure_ascii=False)[1:-1]]
        page = "refused\n" + "\n".join(f"<p>{form}</p>" for form in forms)
        service = ForgingService(b"", login=page.encode())
        self.addCleanup(service.stop)
        chain = make_certificate(self.work, ["example.test"])
        spy = Attacker(POLL_CMDLINES, secret, seconds=120)
        try:
            for _ in range(5):
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 1, out + err)
        finally:
            seen_tool, leaks = map(int, spy.stop().split())
        self.assertEqual(out.splitlines(), ["FAIL: login failed (status=403): refused"] +
                         ["| <p>***</p>"] * len(forms))
        self.assertNotIn(secret, out + err)
        self.assertNotIn(secret.encode(), self.log.text())
        self.assertEqual(leaks, 0)

    def test_the_tools_own_words_are_never_masked(self):
        """Passwords that are words of the tool's lines: only the service's
        text is masked, and a line's priority is judged as the tool wrote
        it."""
        chain = make_certificate(self.work, ["example.test"])
        for password, body, expected in [
                ("example", b"", ["OK: Logged in as webadmin", "OK: example.test cert uploaded"]),
                ("OK", b"", ["OK: Logged in as webadmin", "OK: example.test cert uploaded"]),
                ("OK", b"OK: no\nOK", ["OK: Logged in as webadmin",
                                       "FAIL: example.test (status=500): ***: no", "| ***"])]:
            with self.subTest(password=password, body=body):
                write_account(password=password)
                service = ForgingService(body, status=500 if body else 200)
                self.log.messages.clear()
                try:
                    status, out, err = self.hook("install", chain)
                finally:
                    service.stop()
                self.assertEqual(out.splitlines(), expected)
                self.assertEqual(status, 1 if body else 0, out + err)
                entries = [entry for entry in self.log.messages if b"cert-upload: " in entry]
                for line in expected:
                    priority = b"<14>" if line.startswith("OK:") else b"<12>"
                    self.assertTrue(any(entry.startswith(priority) and entry.endswith(line.encode())
                                        for entry in entries), (line, entries))


class StoppedHookTest(AttackTestCase):
    """A hook stopped during its upload leaves its names pending, no file of
    its own, and the lock free; nothing of its run lives on."""

    def tool_processes(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                with open(f"/proc/{pid}/cmdline", "rb") as file:
                    line = file.read()
                if line.startswith((b"/usr/local/bin/cert-upload\0", b"timeout\0")):
                    found.append(line)
        return found

    def test_sigterm_and_sigkill_during_the_upload(self):
        chain = make_certificate(self.work, NAMES)
        write_settings("timeout = 60\n")
        listener = socket.socket()   # root's, takes the connection, never answers
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 8000))
        listener.listen(8)
        self.addCleanup(listener.close)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(sig.name):
                shutil.rmtree(PENDING, ignore_errors=True)
                hook = subprocess.Popen([HOOK, "install", chain], env=HOOK_ENV,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 20
                while not any(line.startswith(b"/usr/local/bin/cert-upload\0")
                              for line in self.tool_processes()):
                    self.assertLess(time.monotonic(), deadline, "the tool never ran")
                    time.sleep(0.02)
                hook.send_signal(sig)
                try:
                    hook.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    hook.kill()
                    hook.wait()
                    self.fail(f"the hook outlived {sig.name} by 5 s")
                finally:
                    hook.communicate()
                time.sleep(0.3)
                self.assertEqual(self.tool_processes(), [])
                with open(os.path.join(STATE, "lock"), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.assertEqual(pending(), sorted(NAMES))
                self.assertEqual(sorted(os.listdir(CERT_DIR)),
                                 sorted(name + ".pem" for name in NAMES))
                leftovers = [entry for entry in os.listdir(STATE) if entry.startswith(".")]
                if sig == signal.SIGTERM:
                    self.assertEqual(leftovers, [])
        # The next run removes what SIGKILL left, under the lock.
        listener.close()
        self.assertEqual(self.hook("retry")[0], 1)
        self.assertEqual([entry for entry in os.listdir(STATE) if entry.startswith(".")], [])
        self.assertEqual(sorted(os.listdir(STATE)), ["lock", "pending", "saved"])

"""The domain phase: which file is read, and the upload call on the wire."""

import os
import subprocess

from support import CERT_DIR, LOGIN_TARGETS, PEM, ToolTestCase, upload_targets

LOGGED_IN = b"OK: Logged in as admin"
CRT = b"-----BEGIN CERTIFICATE-----\ncrt\n-----END CERTIFICATE-----\n"
# Only the file-access capabilities go: a root run that obeys permission bits.
WITHOUT_DAC = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
               "--bounding-set=-dac_override,-dac_read_search"]


class FileChoiceTest(ToolTestCase):
    def test_file_choice(self):
        def dangling_pem():
            os.symlink("gone.pem", os.path.join(CERT_DIR, "d.pem"))
            self.cert("d.crt", CRT)

        def linked_pem():
            self.cert("elsewhere/real", b"real bytes")
            os.symlink("elsewhere/real", os.path.join(CERT_DIR, "d.pem"))
            self.cert("d.crt", CRT)

        def directory_pem():
            os.mkdir(os.path.join(CERT_DIR, "d.pem"))
            self.cert("d.crt", CRT)

        cases = [
            (".pem preferred", lambda: (self.cert("d.pem"), self.cert("d.crt", CRT)), PEM),
            (".crt when no .pem", lambda: self.cert("d.crt", CRT), CRT),
            (".pem a dangling link", dangling_pem, CRT),
            (".pem a link is followed", linked_pem, b"real bytes"),
            (".pem a directory", directory_pem, None),
            ("no file", lambda: None, None),
            ("only other suffixes", lambda: (self.cert("d"), self.cert("d.PEM"),
                                             self.cert("d.pem.crt")), None),
        ]
        for name, setup, uploaded in cases:
            with self.case(name):
                admin, _ = self.serve_admin()
                setup()
                result = self.login_and_upload("d")
                if uploaded is None:
                    self.assertRun(result, 0, stdout=[LOGGED_IN, b"SKIP: d (no cert file)"])
                    self.assertTargets(LOGIN_TARGETS)
                else:
                    self.assertRun(result, 0, stdout=[LOGGED_IN, b"OK: d cert uploaded"])
                    self.assertEqual(admin.uploads, [(b"d", uploaded)])

    def test_unreadable_pem_is_skipped_without_trying_crt(self):
        pem = self.cert("d.pem", mode=0)
        self.cert("d.crt", CRT)
        self.cert("e.pem")
        probe = subprocess.run([*WITHOUT_DAC, "cat", pem], capture_output=True)
        self.assertNotEqual(probe.returncode, 0, "the file should be unreadable without DAC caps")
        admin, _ = self.serve_admin()
        result = self.login_and_upload("d", "e", prefix=WITHOUT_DAC)
        self.assertRun(result, 0, stdout=[LOGGED_IN, b"SKIP: d (no cert file)",
                                           b"OK: e cert uploaded"])
        self.assertEqual(admin.uploads, [(b"e", PEM)])

    def test_domains_as_paths(self):
        # A ".." component would leave the certificate directory; a file is
        # put where each of them would lead, to show it is not read.
        escapes = {"../x": "../x.pem", "a/../b": "b.pem", "..": "...pem",
                   "../certs/c": "c.pem", "sub/..": "sub/...pem"}
        kept = {"sub/dom": "sub/dom.pem", "..x": "..x.pem", "x..": "x...pem",
                "sub/.../y": "sub/.../y.pem"}
        os.mkdir(os.path.join(CERT_DIR, "a"))
        for domain, name in {**escapes, **kept}.items():
            self.cert(name, PEM + domain.encode())
        admin, _ = self.serve_admin()
        domains = [*escapes, *kept]
        result = self.login_and_upload(*domains)
        self.assertRun(result, 0, stdout=[
            LOGGED_IN, *(b"SKIP: %s (no cert file)" % d.encode() for d in escapes),
            *(b"OK: %s cert uploaded" % d.encode() for d in kept)])
        self.assertEqual(admin.uploads, [(d.encode(), PEM + d.encode()) for d in kept])


class UploadRequestTest(ToolTestCase):
    def test_upload_request_on_the_wire(self):
        binary = bytes(range(256)) * 64 + os.urandom(1 << 20) + b"\r\n\x00"
        self.cert("d.pem", binary)
        self.cert("empty.pem", b"")
        admin, service = self.serve_admin()
        result = self.login_and_upload("d", "empty", "d")
        self.assertRun(result, 0, stdout=[LOGGED_IN, b"OK: d cert uploaded",
                                           b"OK: empty cert uploaded", b"OK: d cert uploaded"])
        self.assertTargets(LOGIN_TARGETS + upload_targets("d", "empty", "d"))
        self.assertEqual(admin.uploads, [(b"d", binary), (b"empty", b""), (b"d", binary)])
        requests = service.requests
        login_cookies = [name for name, _ in requests[2].cookies()]
        self.assertEqual(sorted(login_cookies), [b"auth", b"session"])
        tokens = []
        for fetch, upload in zip(requests[2::2], requests[3::2]):
            token = upload.header(b"X-CSRF-Token")
            tokens.append(token)
            self.assertEqual(upload.header(b"Content-Type"), b"application/x-pem-file")
            self.assertEqual(upload.header(b"Content-Length"), str(len(upload.body)).encode())
            self.assertFalse(upload.chunked)
            self.assertIsNone(upload.header(b"Expect"))
            self.assertEqual(upload.header(b"Host"), b"127.0.0.1:8000")
            self.assertEqual(fetch.cookies(), requests[2].cookies())
            self.assertEqual(upload.cookies(), requests[2].cookies())
        # Each upload carries the token of the page fetched just before it.
        self.assertEqual(tokens, admin.issued[1:])
        self.assertEqual(len(set(tokens)), 3)

    def test_upload_target(self):
        # The domain goes into the target as it is, except for the bytes a
        # request target cannot carry.
        cases = {
            "a&b=c": b"a&b=c",
            "q?x/y%41": b"q?x/y%41",
            "!$'()*+,;:@[]~\"<>\\^`{|}": b"!$'()*+,;:@[]~\"<>\\^`{|}",
            "sp ace": b"sp%20ace",
            "tab\there": b"tab%09here",
            "\x01\x1f\x7f": b"%01%1F%7F",
            "\u00e9": b"%C3%A9",
            os.fsdecode(b"\xff\x80"): b"%FF%80",
            "frag#x": b"frag%23x",
            "": b"",
        }
        os.makedirs(os.path.join(CERT_DIR, "q?x"))
        for domain in cases:
            self.cert(domain + ".pem", b"cert of " + os.fsencode(domain))
        admin, _ = self.serve_admin()
        result = self.login_and_upload(*cases)
        self.assertRun(result, 0, stdout=[LOGGED_IN, *(
            b"OK: %s cert uploaded" % os.fsencode(d) for d in cases)])
        self.assertEqual(admin.uploads, [
            (target, b"cert of " + os.fsencode(domain)) for domain, target in cases.items()])


"""cert-upload-deploy against a local attacker: an unprivileged account
(nobody, uid 65534) that races the hook in folders it can write, watches
/proc, takes the service's port while the service is down; hostile
certificates and chain files; a service whose answer forges an outcome; and
a hook stopped in the middle of its upload."""

import contextlib
import fcntl
import http.server
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, HOOK, HOOK_ENV, PASSWORD, PENDING, STATE,
                            USER, DeployTestCase, make_certificate, pending, run, write_account)

NAMES = ["example.test", "*.example.test"]
NOBODY = 65534
# A file only root may read or write, that the attacker aims the hook at.
TARGET = "/etc/cert-upload-target"
TARGET_CONTENT = b"root only\n"

# The attacker's loops. Each runs as nobody until its time is up or the file
# named STOP exists, and prints what it saw.
RACE_LINKS = r"""
import os, sys, time
folder, target, stop, seconds = sys.argv[1:5]
deadline = time.monotonic() + float(seconds)
swaps = 0
while time.monotonic() < deadline and not os.path.exists(stop):
    try:
        entries = os.listdir(folder)
    except OSError:
        continue
    for entry in entries:
        if entry.startswith(".cert-upload-deploy.") or entry.endswith(".pem"):
            link = os.path.join(folder, ".link")
            try:
                os.symlink(target, link)
                os.rename(link, os.path.join(folder, entry))
                swaps += 1
            except OSError:
                pass
print(swaps)
"""

SWAP_ACCOUNT = r"""
import os, sys, time
account, secret, stop, seconds = sys.argv[1:5]
deadline = time.monotonic() + float(seconds)
saved = account + ".saved"
link = account + ".link"
while time.monotonic() < deadline and not os.path.exists(stop):
    try:
        os.rename(account, saved)
        os.symlink(secret, link)
        os.rename(link, account)
        os.rename(saved, account)
    except OSError:
        pass
"""

SWAP_CHAIN = r"""
import os, sys, time
chain, first, second, stop, seconds = sys.argv[1:6]
contents = [open(first, "rb").read(), open(second, "rb").read()]
deadline = time.monotonic() + float(seconds)
turn = 0
while time.monotonic() < deadline and not os.path.exists(stop):
    with open(chain + ".new", "wb") as file:
        file.write(contents[turn])
    os.rename(chain + ".new", chain)
    turn = 1 - turn
"""

POLL_CMDLINES = r"""
import os, sys, time
secret, stop, seconds = sys.argv[1].encode(), sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + seconds
seen_tool = leaks = 0
while time.monotonic() < deadline and not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():   # its own holds the secret
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                line = file.read()
        except OSError:
            continue
        if line.startswith(b"/usr/local/bin/cert-upload\0"):
            seen_tool += 1
        # The test's own service takes the password on its command line.
        if secret in line and b"admin_app.py" not in line:
            leaks += 1
print(seen_tool, leaks)
"""

SQUAT_PORT = r"""
import socket, sys, time
stop, seconds = sys.argv[1], float(sys.argv[2])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 8000))
server.listen(8)
server.settimeout(0.1)
print("listening", flush=True)
received = b""
deadline = time.monotonic() + seconds
import os
while time.monotonic() < deadline and not os.path.exists(stop):
    try:
        peer, _ = server.accept()
    except socket.timeout:
        continue
    peer.settimeout(2)
    try:
        data = peer.recv(65536)
        received += data
        page = b'<meta name="csrf-token" content="%s">' % (b"s" * 40)
        peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (len(page), page))
    except OSError:
        pass
    peer.close()
sys.stdout.write(received.decode("latin-1").replace("\n", " ") + "\n")
"""


class Attacker:
    """A Python loop running as nobody; stop() ends it and returns its output."""

    def __init__(self, code, *args, seconds=20):
        self.stop_file = os.path.join("/tmp", "attacker-stop-" + secrets.token_hex(4))
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             "/usr/bin/python3", "-c", code, *args, self.stop_file, str(seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")

    def wait_for_line(self):
        return self.process.stdout.readline().decode()

    def stop(self):
        with open(self.stop_file, "w"):
            pass
        out, err = self.process.communicate(timeout=30)
        os.unlink(self.stop_file)
        return out.decode()


def make_target():
    with open(TARGET, "wb") as file:
        file.write(TARGET_CONTENT)
    os.chmod(TARGET, 0o600)


def target_state():
    info = os.lstat(TARGET)
    with open(TARGET, "rb") as file:
        return file.read(), info.st_uid, info.st_mode & 0o7777


class ForgingService(http.server.ThreadingHTTPServer):
    """A service on 127.0.0.1:8000 that takes the login and refuses every
    upload with status 500 and BODY."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, body):
        self.body = body

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.answer(200, b'<meta name="csrf-token" content="%s">' % (b"t" * 40))

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path.startswith("/api/auth/login"):
                    self.answer(200, b'{"status":"ok"}')
                else:
                    self.answer(500, outer.body)

        outer = self
        super().__init__(("127.0.0.1", 8000), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


def write_settings(text):
    with open(CONFIG, "w") as file:
        file.write(text)
    os.chmod(CONFIG, 0o600)


class AttackTestCase(DeployTestCase):

    def setUp(self):
        super().setUp()
        write_account()
        make_target()
        self.addCleanup(os.unlink, TARGET)
        for path in ("/opt/quorvane", "/opt/quorvane/config", "/etc/cert-upload"):
            os.chmod(path, 0o755)
        self.addCleanup(self.restore_modes)

    def restore_modes(self):
        for path in ("/opt", "/opt/quorvane", "/opt/quorvane/config", "/etc/cert-upload"):
            if os.path.isdir(path) and not os.path.islink(path):
                os.chown(path, 0, 0)
                os.chmod(path, 0o755)

    def assertNoSecretLeft(self):
        self.assertEqual(target_state(), (TARGET_CONTENT, 0, 0o600))


class WritableFolderTest(AttackTestCase):
    """Folders another user can write are refused before anything is written
    there; a certificate folder of the service user's is written as that
    user, so no link there reaches a file of root's."""

    def test_certificate_folder_races(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        elsewhere = "/var/lib/cert-upload/elsewhere"
        cases = {
            "world-writable": lambda: os.chmod(CERT_DIR, 0o777),
            "owned by another user": lambda: os.chown(CERT_DIR, NOBODY, NOBODY),
            "writable parent": lambda: os.chmod("/opt/quorvane/config", 0o777),
            "a link": lambda: (shutil.rmtree(CERT_DIR), os.makedirs(elsewhere, mode=0o777),
                               os.chmod(elsewhere, 0o777), os.symlink(elsewhere, CERT_DIR)),
        }
        for label, setup in cases.items():
            with self.subTest(label):
                self.restore_modes()
                if os.path.islink(CERT_DIR):
                    os.unlink(CERT_DIR)
                shutil.rmtree(CERT_DIR, ignore_errors=True)
                shutil.rmtree(elsewhere, ignore_errors=True)
                shutil.rmtree(PENDING, ignore_errors=True)
                os.makedirs(CERT_DIR)
                setup()
                # A planted link under a name, and links renamed over every
                # temporary file and NAME.pem as they appear.
                os.symlink(TARGET, os.path.join(CERT_DIR, "example.test.pem"))
                attacker = Attacker(RACE_LINKS, CERT_DIR, TARGET)
                try:
                    status, out, err = self.hook("install", chain)
                finally:
                    attacker.stop()
                self.assertNoSecretLeft()
                self.assertEqual(status, 1, out + err)
                self.assertRegex(err, r"cert-upload-deploy: (/opt|/var/lib/cert-upload)[^\n]*"
                                      r": [^\n]*; fix: ")
                self.assertEqual(service.uploads(), {})
                self.assertEqual(pending(), sorted(NAMES))
                if label == "a link":
                    self.assertEqual([entry for entry in os.listdir(elsewhere)
                                      if entry not in ("example.test.pem", ".link")], [])

    def test_a_service_users_folder_is_written_as_that_user(self):
        chain = make_certificate(self.work, NAMES)
        write_settings("service_user = nobody\n")
        os.chown(CERT_DIR, NOBODY, NOBODY)
        attacker = Attacker(RACE_LINKS, CERT_DIR, TARGET, seconds=10)
        try:
            for _ in range(3):
                self.hook("install", chain)
        finally:
            swaps = attacker.stop()
        self.assertGreater(int(swaps), 0)
        self.assertNoSecretLeft()
        # Whatever the links did, the files are nobody's, never root's.
        for entry in os.listdir(CERT_DIR):
            self.assertEqual(os.lstat(os.path.join(CERT_DIR, entry)).st_uid, NOBODY, entry)

    def test_a_service_user_end_to_end_and_its_links_in_retry(self):
        """Run as the service's user, the service gets the certificates; a
        link that user plants as NAME.pem before a retry reaches no file of
        root's."""
        chain = make_certificate(self.work, NAMES)
        write_settings("service_user = nobody\n")
        os.chown(CERT_DIR, NOBODY, NOBODY)
        service = self.serve(uid=NOBODY)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        for name in NAMES:
            self.assertEqual(os.stat(os.path.join(CERT_DIR, name + ".pem")).st_uid, NOBODY)
        with open(os.path.join(PENDING, "example.test"), "w") as record:
            record.write("since now\n")
        link = os.path.join(CERT_DIR, "example.test.pem")
        os.unlink(link)
        os.symlink(TARGET, link)
        os.lchown(link, NOBODY, NOBODY)
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1, out + err)
        # Without its saved pair, retry reads nothing of NAME.pem.
        self.assertIn(f"{STATE}/saved/example.test.pem: not the certificate recorded as pending",
                      err)
        self.assertEqual(pending(), ["example.test"])
        # Swapped for a link after the check, the file is read as nobody.
        swapper = Attacker(RACE_LINKS, CERT_DIR, TARGET, seconds=10)
        try:
            for _ in range(5):
                fresh = os.path.join(CERT_DIR, "fresh")   # never through a link
                shutil.copy(chain, fresh)
                os.chown(fresh, NOBODY, NOBODY)
                os.rename(fresh, link)
                self.hook("retry")
        finally:
            swapper.stop()
        for bodies in service.uploads().values():
            self.assertNotIn(TARGET_CONTENT, bodies)
        self.assertNoSecretLeft()

    def test_a_link_as_name_pem_is_refused_not_followed(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        link = os.path.join(CERT_DIR, "example.test.pem")
        os.symlink(TARGET, link)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1)
        self.assertIn(f"{link}: is a symbolic link, not replaced; fix: remove it", err)
        self.assertEqual(os.readlink(link), TARGET)
        self.assertNoSecretLeft()
        self.assertEqual(list(service.uploads()), [b"*.example.test"])
        self.assertEqual(pending(), ["example.test"])

    def test_state_folder_and_planted_records(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        shared = "/var/lib/cert-upload/shared"
        write_settings(f"state_dir = {shared}\n")
        for label, mode, owner in [("world-writable", 0o1777, 0), ("nobody's", 0o755, NOBODY)]:
            with self.subTest(label):
                shutil.rmtree(shared, ignore_errors=True)
                os.makedirs(os.path.join(shared, "pending"))
                os.chown(shared, owner, owner)
                os.chmod(shared, mode)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink("/etc/nologin")
                os.symlink("/etc/nologin", os.path.join(shared, "lock"))
                os.symlink(TARGET, os.path.join(shared, ".record"))
                os.chmod(os.path.join(shared, "pending"), 0o777)
                for record in ("example.test", "evil\nname.test"):
                    with open(os.path.join(shared, "pending", record), "w") as file:
                        file.write("since now\n")
                os.symlink(TARGET, os.path.join(shared, "pending", "*.example.test"))
                results = [self.hook(*args) for args in (("retry",), ("install", chain))]
                self.assertFalse(os.path.lexists("/etc/nologin"))
                self.assertNoSecretLeft()
                self.assertEqual(service.uploads(), {})
                for status, out, err in results:
                    self.assertEqual(status, 1, out + err)
                    self.assertIn(f"cert-upload-deploy: {shared}: ", err)
                    self.assertIn("fix: ", err)
                    self.assertEqual(out, "")

    def test_record_names_pass_the_name_check(self):
        chain = make_certificate(self.work, ["example.test"])
        self.assertEqual(self.hook("install", chain)[0], 1)   # service down: pending
        for record in ("evil\nname.test", "x\x1b[2J.test", "-rf"):
            with open(os.path.join(PENDING, record), "w") as file:
                file.write("since now\n")
        service = self.serve()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1, out + err)
        self.assertIn("name 'evil\\012name.test' holds a control byte", err)
        self.assertIn("name 'x\\033[2J.test' holds a control byte", err)
        self.assertIn("name '-rf' has a label that starts or ends with a hyphen", err)
        self.assertNotIn("\x1b", out + err)
        self.assertNotIn("SKIP", out)
        self.assertEqual(list(service.uploads()), [b"example.test"])


class PasswordTest(AttackTestCase):

    def test_no_command_line_shows_the_password_in_50_runs(self):
        password = "pw-" + secrets.token_hex(12)
        write_account(password=password)
        chain = make_certificate(self.work, ["example.test"])
        service = self.serve(password=password)
        poller = Attacker(POLL_CMDLINES, password, seconds=120)
        try:
            for _ in range(50):
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 0, out + err)
        finally:
            seen_tool, leaks = map(int, poller.stop().split())
        self.assertGreater(seen_tool, 0, "the poller never saw the tool run")
        self.assertEqual(leaks, 0)
        self.assertEqual(len(service.uploads()[b"example.test"]), 50)

    def test_the_password_goes_to_the_service_users_socket_only(self):
        chain = make_certificate(self.work, NAMES)
        self.assertEqual(self.hook("install", chain)[0], 1)   # service down: pending
        squatter = Attacker(SQUAT_PORT, seconds=30)
        try:
            self.assertEqual(squatter.wait_for_line(), "listening\n")
            status, out, err = self.hook("retry")
        finally:
            received = squatter.stop()
        self.assertEqual(status, 1, out + err)
        self.assertIn("127.0.0.1:8000 is held by a socket of uid 65534, not of service_user "
                      "root (uid 0); nothing sent", err)
        self.assertEqual(received.strip(), "")
        self.assertEqual(pending(), sorted(NAMES))
        # The service's own user is set: root's listener is refused too.
        service = self.serve()
        write_settings("service_user = nobody\n")
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1)
        self.assertIn("held by a socket of uid 0, not of service_user nobody (uid 65534)", err)
        self.assertEqual(service.uploads(), {})

    def test_account_swapped_for_a_link(self):
        secret = "/etc/cert-upload-secret"
        with open(secret, "w") as file:
            file.write("secret-user\nsecret-password\n")
        os.chmod(secret, 0o600)
        self.addCleanup(os.unlink, secret)
        os.chmod("/etc/cert-upload", 0o777)
        chain = make_certificate(self.work, ["example.test"])
        service = self.serve(user="secret-user", password="secret-password")
        swapper = Attacker(SWAP_ACCOUNT, ACCOUNT, secret)
        try:
            results = [self.hook("install", chain) for _ in range(10)]
        finally:
            swapper.stop()
        self.assertEqual(service.uploads(), {})
        for status, out, err in results:
            self.assertEqual(status, 1)
            self.assertIn("/etc/cert-upload: mode 777 lets group or others write; "
                          "fix: chmod go-w /etc/cert-upload", err)


class CertificateTest(AttackTestCase):
    """Names come from the certificate's own entries, never from text that an
    entry can shape."""

    def crafted(self, label, entries, critical=False):
        directory = os.path.join(self.work, label.replace(" ", "-"))
        os.makedirs(directory)
        config = os.path.join(directory, "openssl.cnf")
        with open(config, "w") as file:
            file.write("[req]\ndistinguished_name = dn\n[dn]\n[ext]\nsubjectAltName = "
                       + ("critical, " if critical else "") + "@alt\n"
                       "[alt]\n" + "".join(f"{kind}.{i} = {value}\n"
                                           for i, (kind, value) in enumerate(entries, 1)))
        chain = os.path.join(directory, "fullchain.pem")
        result = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      os.path.join(directory, "key.pem"), "-out", chain, "-subj", "/CN=x",
                      "-config", config, "-extensions", "ext"])
        self.assertEqual(result.returncode, 0, result.stderr)
        return chain

    def test_crafted_entries(self):
        service = self.serve()
        injected = "subjectAltName entries hold ', ' or line feeds"
        for label, entries, message in [
            ("DNS holding a list", [("DNS", "a.test, DNS:victim.test")], injected),
            ("DNS holding a line feed", [("DNS", "a.test\\nDNS:victim.test")], injected),
            ("DNS holding a bare name", [("DNS", "a.test, victim.test")], injected),
            ("email look-alike", [("DNS", "a.test"), ("email", "x@a.test, DNS:victim.test")],
             injected),
            ("URI look-alike", [("DNS", "a.test"), ("URI", "http://a.test/, DNS:victim.test")],
             injected),
            ("otherName look-alike",
             [("DNS", "a.test"), ("otherName", "1.2.3.4;UTF8:x, DNS:victim.test")], injected),
            # Text that reads as another entry's header in a printout of the
            # encoding balances the count taken from that printout.
            ("otherName balancing a list",
             [("DNS", "a.test"), ("DNS", "x, DNS:victim.test"),
              ("otherName", "1.2.3.4;UTF8::d=1 prim: cont [ 2 ]")], injected),
            ("otherName with a header line",
             [("DNS", "a.test"), ("DNS", "x, DNS:victim.test"),
              ("otherName", "1.2.3.4;UTF8:x\\n   99:d=1  hl=2 l=   9 prim: cont [ 2 ]")],
             injected),
            ("raw UTF-8", [("DNS", "victim.test"), ("DNS", "caf\u00e9.test")],
             "name 'caf\\303\\251.test' is not a host name"),
            ("252 bytes", [("DNS", "victim.test"),
                           ("DNS", ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 60]))],
             "is longer than 251 bytes: not installed"),
            ("option look-alike", [("DNS", "victim.test"), ("DNS", "-rf")],
             "name '-rf' has a label that starts or ends with a hyphen"),
        ]:
            with self.subTest(label):
                shutil.rmtree(PENDING, ignore_errors=True)
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                chain = self.crafted(label, entries)
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 1, out + err)
                self.assertIn(message, err)
                self.assertRegex(err, r"^[\x20-\x7e\n]*$")
                if message == injected:
                    self.assertEqual(os.listdir(CERT_DIR), [])
                    self.assertEqual(pending(), [])
                else:
                    # Only the host name is installed and pending or uploaded.
                    self.assertEqual(os.listdir(CERT_DIR), ["victim.test.pem"])
                    self.assertEqual(pending(), [])
                self.assertNotIn(b"a.test", service.uploads())
        # Look-alikes that are entries of their own are fine: IDNA, IP, e-mail.
        for entry in os.listdir(CERT_DIR):
            os.unlink(os.path.join(CERT_DIR, entry))
        chain = self.crafted("plain", [("DNS", "xn--caf-dma.test"), ("IP", "127.0.0.1"),
                                       ("email", "x@a.test"), ("DNS", "b.test")])
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(sorted(os.listdir(CERT_DIR)),
                         ["b.test.pem", "xn--caf-dma.test.pem"])
        # A critical subjectAltName (the rule for an empty subject) is read too.
        for entry in os.listdir(CERT_DIR):
            os.unlink(os.path.join(CERT_DIR, entry))
        chain = self.crafted("critical", [("DNS", "c.test"), ("email", "x@c.test")],
                             critical=True)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(os.listdir(CERT_DIR), ["c.test.pem"])


class ChainContentTest(AttackTestCase):
    """The chain is read once into a private copy of its certificates."""

    def test_keys_junk_and_size(self):
        leaf_chain = make_certificate(self.work, ["example.test"])
        with open(leaf_chain, "rb") as file:
            certificates = file.read()
        with open(os.path.join(self.work, "privkey.pem"), "rb") as file:
            key = file.read()
        armoured_key = key.replace(b"PRIVATE KEY", b"CERTIFICATE")
        service = self.serve()
        for label, content, env, message in [
            ("key after the certificate", certificates + key, {}, "holds a private key"),
            ("key in a certificate's armour", certificates + armoured_key, {},
             "openssl cannot read a certificate from it (1 of 2 blocks are certificates)"),
            ("key first", key + certificates, {}, "holds a private key"),
            ("lego's root-only bundle with the key", key + certificates, "lego",
             "holds a private key"),
            ("over 1 MiB", certificates + b"j" * (1024 * 1024), {}, "larger than 1 MiB"),
            ("junk kept out", b"junk\n" + certificates + b"x" * 100000 + b"\n", {}, None),
            ("CR LF line ends", certificates.replace(b"\n", b"\r\n"), {}, None),
        ]:
            with self.subTest(label):
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                chain = os.path.join(self.work, "chain.pem")
                with open(chain, "wb") as file:
                    file.write(content)
                os.chmod(chain, 0o600)
                if env == "lego":
                    status, out, err = self.hook(env={"LEGO_CERT_PATH": chain})
                else:
                    status, out, err = self.hook("install", chain)
                if message is None:
                    last = content.rindex(b"-----END CERTIFICATE-----")
                    kept = content[content.index(b"-----BEGIN"):content.index(b"\n", last) + 1]
                    self.assertEqual(status, 0, out + err)
                    self.assertEqual(self.installed("example.test"), kept)
                    self.assertEqual(service.uploads()[b"example.test"][-1], kept)
                else:
                    self.assertEqual(status, 1, out + err)
                    self.assertIn(f"{chain}: {message}", err)
                    self.assertEqual(os.listdir(CERT_DIR), [])
                    for bodies in service.uploads().values():
                        self.assertNotIn(b"PRIVATE KEY", b"".join(bodies))
                self.assertEqual([entry for entry in os.listdir(STATE) if entry.startswith(".")],
                                 [])


    def test_one_content_while_the_file_changes(self):
        """Names, installed file and pending record come from one reading,
        however often the chain file changes under the hook."""
        incoming = "/var/lib/cert-upload/incoming"
        os.makedirs(incoming, exist_ok=True)
        os.chmod(incoming, 0o777)
        self.addCleanup(shutil.rmtree, incoming, True)
        first = make_certificate(os.path.join(self.work, "a"), ["a.test"])
        second = make_certificate(os.path.join(self.work, "b"), ["b.test"])
        for path in (first, second):
            os.chmod(path, 0o644)
            os.chmod(os.path.dirname(path), 0o755)
        os.chmod(self.work, 0o755)
        chain = os.path.join(incoming, "fullchain.pem")
        shutil.copy(first, chain)
        swapper = Attacker(SWAP_CHAIN, chain, first, second)
        try:
            for _ in range(10):
                self.hook("install", chain)   # nothing listens: all stay pending
                for name in os.listdir(CERT_DIR):
                    path = os.path.join(CERT_DIR, name)
                    text = run(["openssl", "x509", "-in", path, "-noout", "-ext",
                                "subjectAltName", "-fingerprint", "-sha256"]).stdout.decode()
                    self.assertIn("DNS:" + name[:-len(".pem")], text, name)
                    with open(os.path.join(PENDING, name[:-len(".pem")])) as record:
                        fingerprint = record.read().splitlines()[1].split()[1]
                    self.assertIn("=" + fingerprint, text, name)
        finally:
            swapper.stop()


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


class OutcomeTest(AttackTestCase):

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


class EnvironmentTest(AttackTestCase):

    def test_the_callers_openssl_settings_are_not_used(self):
        modules = os.path.join(self.work, "modules")
        os.mkdir(modules)
        config = os.path.join(self.work, "openssl.cnf")
        with open(config, "w") as file:
            file.write("openssl_conf = init\n[init]\nproviders = providers\n"
                       "[providers]\nhostile = hostile\n[hostile]\nactivate = 1\n")
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        status, out, err = self.hook("install", chain, env={
            "OPENSSL_CONF": config, "OPENSSL_MODULES": modules, "OPENSSL_ENGINES": modules})
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)

    def test_a_warning_while_proc_shows_every_process(self):
        chain = make_certificate(self.work, ["example.test"])
        self.serve()
        warning = ("cert-upload-deploy: warning: /proc is mounted without hidepid=2, so every "
                   "user sees the hook's processes and the names it uploads; see SECURITY in "
                   "cert-upload-deploy(8)")
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertIn(warning, err)
        self.assertIn(warning.encode(), self.log.text())
        if run(["mount", "-o", "remount,hidepid=2", "/proc"]).returncode != 0:
            self.skipTest("/proc cannot be remounted here")
        try:
            status, out, err = self.hook("install", chain)
        finally:
            run(["mount", "-o", "remount,hidepid=0", "/proc"])
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("hidepid", err)

"""cert-upload-deploy against a local attacker: an unprivileged account
(nobody, uid 65534) that races the hook in folders it can write, watches
/proc, takes the service's port while the service is down; hostile
certificates and chain files; a service whose answer forges an outcome; and
a hook stopped in the middle of its upload."""

import contextlib
import fcntl
import http.server
import json
import os
import pty
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, HOOK, HOOK_ENV, PASSWORD, PENDING, STATE,
                            STEPS, USER, DeployTestCase, TlsPeer, make_certificate, pending, run,
                            write_account)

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

# Watches the processes of its own user (the service user's) but those of the
# service (SKIP: pids, and their children). MODE inspect: stops each one as it
# appears (after each exec), notes its ids, whether SECRET is in its
# environment, and copies each of its descriptors with pidfd_getfd, keeping
# the copies of the lock (LOCK: device:inode), then lets it go on. MODE
# freeze:COMM: stops each process named COMM for good. Prints "watching"
# when it has looked once, then at the end a JSON report.
WATCH_SERVICE_USER = r"""
import ctypes, json, os, signal, sys, time
mode, skip, lock, secret, stop, seconds = sys.argv[1:7]
skip = {int(pid) for pid in skip.split(",")} | {os.getpid()}
lock = tuple(int(part) for part in lock.split(":"))
libc = ctypes.CDLL(None, use_errno=True)
PIDFD_GETFD = 438


# The ids of a stopped process, whether SECRET is in its environment (None
# when it cannot be read), and how many copies of the lock it gave.
def inspect(pid):
    global copied_any
    with open(f"/proc/{pid}/status") as file:
        ids = {line.split(":")[0]: line.split()[1:] for line in file
               if line.startswith(("Uid:", "Gid:", "Groups:"))}
    leaked, lock_copies = None, 0
    try:
        with open(f"/proc/{pid}/environ", "rb") as file:
            leaked = secret.encode() in file.read()
        pidfd = os.pidfd_open(pid)
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                copy = libc.syscall(PIDFD_GETFD, pidfd, int(fd), 0)
                if copy < 0:
                    continue
                copied_any = True
                info = os.fstat(copy)
                if (info.st_dev, info.st_ino) == lock:
                    copies.append(copy)
                    lock_copies += 1
                else:
                    os.close(copy)
        finally:
            os.close(pidfd)
    except OSError:
        pass   # a process of other ids hides these from this user
    return {"ids": ids, "secret": leaked, "lock": lock_copies}


seen, frozen, copies, copied_any = [], [], [], False
done = set()
deadline = time.monotonic() + float(seconds)
first = True
while time.monotonic() < deadline and not os.path.exists(stop):
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        pid = int(entry)
        try:
            if os.stat(f"/proc/{pid}").st_uid != os.getuid():
                continue
            with open(f"/proc/{pid}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
            if int(fields[1]) in skip:
                skip.add(pid)
                continue
            with open(f"/proc/{pid}/comm") as file:
                comm = file.read().strip()
            if (pid, comm) in done:
                continue
            if mode.startswith("freeze:"):
                if comm == mode[len("freeze:"):]:
                    os.kill(pid, signal.SIGSTOP)
                    frozen.append(pid)
                    done.add((pid, comm))
                continue
            os.kill(pid, signal.SIGSTOP)
        except (OSError, IndexError, ValueError):
            continue
        try:
            seen.append({"comm": comm, **inspect(pid)})
            done.add((pid, comm))
        except OSError:
            pass
        finally:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
    if first:
        print("watching", flush=True)
        first = False
for pid in frozen:
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
print(json.dumps({"seen": seen, "frozen": len(frozen), "copied_any": copied_any,
                  "lock_copies": len(copies)}))
"""

# Copies descriptors 0, 1 and 2 of every new process of its own user (the
# service user's) but those of the service (SKIP: pids, and their children),
# keeping each pipe and terminal and closing the rest (/dev/null, files).
# At the end it writes a line onto each terminal copy and reads what is typed
# there for 3 s. Prints "watching" when it has looked once, then a JSON
# report: the kept descriptors (pipe:INODE, terminal:DEVICE) and what it
# read.
KEEP_STANDARD_FDS = r"""
import ctypes, json, os, select, signal, stat, sys, time
skip, stop, seconds = sys.argv[1:4]
skip = {int(pid) for pid in skip.split(",")} | {os.getpid()}
libc = ctypes.CDLL(None, use_errno=True)
null = os.stat("/dev/null").st_rdev
done, kept = set(), []
deadline = time.monotonic() + float(seconds)
first = True
while time.monotonic() < deadline and not os.path.exists(stop):
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        pid = int(entry)
        try:
            if os.stat(f"/proc/{pid}").st_uid != os.getuid():
                continue
            with open(f"/proc/{pid}/stat") as file:
                if int(file.read().rsplit(")", 1)[1].split()[1]) in skip:
                    skip.add(pid)
                    continue
            with open(f"/proc/{pid}/comm") as file:
                comm = file.read().strip()
            if (pid, comm) in done:
                continue
            os.kill(pid, signal.SIGSTOP)
        except (OSError, IndexError, ValueError):
            continue
        done.add((pid, comm))
        try:
            pidfd = os.pidfd_open(pid)
            for fd in (0, 1, 2):
                copy = libc.syscall(438, pidfd, fd, 0)
                if copy < 0:
                    continue
                info = os.fstat(copy)
                if stat.S_ISFIFO(info.st_mode):
                    kept.append((copy, f"pipe:{info.st_ino}"))
                elif stat.S_ISCHR(info.st_mode) and info.st_rdev != null:
                    kept.append((copy, f"terminal:{info.st_rdev}"))
                else:
                    os.close(copy)
            os.close(pidfd)
        except OSError:
            pass
        finally:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
    if first:
        print("watching", flush=True)
        first = False
read = b""
for copy, kind in kept:
    if kind.startswith("terminal:"):
        try:
            os.write(copy, b"[written by nobody]\n")
            if select.select([copy], [], [], 3)[0]:
                read += os.read(copy, 100)
        except OSError:
            pass
print(json.dumps({"kept": [kind for copy, kind in kept],
                  "read": read.decode(errors="replace")}))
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
    """A service on 127.0.0.1:8000 that takes the login and answers every
    upload with STATUS (a refusal, 500) and BODY; or refuses the login with
    status 403 and LOGIN; or gives a token on its first TOKENS pages only."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, body, login=None, tokens=None, status=500):
        self.body = body
        self.status = status
        self.login = login
        self.pages = tokens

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
                if outer.pages is not None:
                    outer.pages -= 1
                    if outer.pages < 0:
                        self.answer(200, b"<html>no token here</html>")
                        return
                self.answer(200, b'<meta name="csrf-token" content="%s">' % (b"t" * 40))

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path.startswith("/api/auth/login") and outer.login is not None:
                    self.answer(403, outer.login)
                elif self.path.startswith("/api/auth/login"):
                    self.answer(200, b'{"status":"ok"}')
                else:
                    self.answer(outer.status, outer.body)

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
        self.assertIn(f"{link}: no longer a regular file", err)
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

    def test_status_reads_nothing_in_an_untrusted_state_folder(self):
        """status makes deploy's check of the state folder, and reads no
        record there unless it passed: not one of nobody's, nor one whose
        saved/ its group may write, where a record is a link to a file of
        root's."""
        secret = "/etc/cert-upload-secret"
        with open(secret, "w") as file:
            file.write("since secret-line\ncertificate secret-line\n")
        os.chmod(secret, 0o600)
        self.addCleanup(os.unlink, secret)
        chain = make_certificate(self.work, ["example.test"])
        shutil.copyfile(chain, os.path.join(CERT_DIR, "example.test.pem"))
        shared = "/var/lib/cert-upload/shared"
        write_settings(f"state_dir = {shared}\n")
        for label, owner, saved_mode, refused in [
            ("nobody's", NOBODY, 0o700, f"{shared}: owned by user {NOBODY}"),
            ("group-writable saved/", 0, 0o770, f"{shared}/saved: mode 770 lets group"),
        ]:
            with self.subTest(label):
                shutil.rmtree(shared, ignore_errors=True)
                for folder in ("pending", "saved"):
                    os.makedirs(os.path.join(shared, folder), mode=0o700)
                os.chmod(os.path.join(shared, "saved"), saved_mode)
                for name in ("example.test", "other.test"):
                    os.symlink(secret, os.path.join(shared, "pending", name))
                os.chown(shared, owner, owner)
                status, out, err = self.hook("status")
                self.assertEqual(status, 1, out + err)
                self.assertIn(f"FAIL: {refused}", out)
                self.assertNotIn("secret-line", out + err)
                self.assertNotIn("pending", out)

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


class ServiceUserTest(AttackTestCase):
    """What runs as the service user, who may read the environment of their
    own processes, copy their descriptors and stop them: no secret of the
    client's, no lock, none of root's groups, and no way to hold the hook."""

    def setUp(self):
        super().setUp()
        os.chown(CERT_DIR, NOBODY, NOBODY)
        self.service = self.serve(uid=NOBODY)

    def watch(self, mode, secret="-"):
        lock = os.stat(os.path.join(STATE, "lock")) if os.path.exists(STATE) else None
        watcher = Attacker(WATCH_SERVICE_USER, mode, str(self.service.process.pid),
                           f"{lock.st_dev}:{lock.st_ino}" if lock else "0:0", secret,
                           seconds=120)
        self.assertEqual(watcher.wait_for_line(), "watching\n")
        return watcher

    def test_a_clean_environment_no_lock_and_the_users_own_ids(self):
        chain = make_certificate(self.work, NAMES)
        key = os.path.join(self.work, "privkey.pem")
        write_settings("service_user = nobody\n")
        self.assertEqual(self.hook("install", chain)[0], 0)   # the lock file exists now
        token = "dns-token-" + secrets.token_hex(8)
        watcher = self.watch("inspect", token)
        blocked = False
        try:
            # As lego runs its hook, a DNS provider's token in the environment,
            # from a root with supplementary groups.
            result = run(["setpriv", "--groups=4,27", "--", HOOK],
                         env={**HOOK_ENV, "LEGO_CERT_PATH": chain, "LEGO_CERT_KEY_PATH": key,
                              "DNS_API_TOKEN": token})
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            # A copy of the lock the watcher took would hold this run for good.
            try:
                self.hook("install", chain, timeout=20)
            except subprocess.TimeoutExpired:
                blocked = True
        finally:
            report = json.loads(watcher.stop())
        self.assertIn("cert-upload", {process["comm"] for process in report["seen"]})
        for process in report["seen"]:
            self.assertEqual(process["ids"], {"Uid": [str(NOBODY)] * 4, "Gid": [str(NOBODY)] * 4,
                                              "Groups": []}, process)
            # None: caught as setpriv changed ids, before it ran the command,
            # when this user cannot read its environment.
            self.assertIsNot(process["secret"], True, process)
        if not report["copied_any"]:
            self.skipTest("pidfd_getfd is refused here (Yama's ptrace_scope)")
        self.assertEqual(report["lock_copies"], 0, report["seen"])
        self.assertFalse(blocked, "the next run waited for a copy of the lock")

    def test_a_stopped_step_is_killed_after_the_timeout(self):
        chain = make_certificate(self.work, ["example.test"])
        write_settings("service_user = nobody\ntimeout = 2\n")
        # The tool is ended at the limit (SIGTERM, and SIGCONT after it).
        for comm, message, exit_status in [
                ("rm", "rm, run as nobody, killed after 2 s (the timeout setting)", 1),
                ("sh", "/bin/sh, run as nobody, killed after 2 s (the timeout setting)", 1),
                ("cert-upload", "cert-upload stopped after 2 s", 124)]:
            with self.subTest(comm):
                watcher = self.watch("freeze:" + comm)
                try:
                    # A step of a few milliseconds may end before the watcher
                    # sees it: then the run succeeds, and is made again.
                    for _ in range(10):
                        shutil.rmtree(PENDING, ignore_errors=True)
                        started = time.monotonic()
                        status, out, err = self.hook("install", chain, timeout=30)
                        if status != 0:
                            break
                finally:
                    report = json.loads(watcher.stop())
                self.assertGreater(report["frozen"], 0, "nothing was stopped")
                self.assertLess(time.monotonic() - started, 2 + 8)
                self.assertEqual(status, exit_status, out + err)
                self.assertIn(message, err)
                self.assertEqual(pending(), ["example.test"])
                with open(os.path.join(STATE, "lock"), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


class ServiceUserDescriptorTest(AttackTestCase):
    """The service user copies descriptors 0 to 2 of each of its processes as
    they start: the steps run as that user (rm, dd, sh) get no terminal and
    no pipe of root's, so a copy neither holds the hook (current with a chain
    that never ends, status), nor the caller's pipes after the hook ended,
    nor reads or writes the terminal the hook runs on. (The user's own
    shells make pipes of their own, which they may keep.)"""

    def setUp(self):
        super().setUp()
        os.chown(CERT_DIR, NOBODY, NOBODY)
        self.service = self.serve(uid=NOBODY)
        write_settings("service_user = nobody\ntimeout = 5\n")
        self.chain = make_certificate(self.work, ["example.test"])
        self.key = os.path.join(self.work, "privkey.pem")
        status, out, err = self.hook("install", "--key", self.key, self.chain)
        self.assertEqual(status, 0, out + err)
        other = os.path.join(self.work, "other")
        self.other = make_certificate(other, ["example.test"])
        self.other_key = os.path.join(other, "privkey.pem")

    def terminal(self):
        """A new pty pair (master, slave) in a devpts of this namespace."""
        os.makedirs("/dev/pts", exist_ok=True)
        if not os.path.ismount("/dev/pts"):
            subprocess.run(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666",
                            "devpts", "/dev/pts"], check=True)
        if not os.path.exists("/dev/ptmx"):
            os.symlink("pts/ptmx", "/dev/ptmx")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.chmod(os.ttyname(slave), 0o620)
        return master, slave

    def test_no_standard_descriptor_of_roots_reaches_the_service_user(self):
        def truncate_chain():
            with open(os.path.join(CERT_DIR, "example.test.pem"), "w") as file:
                file.write("-----BEGIN CERTIFICATE-----\nMIIB\n")
        for label, args, prepare, on_terminal in [
                ("current, a chain without its end", ["current", "--key", self.key, self.chain],
                 truncate_chain, False),
                ("status", ["status"], None, False),
                ("install, output read to its end", ["install", "--key", self.other_key, self.other],
                 None, False),
                ("install on a terminal", ["install", "--key", self.key, self.chain], None, True)]:
            with self.subTest(label):
                if prepare:
                    prepare()
                stdio = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
                         "stderr": subprocess.PIPE}
                if on_terminal:
                    master, slave = self.terminal()
                    stdio = {"stdin": slave, "stdout": slave, "stderr": slave}
                    roots = {f"terminal:{os.fstat(slave).st_rdev}"}
                watcher = Attacker(KEEP_STANDARD_FDS, str(self.service.process.pid), seconds=200)
                self.assertEqual(watcher.wait_for_line(), "watching\n")
                process = subprocess.Popen([HOOK, *args], env=HOOK_ENV, **stdio)
                if not on_terminal:
                    roots = {f"pipe:{os.fstat(pipe.fileno()).st_ino}"
                             for pipe in (process.stdout, process.stderr)}
                ended = True
                try:
                    # Reads to the end of both pipes, as a caller that takes
                    # the whole output does.
                    process.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    ended = False
                if on_terminal:
                    os.write(master, b"typed-by-root\n")
                report = json.loads(watcher.stop())
                process.communicate(timeout=30)
                shown = b""
                if on_terminal:
                    while select.select([master], [], [], 0.2)[0]:
                        shown += os.read(master, 65536)
                self.assertTrue(ended, "the hook, or its output, was held by a copy")
                self.assertEqual(roots & set(report["kept"]), set())
                self.assertNotIn("typed-by-root", report["read"])
                self.assertNotIn(b"written by nobody", shown)
                with open(os.path.join(STATE, "lock"), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


class ToolTrustTest(AttackTestCase):
    """The tool runs as root with the password on a pipe: found beside the
    hook, it must be root's, writable by root alone and no link, and so must
    every folder above it, or deploy, retry and status refuse it; it never
    runs. A link is refused even to a file that would pass."""

    PREFIX = "/opt/prefix"
    RAN = "/tmp/planted-tool-ran"

    def prefix(self):
        """A copy of the installed hook under PREFIX; returns its path."""
        shutil.rmtree(self.PREFIX, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.PREFIX, True)
        for folder in ("", "sbin", "bin", "lib"):
            os.makedirs(os.path.join(self.PREFIX, folder), exist_ok=True)
            os.chmod(os.path.join(self.PREFIX, folder), 0o755)
        shutil.copytree(STEPS, os.path.join(self.PREFIX, "lib", "cert-upload-deploy"))
        shutil.copy2(HOOK, os.path.join(self.PREFIX, "sbin"))
        return os.path.join(self.PREFIX, "sbin", "cert-upload-deploy")

    def plant(self, path, uid=0, gid=0, mode=0o755):
        with open(path, "w") as file:
            file.write(f"#!/bin/sh\ncat <&3 >{self.RAN}\n")
        os.chown(path, uid, gid)
        os.chmod(path, mode)

    def test_a_tool_others_could_change_never_runs(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        folder = os.path.join(self.PREFIX, "bin")
        tool = os.path.join(folder, "cert-upload")
        for label, setup, problem in [
                ("a folder of nobody's", lambda: (os.chown(folder, NOBODY, NOBODY),
                                                 self.plant(tool)),
                 f"{folder}: owned by user 65534; fix: chown root {folder}"),
                ("a group-writable folder", lambda: (os.chown(folder, 0, NOBODY),
                                                    os.chmod(folder, 0o775), self.plant(tool)),
                 f"{folder}: mode 775 lets group or others write; fix: chmod go-w {folder}"),
                ("a tool of nobody's", lambda: self.plant(tool, NOBODY, NOBODY),
                 f"{tool}: owned by user 65534; fix: chown root {tool}"),
                ("a group-writable tool", lambda: self.plant(tool, 0, NOBODY, 0o775),
                 f"{tool}: mode 775 lets group or others write; fix: chmod go-w {tool}"),
                ("a link to the installed tool",
                 lambda: os.symlink("/usr/local/bin/cert-upload", tool),
                 f"{tool}: is a symbolic link; fix: put the real path in its place")]:
            with self.subTest(label):
                hook = self.prefix()
                setup()
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.RAN)
                shutil.rmtree(PENDING, ignore_errors=True)
                for args in (("install", chain), ("retry",), ("status",)):
                    result = run([hook, *args], env=HOOK_ENV)
                    out, err = result.stdout.decode(), result.stderr.decode()
                    self.assertEqual(result.returncode, 1, out + err)
                    self.assertFalse(os.path.exists(self.RAN), args)
                    if args[0] == "status":
                        self.assertIn(f"FAIL: {problem}\n", out)
                        self.assertNotIn("OK: cert-upload", out)
                    else:
                        self.assertIn(f"cert-upload-deploy: {problem}\n", err)
                        self.assertEqual(pending(), sorted(NAMES))
                self.assertEqual(service.uploads(), {})
        # A tree of root's, the tool a copy of the installed one, is used.
        hook = self.prefix()
        shutil.copy2("/usr/local/bin/cert-upload", tool)
        result = run([hook, "retry"], env=HOOK_ENV)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertUploaded(service, chain, NAMES)

    def test_links_to_trusted_files_are_refused(self):
        """A link is refused where a real path is wanted, even when what it
        leads to is root's and writable by root alone."""
        chain = make_certificate(self.work, ["example.test"])
        self.serve()
        real_settings = "/etc/cert-upload-real.conf"
        with open(real_settings, "w") as file:
            file.write("timeout = 30\n")
        os.chmod(real_settings, 0o644)
        self.addCleanup(os.unlink, real_settings)
        real_state, linked_state = "/var/lib/cert-upload/real", "/var/lib/cert-upload/linked"
        os.makedirs(real_state)
        os.chmod(real_state, 0o755)
        self.addCleanup(shutil.rmtree, real_state, True)
        for link, target, settings, problem in [
                (CONFIG, real_settings, None, f"{CONFIG}: is a symbolic link, not a regular file"),
                (linked_state, real_state, f"state_dir = {linked_state}\n",
                 f"{linked_state}: is a symbolic link; fix: put the real path in its place")]:
            with self.subTest(link):
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                if settings:
                    write_settings(settings)
                os.symlink(target, link)
                try:
                    status, out, err = self.hook("install", chain)
                finally:
                    os.unlink(link)
                self.assertEqual(status, 1, out + err)
                self.assertIn(problem, err)
                self.assertFalse(os.path.exists(os.path.join(CERT_DIR, "example.test.pem")))


class FullStateTest(AttackTestCase):
    """A state folder too full to keep a pending name's pair refuses the run
    before anything is installed; no retry ever installs a chain beside
    another's key, nor an older pair over a newer one."""

    SMALL = "/var/lib/cert-upload/small"

    def test_a_full_state_folder_never_leads_to_a_stale_pair(self):
        if os.sysconf("SC_PAGESIZE") != 4096:
            self.skipTest("the key below fills two pages of 4 KiB, not of this size")
        os.makedirs(self.SMALL, exist_ok=True)
        if run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "deploy-small",
                self.SMALL]).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(run, ["umount", self.SMALL])
        state = os.path.join(self.SMALL, "deploy")
        old = make_certificate(os.path.join(self.work, "old"), ["example.test"])
        new = make_certificate(os.path.join(self.work, "new"), ["example.test"],
                               key_type="rsa-large")
        old_key, new_key = (os.path.join(os.path.dirname(chain), "privkey.pem")
                            for chain in (old, new))
        self.serve()
        filler = os.path.join(self.SMALL, "filler")
        refused = []
        for free in range(2, 7):
            with self.subTest(free_pages=free):
                shutil.rmtree(state, ignore_errors=True)
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                # The old pair pending (a login refused), then the new one
                # with FREE pages left.
                write_settings(f"state_dir = {state}\n")
                write_account(password="wrong")
                self.assertEqual(self.hook("install", "--key", old_key, old)[0], 1)
                vfs = os.statvfs(self.SMALL)
                with open(filler, "wb") as file:
                    file.write(b"f" * ((vfs.f_bavail - free) * vfs.f_frsize))
                status, out, err = self.hook("install", "--key", new_key, new)
                self.assertEqual(status, 1, out + err)
                if "full, or cannot be written" in err:
                    refused.append(free)
                    self.assertIn(f"{state}: full, or cannot be written: the chain and key of "
                                  "example.test cannot be kept", err)
                self.assertPair()
                installed = self.installed("example.test")
                os.unlink(filler)
                write_account()
                status, out, err = self.hook("retry")
                self.assertEqual(status, 0, out + err)
                self.assertPair()
                self.assertEqual(self.installed("example.test"), installed)
        self.assertNotEqual(refused, [], "no run found the state folder full")

    def test_retry_removes_a_saved_pair_that_is_no_pair(self):
        """A saved key that is not the saved chain's (an older copy) is never
        installed: retry removes both copies and the name stays pending."""
        old = make_certificate(os.path.join(self.work, "old"), ["example.test"])
        new = make_certificate(os.path.join(self.work, "new"), ["example.test"])
        old_key, new_key = (os.path.join(os.path.dirname(chain), "privkey.pem")
                            for chain in (old, new))
        service = self.serve()
        write_account(password="wrong")
        self.assertEqual(self.hook("install", "--key", new_key, new)[0], 1)
        saved = os.path.join(STATE, "saved", "example.test")
        shutil.copy(old_key, saved + ".key")
        write_account()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1, out + err)
        self.assertIn(f"{saved}.key: not the private key of {saved}.pem; both removed, nothing "
                      "of example.test installed", err)
        self.assertFalse(os.path.exists(saved + ".key") or os.path.exists(saved + ".pem"))
        self.assertEqual(pending(), ["example.test"])
        self.assertPair()
        self.assertEqual(service.uploads(), {})

    def assertPair(self):
        """The installed chain and key are a pair."""
        pem, key = (os.path.join(CERT_DIR, "example.test" + suffix) for suffix in (".pem", ".key"))
        public = run(["openssl", "x509", "-in", pem, "-noout", "-pubkey"]).stdout
        self.assertEqual(run(["openssl", "pkey", "-in", key, "-pubout"]).stdout, public)


class ServedCheckTest(AttackTestCase):
    """check_served against listeners that are not the service: one that
    sends the new certificate (it is public) but signs the handshake with
    another key, and one of nobody's that serves the new pair itself."""

    def test_hostile_listeners_on_the_check_port(self):
        new = make_certificate(os.path.join(self.work, "new"), NAMES)
        other = make_certificate(os.path.join(self.work, "other"), NAMES)
        public = os.path.join("/tmp", "served-" + secrets.token_hex(4))
        os.mkdir(public, 0o755)
        self.addCleanup(shutil.rmtree, public)
        for file in ("fullchain.pem", "privkey.pem"):
            shutil.copyfile(os.path.join(self.work, "new", file), os.path.join(public, file))
            os.chmod(os.path.join(public, file), 0o644)
        new_key = os.path.join(self.work, "new", "privkey.pem")
        fingerprint = run(["openssl", "x509", "-in", new, "-noout", "-fingerprint", "-sha256"])
        fingerprint = fingerprint.stdout.decode().strip().partition("=")[2]
        self.serve()
        write_settings("check_served = 127.0.0.1:9443\n")
        for label, plan, uid, why in [
            ("signed with another key",
             [["swap", new, other, os.path.join(self.work, "other", "privkey.pem")]], None,
             "served certificate is not the {} one (served SHA256 none)"),
            ("nobody's", [["serve", os.path.join(public, "fullchain.pem"),
                           os.path.join(public, "privkey.pem")]], NOBODY,
             "not checked: port 9443 is held by a socket of uid 65534, not of service_user "
             "root; what it serves does not count"),
        ]:
            with self.subTest(label):
                peer = TlsPeer(plan, uid=uid)
                try:
                    status, out, err = self.hook("install", "--key", new_key, new)
                    checked, report, _ = self.hook("status")
                finally:
                    seen = peer.stop()
                self.assertEqual(status, 1, out + err)
                self.assertEqual(pending(), sorted(NAMES))
                for name in NAMES:
                    self.assertIn(f"WARN: {name} {why.format('new')}\n", out)
                    self.assertIn(f"{name}: uploaded, but not served; kept as pending", err)
                    with open(os.path.join(PENDING, name)) as record:
                        self.assertIn(f"certificate {fingerprint}\n", record.read())
                    self.assertIn(f"WARN: {name} {why.format('installed')}\n", report)
                self.assertNotIn("served as installed", report)
                self.assertEqual(checked, 1, report)
                # nobody's listener never even gets a handshake.
                self.assertEqual(bool(seen), uid is None, seen)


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

    def test_the_proc_warning_is_status_alone(self):
        """A /proc that shows every process is a WARN line of status, which
        alone leaves its exit status 0; a deploy says nothing of it, and a
        successful one writes nothing to standard error."""
        chain = make_certificate(self.work, ["example.test"])
        self.serve()
        warning = ("WARN: /proc is mounted without hidepid=2, so every user sees the hook's "
                   "processes and the names it uploads; see SECURITY in cert-upload-deploy(8)\n")
        status, out, err = self.hook("install", chain)
        self.assertEqual((status, err), (0, ""), out)
        self.assertNotIn("hidepid", out)
        self.assertNotIn(b"hidepid", self.log.text())
        status, out, err = self.hook("status")
        self.assertEqual(status, 0, out + err)
        self.assertIn(warning, out)
        if run(["mount", "-o", "remount,hidepid=2", "/proc"]).returncode != 0:
            self.skipTest("/proc cannot be remounted here")
        try:
            status, out, err = self.hook("status")
        finally:
            run(["mount", "-o", "remount,hidepid=0", "/proc"])
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("hidepid", out + err)

"""What the attack cases share: an attacker's loops, run as nobody (uid
65534) while the hook runs, a root-only target file the attacker aims the
hook at, and a service that forges its refusal body."""

import http.server
import os
import secrets
import subprocess
import threading

from deploy_support import DeployTestCase, write_account, write_config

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
    write_config(text, 0o600)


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

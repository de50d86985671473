"""What cert-upload-deploy's suites share: the installed hook, the Flask
administration service (testing/admin_app.py) run as a process, the
certificates of testing/certificates.py, the account and settings files, and
a socket at /dev/log that keeps what the system log was sent.

Run only through run_tests.sh, inside its private namespace."""

import contextlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from urllib.parse import unquote_to_bytes

import certificates
from certificates import make_certificate

HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN_APP = os.path.join(os.path.dirname(certificates.__file__), "admin_app.py")
MAN_PAGE = os.path.join(HERE, "..", "man", "cert-upload-deploy.8")
LIB_DIR = os.path.join(HERE, "..", "lib")
TLS_PEER = os.path.join(HERE, "tls_peer.py")

HOOK = "/usr/local/sbin/cert-upload-deploy"
STEPS = "/usr/local/lib/cert-upload-deploy"
CERT_DIR = "/opt/quorvane/config/webadmin/conf/certs"
ACCOUNT = "/etc/cert-upload/account"
CONFIG = "/etc/cert-upload/deploy.conf"
STATE = "/var/lib/cert-upload/deploy"
PENDING = os.path.join(STATE, "pending")
UPLOADED = os.path.join(STATE, "uploaded")
USER, PASSWORD = "webadmin", "p@ss word' \"$x\" \\n;"

NAMES = ["example.test", "*.example.test"]
NAME = "example.test"
# What the served check sends as the server name of each of NAMES, and a
# check_served setting for a peer of the test's own.
CHECKED_NAMES = {"example.test", "cert-upload-check.example.test"}
CHECK_PORT = "check_served = 127.0.0.1:9443\n"

# The environment a renewal client hands its hook: a PATH that leads nowhere
# useful first, so the hook must not depend on it.
HOOK_ENV = {"PATH": "/nonexistent:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}


def run(args, timeout=30, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("capture_output", True)
    return subprocess.run(args, timeout=timeout, **kwargs)


class LogSocket:
    """A datagram socket at /dev/log that keeps every message sent to it."""

    def __init__(self, path="/dev/log"):
        self.path = path
        self.messages = []
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        self._sock.bind(path)
        self._sock.settimeout(0.1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                self.messages.append(self._sock.recv(65536))
            except socket.timeout:
                continue

    def text(self):
        time.sleep(0.2)  # let the reader take what is queued
        return b"\n".join(self.messages)

    def close(self):
        if self._stop.is_set():
            return
        self._stop.set()
        self._thread.join()
        self._sock.close()
        os.unlink(self.path)


class DevelopmentService:
    """The project's Flask administration service on 127.0.0.1:8000, run as
    root or as the user UID, serving each uploaded certificate over TLS on
    127.0.0.1:8443 with the NAME.key it finds in CERTS when the upload
    arrives."""

    def __init__(self, store, user=USER, password=PASSWORD, uid=None, certs=CERT_DIR):
        self.store = store
        os.makedirs(store, exist_ok=True)
        as_user = []
        if uid is not None:
            os.chown(store, uid, uid)
            folder = os.path.dirname(store)   # the test's own, made 0700
            os.chmod(folder, os.stat(folder).st_mode | 0o005)
            as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        self.log_path = store + ".log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [*as_user, "/usr/bin/python3", ADMIN_APP, "--store", store, "--user=" + user,
                 "--password=" + password, "--certs", certs],
                stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 15
        while True:
            with socket.socket() as probe, socket.socket() as tls_probe:
                if (probe.connect_ex(("127.0.0.1", 8000)) == 0
                        and tls_probe.connect_ex(("127.0.0.1", 8443)) == 0):
                    return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the administration service did not start")
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def log(self):
        with open(self.log_path, "rb") as file:
            return file.read().decode(errors="replace")

    def uploads(self):
        """{domain: [body, ...]} in the order the service stored them."""
        result = {}
        for entry in sorted(os.listdir(self.store)):
            if not entry.endswith(".query"):
                continue
            base = os.path.join(self.store, entry[:-len(".query")])
            with open(base + ".query", "rb") as query, open(base + ".body", "rb") as body:
                # The tool sends the domain last and `&` in it as it is.
                prefix, _, domain = query.read().partition(b"&domain=")
                assert prefix == b"ktype=pub", prefix
                domain = unquote_to_bytes(domain)
                result.setdefault(domain, []).append(body.read())
        return result


class TlsPeer:
    """tls_peer.py on 127.0.0.1:PORT with PLAN (its steps, paths in them
    readable by the user), run as root or as the user UID."""

    def __init__(self, plan, port=9443, uid=None):
        with open(TLS_PEER) as file:
            code = file.read()
        as_user = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                                          "--clear-groups"]
        self.process = subprocess.Popen(
            [*as_user, "/usr/bin/python3", "-c", code, str(port), json.dumps(plan)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd="/")
        if self.process.stdout.readline() != b"listening\n":
            self.process.kill()
            self.process.wait()
            raise RuntimeError("the TLS peer did not start")

    def stop(self):
        """Ends it; returns its lines, (step, server name) for each connection."""
        self.process.kill()
        out, _ = self.process.communicate(timeout=10)
        return [tuple(line.split(" ", 1)) for line in out.decode().splitlines()]


def sni(name):
    """The server name a TLS client sends for NAME: a wildcard's `*` made a label."""
    return "www" + name[1:] if name.startswith("*.") else name


def served(name, ca=None):
    """The certificate (DER) that 127.0.0.1:8443 serves for NAME. With CA (PEM
    text) the chain must verify against it for that host name."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if ca is None:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    else:
        context.load_verify_locations(cadata=ca)
    with socket.create_connection(("127.0.0.1", 8443), timeout=10) as raw, \
            context.wrap_socket(raw, server_hostname=sni(name)) as tls:
        return tls.getpeercert(binary_form=True)


def write_config(text, mode=0o644):
    with open(CONFIG, "w") as file:
        file.write(text)
    os.chmod(CONFIG, mode)


def write_account(user=USER, password=PASSWORD, mode=0o600, content=None):
    os.makedirs(os.path.dirname(ACCOUNT), exist_ok=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(ACCOUNT)
    with open(ACCOUNT, "wb") as file:
        file.write(content if content is not None
                   else (user + "\n" + password + "\n").encode())
    os.chmod(ACCOUNT, mode)


def pending():
    return sorted(os.listdir(PENDING)) if os.path.isdir(PENDING) else []


WARN = "WARN: {} served certificate is not the new one (served SHA256 {})"


def read(path):
    with open(path, "rb") as file:
        return file.read()


def leftovers():
    """Files of the hook's own in the certificate and state directories:
    everything but the installed files, the lock and the records."""
    found = [os.path.join(CERT_DIR, entry) for entry in os.listdir(CERT_DIR)
             if not re.fullmatch(r".+\.(pem|key)", entry) or entry.startswith(".")]
    for top, _, files in os.walk(STATE):
        found += [os.path.join(top, f) for f in files
                  if top not in (PENDING, UPLOADED) and f != "lock"]
    return sorted(found)


def public_key(args):
    return run(["openssl", *args]).stdout


class DeployTestCase(unittest.TestCase):
    """Each test starts with an empty certificate directory, state and log."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.environ.get("DEPLOY_TESTS_PRIVATE") != "1" or not os.access(HOOK, os.X_OK):
            raise RuntimeError("run this suite through run_tests.sh BUILD_DIR")

    def setUp(self):
        for path in ("/opt/quorvane", STATE):
            shutil.rmtree(path, ignore_errors=True)
        os.makedirs("/etc/cert-upload", exist_ok=True)
        for entry in os.listdir("/etc/cert-upload"):
            path = os.path.join("/etc/cert-upload", entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        os.makedirs(CERT_DIR)
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)
        self.log = LogSocket()
        self.addCleanup(self.log.close)
        self.services = []
        self.addCleanup(self.stop_services)

    def serve(self, **options):
        self.stores = getattr(self, "stores", 0) + 1
        service = DevelopmentService(os.path.join(self.work, f"store{self.stores}"), **options)
        self.services.append(service)
        return service

    def stop_services(self):
        while self.services:
            self.services.pop().stop()

    def hook(self, *args, env=None, timeout=60, cwd=None):
        """Runs the installed hook; returns (status, stdout, stderr) as text."""
        result = run([HOOK, *args], env={**HOOK_ENV, **(env or {})}, timeout=timeout, cwd=cwd)
        return (result.returncode, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace"))

    def functions(self):
        """The installed steps without the entry script, to call one on its own."""
        library = os.path.join(self.work, "hook-functions.sh")
        with open(library, "w") as out:
            for top, _, files in sorted(os.walk(STEPS)):
                for step in sorted(files):
                    out.write(f". {os.path.join(top, step)}\n")
        return library

    def installed(self, name):
        with open(os.path.join(CERT_DIR, name + ".pem"), "rb") as file:
            return file.read()

    def assertUploaded(self, service, chain, names):
        """Each name's installed file and its last upload are the chain's bytes."""
        with open(chain, "rb") as file:
            expected = file.read()
        uploads = service.uploads()
        for name in names:
            self.assertEqual(self.installed(name), expected, name)
            self.assertIn(os.fsencode(name), uploads, f"{name} never uploaded: {uploads.keys()}")
            self.assertEqual(uploads[os.fsencode(name)][-1], expected, name)


class AccountTestCase(DeployTestCase):
    """Each test starts with the account file written."""

    def setUp(self):
        super().setUp()
        write_account()

    def assertNothingInstalled(self, before=()):
        self.assertEqual(sorted(os.listdir(CERT_DIR)), sorted(before))


class PairTestCase(DeployTestCase):
    """A renewal's chain and key, and the pair installed for NAME."""

    def renewal(self, label, ca=None):
        chain = make_certificate(os.path.join(self.work, label), [NAME], ca=ca)
        return chain, os.path.join(os.path.dirname(chain), "privkey.pem")

    def assertPair(self, chain):
        """NAME.pem is CHAIN's bytes and NAME.key its key."""
        with open(chain, "rb") as file:
            self.assertEqual(self.installed(NAME), file.read())
        self.assertEqual(
            public_key(["pkey", "-in", os.path.join(CERT_DIR, NAME + ".key"), "-pubout"]),
            public_key(["x509", "-in", chain, "-noout", "-pubkey"]))

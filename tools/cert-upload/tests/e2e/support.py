"""What every end-to-end test shares: the binary, the certificate directory,
the fake service's lifetime and the checks of a run's report."""

import collections
import contextlib
import os
import shutil
import subprocess
import unittest

from fake_service import HOST, PORT, AdminService, FakeService

BINARY = os.environ.get("CERT_UPLOAD_BINARY", "")
CERT_DIR = "/opt/quorvane/config/webadmin/conf/certs"
SCRATCH_ROOT = "/opt/quorvane"
USER, PASSWORD = b"admin", b"secret"
PEM = b"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"

# The tool must talk to the service directly: a proxy named here leads nowhere.
TOOL_ENV = {
    "PATH": "/usr/bin:/bin",
    "LC_ALL": "C",
    **{name: "http://127.0.0.1:9" for name in (
        "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")},
}

Result = collections.namedtuple("Result", "status stdout stderr")


class Err:
    """An expected report line ending in a tool-chosen error text: the fixed
    prefix, then a non-empty text on the same line (holding `contains`)."""

    def __init__(self, prefix, contains=b""):
        self.prefix, self.contains = prefix, contains

    def __repr__(self):
        return f"Err({self.prefix!r}, contains={self.contains!r})"


def _opt_is_private_tmpfs():
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields, _, rest = line.partition(" - ")
            if fields.split()[4] == "/opt" and rest.split()[0] == "tmpfs":
                return True
    return False


class ToolTestCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        # Outside the harness the tool would reach the real /opt and port 8000.
        if not os.access(BINARY, os.X_OK) or not _opt_is_private_tmpfs():
            raise RuntimeError("run this suite through run_e2e.sh <binary>")

    def setUp(self):
        self.services = []
        self.addCleanup(self._end_case)
        os.makedirs(CERT_DIR)

    @contextlib.contextmanager
    def case(self, name=None, **params):
        """One row of a table: a subtest with its own services and certificates."""
        with self.subTest(name, **params):
            try:
                yield
            finally:
                self._end_case()
            os.makedirs(CERT_DIR)

    def _end_case(self):
        services, self.services = self.services, []
        for service in services:
            service.stop()
        shutil.rmtree(SCRATCH_ROOT, ignore_errors=True)
        for service in services:
            if not service.allow_errors:
                self.assertEqual(service.errors, [], "the tool broke the protocol")

    # --- fixtures -------------------------------------------------------------

    def serve(self, script, host=HOST, port=PORT, allow_errors=False):
        """Starts a fake service for this test or case; its wire errors fail it."""
        service = FakeService(script, host, port).start()
        service.allow_errors = allow_errors
        self.services.append(service)
        return service

    def serve_admin(self, **options):
        admin = AdminService(USER, PASSWORD, **options)
        return admin, self.serve(admin)

    def cert(self, name, content=PEM, mode=None):
        """Writes a certificate file (name relative to the certificate directory)."""
        path = os.path.join(os.fsencode(CERT_DIR), os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)
        if mode is not None:
            os.chmod(path, mode)
        return path

    # --- running the tool -----------------------------------------------------

    def start_tool(self, *operands, argv0=None, prefix=(), env=None, **popen):
        """Starts the tool; `env` adds variables to its environment."""
        args = [os.fsencode(a) for a in (*prefix, argv0 or BINARY, *operands)]
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        executable = shutil.which(prefix[0]) if prefix else BINARY
        return subprocess.Popen(args, executable=executable, env={**TOOL_ENV, **(env or {})},
                                **popen)

    def run_tool(self, *operands, argv0=None, prefix=(), env=None, **popen):
        with self.start_tool(*operands, argv0=argv0, prefix=prefix, env=env,
                             **popen) as process:
            try:
                stdout, stderr = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                self.fail(f"tool still running after 30 s; service saw {self.seen()}")
        return Result(process.returncode, stdout, stderr)

    def login_and_upload(self, *domains, **popen):
        return self.run_tool(USER, PASSWORD, *domains, **popen)

    # --- checks ---------------------------------------------------------------

    def seen(self):
        return [request for service in self.services for request in service.requests]

    def assertRun(self, result, status, stdout=(), stderr=()):
        """Checks the exit status and that each stream holds exactly the given
        lines (bytes without their line feed, or Err for a line with an error
        text)."""
        context = (f"\nstatus {result.status}\nstdout {result.stdout!r}\n"
                   f"stderr {result.stderr!r}\nservice saw {self.seen()}")
        for name, expected, actual in (("stdout", stdout, result.stdout),
                                       ("stderr", stderr, result.stderr)):
            rest = actual
            for line in expected:
                if isinstance(line, Err):
                    head, newline, rest_after = rest.partition(b"\n")
                    self.assertTrue(head.startswith(line.prefix) and newline,
                                    f"{name}: expected {line!r}, got {rest!r}{context}")
                    text = head[len(line.prefix):]
                    self.assertTrue(text.strip(), f"{name}: empty error text{context}")
                    self.assertIn(line.contains, text, f"{name}: {line!r}{context}")
                    rest = rest_after
                else:
                    whole = line + b"\n"
                    self.assertEqual(rest[:len(whole)], whole, f"{name}{context}")
                    rest = rest[len(whole):]
            self.assertEqual(rest, b"", f"{name}: unexpected output{context}")
        self.assertEqual(result.status, status, f"exit status{context}")

    def assertTargets(self, expected):
        """The requests the service saw, as (method, target), in order."""
        self.assertEqual([(r.method, r.target) for r in self.seen()], list(expected))


LOGIN_TARGETS = [(b"GET", b"/login.html"), (b"POST", b"/api/auth/login")]


def upload_targets(*domains):
    targets = []
    for domain in domains:
        targets += [(b"GET", b"/login.html"),
                    (b"POST", b"/api/cert/upload?ktype=pub&domain=" + os.fsencode(domain))]
    return targets

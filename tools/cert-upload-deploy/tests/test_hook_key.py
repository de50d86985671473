"""The private key that goes with each chain: where each client's key comes
from, the pair check before anything is installed, the key file's modes at
every moment, key bytes kept out of every output, temporary files of a killed
run, what the service then serves (check_served), `status`, and `retry` of
chosen names."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, HOOK, HOOK_ENV, PENDING, STATE,
                            DeployTestCase, facts, make_certificate, pending, run, served,
                            write_account)

NAMES = ["example.test", "*.example.test"]
WARN = "WARN: {} served certificate is not the new one (served SHA256 {})"


def key_of(chain):
    return os.path.join(os.path.dirname(chain), "privkey.pem")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def fingerprint(path):
    text = run(["openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256"]).stdout
    return text.decode().strip().partition("=")[2]


def write_config(text):
    with open(CONFIG, "w") as file:
        file.write(text)
    os.chmod(CONFIG, 0o644)


def leftovers():
    """Files of the hook's own in the certificate and state directories:
    everything but the installed files, the lock and the records."""
    found = [os.path.join(CERT_DIR, entry) for entry in os.listdir(CERT_DIR)
             if not re.fullmatch(r".+\.(pem|key)", entry) or entry.startswith(".")]
    for top, _, files in os.walk(STATE):
        found += [os.path.join(top, f) for f in files
                  if top != PENDING and f != "lock"]
    return sorted(found)


class KeyTestCase(DeployTestCase):

    def setUp(self):
        super().setUp()
        write_account()

    def assertNothingInstalled(self, before=()):
        self.assertEqual(sorted(os.listdir(CERT_DIR)), sorted(before))


class KeyInstallTest(KeyTestCase):

    def test_each_client_hands_its_key_and_the_service_serves_the_pair(self):
        # Each client's way of naming its key, with a key type it makes.
        cases = {
            "certbot": ("p256", lambda chain: ((), {"RENEWED_LINEAGE": os.path.dirname(chain)})),
            "lego": ("rsa", lambda chain: ((), {"LEGO_CERT_PATH": chain,
                                                 "LEGO_CERT_KEY_PATH": key_of(chain)})),
            "dehydrated": ("p384", lambda chain: (("deploy_cert", "example.test", key_of(chain),
                                                   chain, chain, chain, "1"), {})),
            "install --key": ("ed25519", lambda chain: (("install", "--key", key_of(chain),
                                                         chain), {})),
        }
        for label, (key_type, invocation) in cases.items():
            with self.subTest(label):
                chain = make_certificate(os.path.join(self.work, label), NAMES, key_type=key_type)
                service = self.serve()
                args, env = invocation(chain)
                status, out, err = self.hook(*args, env=env)
                self.assertEqual(status, 0, out + err)
                self.assertUploaded(service, chain, NAMES)
                for name in NAMES:
                    key = os.path.join(CERT_DIR, name + ".key")
                    self.assertEqual(read(key), read(key_of(chain)), name)
                    self.assertEqual(os.stat(key).st_mode & 0o7777, 0o600, name)
                    if key_type != "ed25519":  # Python's TLS server has no Ed25519 client here
                        self.assertEqual(facts(served(name)), facts(chain), name)
                self.stop_services()

    def test_a_key_with_cr_lf_line_ends(self):
        chain = make_certificate(self.work, NAMES, key_type="rsa")
        crlf = os.path.join(self.work, "crlf.pem")
        with open(crlf, "wb") as file:
            file.write(read(key_of(chain)).replace(b"\n", b"\r\n"))
        service = self.serve()
        status, out, err = self.hook("install", "--key", crlf, chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(read(os.path.join(CERT_DIR, "example.test.key")), read(key_of(chain)))

    def test_a_key_that_does_not_match_installs_nothing(self):
        chain = make_certificate(os.path.join(self.work, "new"), NAMES)
        other = make_certificate(os.path.join(self.work, "other"), NAMES)
        service = self.serve()
        for label, key in {"another key": key_of(other),
                           "a certificate, no key": chain,
                           "an encrypted key": self.encrypted(key_of(chain)),
                           "two keys": self.joined(key_of(chain), key_of(other)),
                           "missing": os.path.join(self.work, "none.pem")}.items():
            with self.subTest(label):
                status, out, err = self.hook("install", "--key", key, chain)
                self.assertEqual(status, 1, out + err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertIn(key, lines[0])
                if label == "another key":
                    self.assertIn(chain, lines[0])
                self.assertNothingInstalled()
                self.assertEqual(pending(), [])
                self.assertEqual(service.uploads(), {})
                self.assertEqual(leftovers(), [])

    def encrypted(self, key):
        path = os.path.join(self.work, "encrypted.pem")
        run(["openssl", "pkey", "-in", key, "-out", path, "-aes256", "-passout", "pass:x"])
        return path

    def joined(self, *keys):
        path = os.path.join(self.work, "two.pem")
        with open(path, "wb") as out:
            out.write(b"".join(read(key) for key in keys))
        return path

    def test_no_key_given_checks_the_installed_key(self):
        chain = make_certificate(os.path.join(self.work, "new"), NAMES)
        other = make_certificate(os.path.join(self.work, "other"), NAMES)
        service = self.serve()
        # example.test keeps a key of another certificate; *.example.test has none.
        stale = os.path.join(CERT_DIR, "example.test.key")
        shutil.copyfile(key_of(other), stale)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1, out + err)
        self.assertIn("example.test", err)
        self.assertIn("--key", err)
        self.assertEqual(sorted(os.listdir(CERT_DIR)), ["*.example.test.pem", "example.test.key"])
        self.assertEqual(read(stale), read(key_of(other)))
        self.assertEqual(list(service.uploads()), [b"*.example.test"])
        self.assertEqual(pending(), [])
        # The key that matches: installed and uploaded as before.
        shutil.copyfile(key_of(chain), stale)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(read(stale), read(key_of(chain)))
        # A FIFO (or a link) in the key's place is refused, never read.
        os.mkfifo(os.path.join(CERT_DIR, "*.example.test.key"), 0o600)
        status, out, err = self.hook("install", chain, timeout=20)
        self.assertEqual(status, 1, out + err)
        self.assertIn("*.example.test.key: is a symbolic link or no regular file", err)

    def test_modes_existing_key_kept_new_key_0600_with_the_directorys_owner(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        os.chown(CERT_DIR, 0, 4321)
        # (existing key's uid, gid, mode) or None -> the installed key's.
        cases = {
            "group-readable kept": ((1234, 5678, 0o640), (1234, 5678, 0o640)),
            "owner-only kept": ((0, 0, 0o400), (0, 0, 0o400)),
            "readable by others: never again": ((0, 5678, 0o644), (0, 5678, 0o640)),
            "new: the directory's owner and group, 0600": (None, (0, 4321, 0o600)),
        }
        for label, (before, after) in cases.items():
            with self.subTest(label):
                key = os.path.join(CERT_DIR, "example.test.key")
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(key)
                if before:
                    with open(key, "wb") as file:
                        file.write(b"old")
                    os.chown(key, before[0], before[1])
                    os.chmod(key, before[2])
                status, out, err = self.hook("install", "--key", key_of(chain), chain,
                                             "example.test")
                self.assertEqual(status, 0, out + err)
                self.assertUploaded(service, chain, ["example.test"])
                info = os.stat(key)
                self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), after)
                self.assertEqual(read(key), read(key_of(chain)))

    def test_a_key_file_is_never_readable_by_others(self):
        """strace records every system call of every hook process that gives
        a file its mode (each creation and each chmod) and every rename; the
        key's file is followed from the call that created it to NAME.key, so
        the test sees its mode at every moment, not only at the end."""
        chain = make_certificate(self.work, NAMES)
        self.serve()
        # One name keeps a key file (0600) that the hook replaces.
        shutil.copyfile(key_of(chain), os.path.join(CERT_DIR, "example.test.key"))
        os.chmod(os.path.join(CERT_DIR, "example.test.key"), 0o600)
        trace = os.path.join(self.work, "trace")
        result = run(["strace", "-f", "-ff", "-ttt", "-y", "-qq", "-o", trace,
                      "-e", "trace=open,openat,creat,chmod,fchmod,fchmodat,rename,renameat,"
                      "renameat2,link,linkat,unlink,unlinkat",
                      HOOK, "install", "--key", key_of(chain), chain],
                     # A sanitizer build of the tool cannot look for leaks
                     # under ptrace; any other build ignores the variable.
                     env={**HOOK_ENV, "ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        modes, renamed = file_modes(trace, [os.path.join(CERT_DIR, n + ".key") for n in NAMES])
        # Each key is in place before its chain.
        for name in NAMES:
            key, chain = (os.path.join(CERT_DIR, name + suffix) for suffix in (".key", ".pem"))
            self.assertLess(renamed.index(key), renamed.index(chain), renamed)
        for path, history in modes.items():
            self.assertTrue(history, f"{path}: its creation is not in the trace")
            for mode in history + [os.stat(path).st_mode & 0o7777]:
                self.assertEqual(mode & 0o077, 0, f"{path}: {history}")

    def test_killed_hook_leaves_no_temporary_file_after_the_next_run(self):
        chain = make_certificate(self.work, NAMES)
        # A service that takes the connection and never answers.
        with socket.socket() as silent:
            silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            silent.bind(("127.0.0.1", 8000))
            silent.listen(8)
            hook = subprocess.Popen([HOOK, "install", "--key", key_of(chain), chain],
                                    env=HOOK_ENV, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            silent.settimeout(20)
            silent.accept()[0].close()  # the upload has begun: key and chain are in place
            hook.send_signal(signal.SIGKILL)
            hook.wait(timeout=10)
        # What a killed run leaves: the key's private copy, a temporary file
        # in the certificate directory.
        for planted in (os.path.join(STATE, ".key.AbC123"),
                        os.path.join(CERT_DIR, ".cert-upload-deploy.XyZ789")):
            with open(planted, "wb") as file:
                file.write(read(key_of(chain)))
        service = self.serve()
        status, out, err = self.hook("install", "--key", key_of(chain), chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(leftovers(), [])

    def test_key_bytes_appear_nowhere(self):
        chain = make_certificate(self.work, NAMES, key_type="rsa")
        pem = read(key_of(chain)).decode()
        body = "".join(pem.splitlines()[1:-1])
        needles = [line.encode() for line in pem.splitlines()[1:-1] if len(line) >= 32]
        needles.append(body[:48].encode())
        service = self.serve()
        seen, stop = [], threading.Event()
        scans = [0]

        def poll():
            while not stop.is_set():
                for pid in os.listdir("/proc"):
                    if not pid.isdigit():
                        continue
                    for part in ("cmdline", "environ"):
                        try:
                            data = read(f"/proc/{pid}/{part}")
                        except OSError:
                            continue
                        if any(needle in data for needle in needles):
                            seen.append((pid, part, data[:200]))
                scans[0] += 1

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            for _ in range(3):
                status, out, err = self.hook("install", "--key", key_of(chain), chain)
                self.assertEqual(status, 0, out + err)
        finally:
            stop.set()
            poller.join()
        self.assertUploaded(service, chain, NAMES)
        self.assertGreater(scans[0], 3)
        self.assertEqual(seen, [])
        for where, text in (("output", (out + err).encode()), ("log", self.log.text()),
                            ("pending", b"".join(read(os.path.join(PENDING, p))
                                                 for p in pending()))):
            for needle in needles:
                self.assertNotIn(needle, text, where)


def file_modes(trace, paths):
    """({path: [mode, ...]}, [renamed to, ...]): every mode that the file now
    at each PATH had from its creation on, and the targets of every rename in
    order, from the strace -ff -ttt output files with prefix TRACE."""
    events = []
    directory, prefix = os.path.split(trace)
    for entry in os.listdir(directory):
        if entry.startswith(prefix + "."):
            with open(os.path.join(directory, entry)) as file:
                events += [line.split(" ", 1) for line in file]
    events.sort(key=lambda event: float(event[0]))
    objects = {}   # path -> object id, for the files there now
    history = {}   # object id -> [mode, ...]
    count = [0]
    renamed = []

    def current(path):
        if path not in objects:
            count[0] += 1
            objects[path] = count[0]
            history[count[0]] = []
        return objects[path]

    string = r'"((?:[^"\\]|\\.)*)"'
    for _, call in events:
        ok = re.search(r"= (\d+)", call.rsplit(")", 1)[-1]) is not None
        if not ok:
            continue
        if m := re.match(r"(?:open|openat)\((?:[^,]+, )?" + string + r", ([A-Z_|]+)(?:, (0\d*))?",
                         call):
            path, flags, mode = m.groups()
            if "O_CREAT" in flags and path not in objects:
                current(path)
                history[objects[path]].append(int(mode, 8))
        elif m := re.match(r"creat\(" + string + r", (0\d*)", call):
            path = m.group(1)
            objects.pop(path, None)
            history[current(path)].append(int(m.group(2), 8))
        elif m := re.match(r"(?:chmod|fchmodat)\((?:[^,]+, )?" + string + r", (0\d*)", call):
            history[current(m.group(1))].append(int(m.group(2), 8))
        elif m := re.match(r"fchmod\(\d+<([^>]*)>, (0\d*)", call):
            history[current(m.group(1))].append(int(m.group(2), 8))
        elif m := re.match(r"rename(?:at2?)?\((?:[^,]+, )?" + string + r", (?:[^,]+, )?"
                           + string, call):
            source, target = m.groups()
            renamed.append(target)
            objects[target] = objects.pop(source, None) or current(source)
            objects.pop(source, None)
        elif m := re.match(r"unlink(?:at)?\((?:[^,]+, )?" + string, call):
            objects.pop(m.group(1), None)
    # Empty when the file's creation is not in the trace.
    return {path: history.get(objects.get(path), []) for path in paths}, renamed


class ServedTest(KeyTestCase):
    """check_served against the development service, whose TLS side loads an
    upload with the NAME.key it finds in its own key directory: a directory
    that still holds the old key makes it keep serving the old certificate."""

    def test_a_service_that_keeps_the_old_certificate(self):
        keys = os.path.join(self.work, "service-keys")
        os.makedirs(keys)
        old = make_certificate(os.path.join(self.work, "old"), ["example.test"])
        new = make_certificate(os.path.join(self.work, "new"), ["example.test"])
        shutil.copyfile(key_of(old), os.path.join(keys, "example.test.key"))
        service = self.serve(certs=keys)
        write_config("check_served = 127.0.0.1:8443\n")
        status, out, err = self.hook("install", "--key", key_of(old), old)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(facts(served("example.test")), facts(old))

        status, out, err = self.hook("install", "--key", key_of(new), new)
        self.assertEqual(status, 1, out + err)
        warn = WARN.format("example.test", fingerprint(old))
        self.assertIn(warn + "\n", out)
        self.assertIn(warn.encode(), self.log.text())
        self.assertIn("does not match", service.log())
        self.assertEqual(pending(), ["example.test"])
        self.assertIn(f"certificate {fingerprint(new)}\n",
                      read(os.path.join(PENDING, "example.test")).decode())

        # The service finds the new key; retry uploads again and checks again.
        shutil.copyfile(key_of(new), os.path.join(keys, "example.test.key"))
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("WARN", out + err)
        self.assertEqual(pending(), [])
        self.assertEqual(facts(served("example.test")), facts(new))
        self.assertEqual(len(service.uploads()[b"example.test"]), 3)

    def test_bad_check_served_settings(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        for value in ("127.0.0.1", "127.0.0.1:", ":8443", "127.0.0.1:0", "127.0.0.1:65536",
                      "-connect:1", "host name:1", "[::1:1", "a:b"):
            with self.subTest(value):
                write_config(f"check_served = {value}\n")
                status, out, err = self.hook("install", "--key", key_of(chain), chain)
                self.assertEqual(status, 1, out + err)
                self.assertIn("check_served must be HOST:PORT", err)
        self.assertEqual(service.uploads(), {})


class RetryNamesTest(KeyTestCase):

    def test_retry_of_chosen_names_and_the_names_setting(self):
        names = ["a.example.test", "b.example.test", "c.example.test"]
        chain = make_certificate(self.work, names)
        self.serve(password="not the account's")
        self.assertEqual(self.hook("install", "--key", key_of(chain), chain)[0], 1)
        self.assertEqual(pending(), names)
        self.stop_services()
        service = self.serve()
        status, out, err = self.hook("retry", "b.example.test", "x.example.test")
        self.assertEqual(status, 1, out + err)
        self.assertIn("x.example.test: not pending", err)
        self.assertEqual(list(service.uploads()), [b"b.example.test"])
        self.assertEqual(pending(), ["a.example.test", "c.example.test"])
        write_config("names = c.example.test\n")
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertIn("retrying 1 pending name(s): c.example.test", out)
        self.assertIn(b"retrying 1 pending name(s)", self.log.text())
        self.assertEqual(sorted(service.uploads()), [b"b.example.test", b"c.example.test"])
        self.assertEqual(pending(), ["a.example.test"])

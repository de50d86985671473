"""The private key that goes with each chain (lib/key.sh): where each
client's key comes from, the pair check before anything is installed, the
key file's modes at every moment, key bytes kept out of every output, and
temporary files of a killed run."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading

from certificates import (facts, key_of, make_certificate)
from deploy_support import (CERT_DIR, HOOK, HOOK_ENV, NAMES, PENDING, STATE, AccountTestCase,
                            leftovers, pending, read, run, served)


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


class KeyInstallTest(AccountTestCase):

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
        if "ASAN_OPTIONS" in os.environ:
            # A sanitizer build of the tool cannot look for leaks under
            # ptrace, and the hook hands the tool none of its environment to
            # turn that off: the plain build runs this case.
            self.skipTest("the tool is a sanitizer build, which cannot run under strace")
        chain = make_certificate(self.work, NAMES)
        self.serve()
        # One name keeps a key file (0600) that the hook replaces.
        shutil.copyfile(key_of(chain), os.path.join(CERT_DIR, "example.test.key"))
        os.chmod(os.path.join(CERT_DIR, "example.test.key"), 0o600)
        trace = os.path.join(self.work, "trace")
        result = run(["strace", "-f", "-ff", "-ttt", "-y", "-qq", "-o", trace,
                      "-e", "trace=open,openat,creat,chmod,fchmod,fchmodat,rename,renameat,"
                      "renameat2,link,linkat,unlink,unlinkat",
                      HOOK, "install", "--key", key_of(chain), chain], env=HOOK_ENV)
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

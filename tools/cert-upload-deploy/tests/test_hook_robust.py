"""cert-upload-deploy when its run is cut short or its surroundings fail: a
run refused after the names are recorded, a full certificate file system,
output that cannot be written or descriptors that are closed, a signal while
it waits for the lock; and what it reads in a certificate folder that the
service user owns, `retry` of names the settings leave out, and what
`status` checks."""

import contextlib
import fcntl
import os
import signal
import subprocess
import time

from deploy_support import (CERT_DIR, CONFIG, HOOK, HOOK_ENV, PENDING, STATE,
                            DeployTestCase, make_certificate, pending, run, write_account)

NAME = "example.test"


def fingerprint(path):
    text = run(["openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256"]).stdout
    return text.decode().strip().split("=", 1)[1]


def public_key(args):
    return run(["openssl", *args]).stdout


def write_config(text):
    with open(CONFIG, "w") as file:
        file.write(text)
    os.chmod(CONFIG, 0o600)


class CutShortTest(DeployTestCase):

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

    def test_a_run_refused_after_recording_is_retried_with_its_own_pair(self):
        service = self.serve()
        write_account()
        old, old_key = self.renewal("old")
        self.assertEqual(self.hook("install", "--key", old_key, old)[0], 0)
        new, new_key = self.renewal("new")
        write_account(mode=0o644)
        status, out, err = self.hook("install", "--key", new_key, new)
        self.assertEqual(status, 1, out + err)
        self.assertEqual(pending(), [NAME])
        self.assertPair(old)                      # refused before anything was installed
        saved = os.path.join(STATE, "saved")
        self.assertEqual(sorted(os.listdir(saved)), [NAME + ".key", NAME + ".pem"])
        self.assertEqual(os.stat(os.path.join(saved, NAME + ".key")).st_mode & 0o077, 0)
        write_account()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertPair(new)
        self.assertUploaded(service, new, [NAME])
        self.assertEqual(pending(), [])
        self.assertEqual(os.listdir(saved), [])
        # A record without its saved pair is never cleared by uploading the
        # installed NAME.pem.
        other, _ = self.renewal("other")
        with open(os.path.join(PENDING, NAME), "w") as file:
            file.write(f"since 2026-12-01T00:00:00Z\ncertificate {fingerprint(other)}\n")
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1, out + err)
        self.assertIn("not the certificate recorded as pending", err)
        self.assertEqual(pending(), [NAME])
        self.assertEqual(len(service.uploads()[NAME.encode()]), 2)

    def test_a_full_certificate_file_system_changes_nothing(self):
        service = self.serve()
        write_account()
        # A chain of several blocks, so that the key fits where the chain does not.
        ca = os.path.join(self.work, "ca.pem")
        make_certificate(os.path.join(self.work, "ca"), ["ca.test"])
        with open(os.path.join(self.work, "ca", "leaf.pem"), "rb") as file:
            block = file.read()
        with open(ca, "wb") as file:
            file.write(block * 8)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "certs", CERT_DIR],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", CERT_DIR])
        old, old_key = self.renewal("old", ca)
        new, new_key = self.renewal("new", ca)
        self.assertEqual(self.hook("install", "--key", old_key, old)[0], 0)
        filler = os.path.join(CERT_DIR, "filler")
        space = os.statvfs(CERT_DIR)
        with open(filler, "wb") as file:
            file.write(b"\0" * ((space.f_bavail - 1) * space.f_frsize))
        status, out, err = self.hook("install", "--key", new_key, new)
        self.assertEqual(status, 1, out + err)
        self.assertIn("nothing of example.test installed", err)
        self.assertPair(old)
        self.assertEqual(sorted(os.listdir(CERT_DIR)),
                         ["example.test.key", "example.test.pem", "filler"])
        self.assertEqual(pending(), [NAME])
        os.unlink(filler)
        self.assertEqual(self.hook("retry")[0], 0)
        self.assertPair(new)
        self.assertUploaded(service, new, [NAME])
        self.assertEqual(pending(), [])

    def test_output_that_cannot_be_written_stops_nothing(self):
        service = self.serve()
        write_account()
        chain, key = self.renewal("chain")
        for label, command in [
            ("error output full", 'exec "$@" 2>/dev/full'),
            ("output full", 'exec "$@" >/dev/full'),
            ("error output closed", 'exec "$@" 2>&-'),
            ("all three closed", 'exec "$@" <&- >&- 2>&-'),
        ]:
            with self.subTest(label):
                result = run(["/bin/sh", "-c", command, "sh", HOOK, "install", "--key", key, chain],
                             env=HOOK_ENV)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(pending(), [])
        self.assertEqual(len(service.uploads()[NAME.encode()]), 4)
        # The log still has the messages that could not be written.
        self.assertIn(b"/proc is mounted without hidepid", self.log.text())

    def test_a_signal_ends_the_wait_for_the_lock(self):
        write_account()
        chain, key = self.renewal("chain")
        os.makedirs(PENDING, mode=0o700)
        with open(os.path.join(STATE, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            hook = subprocess.Popen([HOOK, "install", "--key", key, chain], env=HOOK_ENV,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            self.assertIsNone(hook.poll())
            waiters = run(["pgrep", "-x", "-P", str(hook.pid), "flock"]).stdout.split()
            self.assertEqual(len(waiters), 1)
            hook.send_signal(signal.SIGTERM)
            self.assertEqual(hook.wait(timeout=3), 143)
            # No flock is left waiting, to take the lock later (ended, or a
            # zombie that nobody reaps here).
            time.sleep(0.2)
            with contextlib.suppress(FileNotFoundError):
                with open(f"/proc/{int(waiters[0])}/stat") as stat:
                    self.assertEqual(stat.read().rpartition(")")[2].split()[0], "Z")
        self.assertEqual(os.listdir(CERT_DIR), [])


class ServiceFolderTest(DeployTestCase):

    def test_files_there_are_read_once_without_waiting(self):
        """A FIFO, a link or a large file where NAME.key or NAME.pem was
        checked to be a plain file: the read returns at once, bounded."""
        library = self.functions()
        os.mkfifo(os.path.join(CERT_DIR, "fifo.key"))
        os.symlink("/etc/cert-upload/account", os.path.join(CERT_DIR, "link.key"))
        with open(os.path.join(CERT_DIR, "large.pem"), "wb") as file:
            file.write(b"x" * (2 << 20))
        for file, limit, size in [("fifo.key", "", 0), ("link.key", "", 0),
                                  ("large.pem", "", 1 << 20), ("large.pem", "100", 100)]:
            with self.subTest(file=file, limit=limit):
                start = time.monotonic()
                result = run(["/bin/sh", "-c", '. "$1"; read_cert_file "" "$2" $3', "sh", library,
                              file, limit], timeout=5)
                self.assertLess(time.monotonic() - start, 3)
                self.assertEqual(len(result.stdout), size)

    def test_the_served_check_expects_the_runs_own_copy(self):
        """What the folder holds after the upload is not what is expected."""
        library = self.functions()
        new = make_certificate(os.path.join(self.work, "new"), [NAME])
        other = make_certificate(os.path.join(self.work, "other"), [NAME])
        with open(other, "rb") as source, open(os.path.join(CERT_DIR, NAME + ".pem"), "wb") as out:
            out.write(source.read())
        server = subprocess.Popen(
            ["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:8443", "-cert", new, "-key",
             os.path.join(self.work, "new", "privkey.pem")],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.addCleanup(server.stdin.close)
        time.sleep(0.5)
        script = ('. "$1"; printf "[%s]\\n" '
                  '"$(not_served 127.0.0.1:8443 "$(printf "%s\\t%s" "$2" "$3")")"')
        result = run(["/bin/sh", "-c", script, "sh", library, NAME, fingerprint(new)])
        self.assertEqual(result.stdout.decode(), "[]\n", result.stderr)


class RetryAndStatusTest(DeployTestCase):

    def test_retry_of_a_name_the_settings_leave_out(self):
        write_account()
        chain = make_certificate(self.work, ["a.test", "b.test"])
        self.assertEqual(self.hook("install", chain)[0], 1)     # no service: both pending
        write_config("names = a.test\n")
        service = self.serve()
        status, out, err = self.hook("retry", "b.test")
        self.assertEqual(status, 1, out + err)
        self.assertEqual(err, "cert-upload-deploy: b.test: left out by the names setting in "
                              f"{CONFIG}; not retried\n")
        self.assertEqual(service.uploads(), {})
        # Without operands the setting chooses, silently.
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(sorted(service.uploads()), [b"a.test"])
        self.assertEqual(pending(), ["b.test"])


if __name__ == "__main__":
    import unittest
    unittest.main()

"""The state folder (lib/pending.sh): the lock that makes runs take turns,
a signal while a run waits for it, and the saved pair of each record,
checked, or the run is refused: a full state folder never leads to a stale
pair."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import time

from attack_support import (AttackTestCase, write_settings)
from certificates import make_certificate
from deploy_support import (CERT_DIR, HOOK, HOOK_ENV, NAMES, PENDING, STATE, DeployTestCase,
                            PairTestCase, pending, run, write_account)


class LockTest(DeployTestCase):

    def test_a_hook_run_and_a_retry_wait_for_the_lock(self):
        write_account()
        chain = make_certificate(self.work, NAMES)
        self.assertNotEqual(self.hook("install", chain)[0], 0)   # leaves both pending
        service = self.serve()
        with open(os.path.join(STATE, "lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            runs = [subprocess.Popen([HOOK, *args], env=HOOK_ENV, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                    for args in (("retry",), ("install", chain))]
            time.sleep(1.5)
            self.assertEqual([run.poll() for run in runs], [None, None])
            self.assertEqual(service.uploads(), {})
        results = [(run.wait(timeout=30), *run.communicate()) for run in runs]
        self.assertEqual([status for status, _, _ in results], [0, 0], results)
        self.assertEqual(pending(), [])
        self.assertUploaded(service, chain, NAMES)

    def test_started_together_they_run_one_after_the_other(self):
        write_account()
        chain = make_certificate(self.work, NAMES)
        self.assertNotEqual(self.hook("install", chain)[0], 0)
        service = self.serve()
        runs = [subprocess.Popen([HOOK, *args], env=HOOK_ENV, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
                for args in (("install", chain), ("retry",), ("install", chain))]
        results = [(run.wait(timeout=30), *run.communicate()) for run in runs]
        self.assertEqual([status for status, _, _ in results], [0, 0, 0], results)
        # Each run's report is whole: each name's login line, then its line.
        for _, out, _ in results:
            lines = [line for line in out.decode().splitlines() if line.startswith("OK: ")]
            if not lines:
                continue   # a run that found nothing left to do
            self.assertEqual(lines[0::2], ["OK: Logged in as webadmin"] * (len(lines) // 2), lines)
            self.assertEqual(sorted(lines[1::2]),
                             sorted(f"OK: {name} cert uploaded" for name in NAMES), lines)
        self.assertEqual(pending(), [])


class LockWaitTest(PairTestCase):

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

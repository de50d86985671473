"""The state folder (lib/pending.sh): the lock that makes runs take turns,
a signal while a run waits for it, and a record that keeps a refused run's
pair for retry."""

import contextlib
import fcntl
import os
import signal
import subprocess
import time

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

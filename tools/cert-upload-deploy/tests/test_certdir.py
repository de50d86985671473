"""The service's certificate folder (lib/certdir.sh): the atomic install of
each pair with its owner and modes, a file that cannot be installed, a full
file system, files there read once without waiting, and what runs there as
the service user: a clean environment, no lock, that user's own ids, a
time limit of root's, and no standard descriptor or pipe of root's."""

import fcntl
import json
import os
import pty
import secrets
import select
import shutil
import subprocess
import time

from attack_support import (KEEP_STANDARD_FDS, NOBODY, WATCH_SERVICE_USER, AttackTestCase, Attacker,
                            write_settings)
from certificates import make_certificate
from deploy_support import (CERT_DIR, HOOK, HOOK_ENV, NAME, NAMES, PENDING, STATE, AccountTestCase,
                            DeployTestCase, PairTestCase, pending, run, write_account)


class InstallTest(AccountTestCase):

    def test_existing_files_keep_owner_group_and_mode_new_ones_are_0644(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        kept = os.path.join(CERT_DIR, "example.test.pem")
        with open(kept, "wb") as file:
            file.write(b"old")
        os.chown(kept, 1234, 5678)
        os.chmod(kept, 0o640)
        inode = os.stat(kept).st_ino
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        after = os.stat(kept)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode & 0o7777), (1234, 5678, 0o640))
        self.assertNotEqual(after.st_ino, inode, "written in place, not renamed")
        self.assertEqual(os.stat(os.path.join(CERT_DIR, "*.example.test.pem")).st_mode & 0o7777,
                         0o644)
        self.assertEqual(sorted(os.listdir(CERT_DIR)), ["*.example.test.pem", "example.test.pem"])

    def test_a_file_that_cannot_be_installed_is_pending_the_others_go_on(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        os.mkdir(os.path.join(CERT_DIR, "example.test.pem"))
        status, out, err = self.hook("install", chain)
        self.assertNotEqual(status, 0)
        self.assertIn("example.test.pem: cannot be replaced", err)
        self.assertEqual(os.listdir(os.path.join(CERT_DIR, "example.test.pem")), [])
        self.assertEqual(sorted(os.listdir(CERT_DIR)), ["*.example.test.pem", "example.test.pem"])
        self.assertUploaded(service, chain, ["*.example.test"])
        self.assertEqual(list(service.uploads()), [b"*.example.test"])
        self.assertEqual(pending(), ["example.test"])
        # Once the way is clear, the next run installs and uploads it.
        os.rmdir(os.path.join(CERT_DIR, "example.test.pem"))
        self.assertEqual(self.hook("install", chain)[0], 0)
        self.assertUploaded(service, chain, NAMES)
        self.assertEqual(pending(), [])

    def test_no_certificate_directory(self):
        chain = make_certificate(self.work, NAMES)
        os.rmdir(CERT_DIR)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 1)
        self.assertIn(CERT_DIR + ": no such directory", err)


class FullFolderTest(PairTestCase):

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

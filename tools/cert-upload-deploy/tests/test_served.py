"""The served check (lib/served.sh): a service that keeps serving the old
certificate, and the check's expectation taken from the run's own copy."""

import os
import secrets
import shutil
import subprocess
import time

from attack_support import (NOBODY, AttackTestCase, write_settings)
from certificates import (facts, fingerprint, key_of, make_certificate)
from deploy_support import (CERT_DIR, CHECKED_NAMES, CHECK_PORT, NAME, NAMES, PENDING, WARN,
                            AccountTestCase, DeployTestCase, TlsPeer, pending, read, run, served,
                            write_config)


class ServedTest(AccountTestCase):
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

    def test_a_new_pair_served_late_and_a_peer_that_never_answers(self):
        """The check tries again until the service serves the new pair: here
        a listener that serves the old pair, or answers nothing, at the first
        handshake it sees, and the new pair from then on. Each handshake is
        bounded in time, and a wildcard's server name is a name under it."""
        old = make_certificate(os.path.join(self.work, "old"), NAMES)
        new = make_certificate(os.path.join(self.work, "new"), NAMES)
        service = self.serve()
        write_config(CHECK_PORT)
        for label, first in [("late", ["serve", old, key_of(old)]), ("silent", ["silent"])]:
            with self.subTest(label):
                peer = TlsPeer([first, ["serve", new, key_of(new)]])
                try:
                    status, out, err = self.hook("install", "--key", key_of(new), new, timeout=45)
                finally:
                    seen = peer.stop()
                self.assertEqual((status, err), (0, ""), out)
                self.assertNotIn("WARN", out)
                self.assertEqual(pending(), [])
                self.assertEqual(seen[0][0], first[0], seen)
                self.assertGreater(len(seen), len(NAMES), seen)
                self.assertEqual({name for _, name in seen}, CHECKED_NAMES, seen)
        self.assertUploaded(service, new, NAMES)


class ServedExpectationTest(DeployTestCase):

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
                    self.assertIn(f"CRITICAL: {name} not served as installed: {name} "
                                  f"{why.format('installed')}; check the service", report)
                self.assertNotIn("OK: example.test served", report)
                self.assertEqual(checked, 2, report)   # CRITICAL
                # nobody's listener never even gets a handshake.
                self.assertEqual(bool(seen), uid is None, seen)

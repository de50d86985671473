"""The served check (lib/served.sh): a service that keeps serving the old
certificate, and the check's expectation taken from the run's own copy."""

import os
import shutil
import subprocess
import time

from certificates import (facts, fingerprint, key_of, make_certificate)
from deploy_support import (CERT_DIR, NAME, PENDING, WARN, AccountTestCase, DeployTestCase,
                            pending, read, run, served, write_config)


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

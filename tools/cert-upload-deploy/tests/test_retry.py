"""retry (lib/cmd/retry.sh): each pending name installed again from its
saved pair and uploaded, chosen names and the names setting, and records
whose names are no host names."""

import os

from attack_support import AttackTestCase
from certificates import (fingerprint, key_of, make_certificate)
from deploy_support import (CONFIG, NAME, PENDING, STATE, AccountTestCase,
                            DeployTestCase, PairTestCase, pending, write_account,
                            write_config)


class RetryPairTest(PairTestCase):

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


class RetryNamesTest(AccountTestCase):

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


class RetryLeftOutTest(DeployTestCase):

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


class RetryRecordNamesTest(AttackTestCase):
    """A record of a name that is no host name, planted in the state folder,
    is said and left; the others are retried."""

    def test_record_names_pass_the_name_check(self):
        chain = make_certificate(self.work, ["example.test"])
        self.assertEqual(self.hook("install", chain)[0], 1)   # service down: pending
        for record in ("evil\nname.test", "x\x1b[2J.test", "-rf"):
            with open(os.path.join(PENDING, record), "w") as file:
                file.write("since now\n")
        service = self.serve()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 1, out + err)
        self.assertIn("name 'evil\\012name.test' holds a control byte", err)
        self.assertIn("name 'x\\033[2J.test' holds a control byte", err)
        self.assertIn("name '-rf' has a label that starts or ends with a hyphen", err)
        self.assertNotIn("\x1b", out + err)
        self.assertNotIn("SKIP", out)
        self.assertEqual(list(service.uploads()), [b"example.test"])

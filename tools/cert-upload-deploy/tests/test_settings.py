"""The settings and the account (lib/settings.sh): what deploy.conf may
hold and how each bad file or value is refused, and the account file read
byte for byte and never shown."""

import os

from certificates import (key_of, make_certificate)
from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, NAMES, PASSWORD, USER, AccountTestCase,
                            DeployTestCase, pending, write_account, write_config)


class SettingsTest(DeployTestCase):

    def setUp(self):
        super().setUp()
        write_account()
        self.chain = make_certificate(self.work, NAMES)

    def test_bad_settings_are_refused_and_never_run(self):
        for label, content, mode, message in [
            ("group-writable", "timeout = 5\n", 0o664, "mode 664 lets others in"),
            ("unknown key", "timout = 5\n", 0o644, "unknown setting 'timout'"),
            ("no equals sign", "timeout 5\n", 0o644, "not a 'key = value' line"),
            ("command", "timeout = $(touch /tmp/ran)\n", 0o644, "timeout must be a whole number"),
            ("no limit", "timeout = 00\n", 0o644, "timeout must be a whole number"),
            ("negative", "timeout = -5\n", 0o644, "timeout must be a whole number"),
            ("relative state", "state_dir = here\n", 0o644, "state_dir must be an absolute path"),
            ("metrics not for the collector", "metrics_file = /var/lib/metrics.txt\n", 0o644,
             "metrics_file must be an absolute path that ends in .prom"),
            ("relative metrics", "metrics_file = cert_upload.prom\n", 0o644,
             "metrics_file must be an absolute path that ends in .prom"),
        ]:
            with self.subTest(label):
                with open(CONFIG, "w") as file:
                    file.write(content)
                os.chmod(CONFIG, mode)
                status, out, err = self.hook("install", self.chain)
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(CERT_DIR), [])
                self.assertFalse(os.path.exists("/tmp/ran"))

    def test_state_dir_setting(self):
        with open(CONFIG, "w") as file:
            file.write("state_dir = /var/lib/cert-upload/elsewhere   # moved\n")
        status, out, err = self.hook("install", self.chain)
        self.assertNotEqual(status, 0)
        self.assertEqual(sorted(os.listdir("/var/lib/cert-upload/elsewhere/pending")),
                         sorted(NAMES))
        self.assertEqual(pending(), [])


class AccountTest(DeployTestCase):

    def test_refused_accounts_upload_nothing(self):
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        good = (USER + "\n" + PASSWORD + "\n").encode()
        cases = {
            "missing": dict(content=None),
            "group-readable": dict(content=good, mode=0o640),
            "world-readable": dict(content=good, mode=0o604),
            "group-writable": dict(content=good, mode=0o620),
            "empty": dict(content=b""),
            "one line": dict(content=USER.encode() + b"\n"),
            "one line, no line feed": dict(content=USER.encode()),
            "foreign owner": dict(content=good, owner=1234),
            "symbolic link": dict(content=good, link=True),
            "directory": dict(directory=True),
        }
        for label, case in cases.items():
            with self.subTest(label):
                for path in (ACCOUNT, "/etc/cert-upload/real"):
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
                os.makedirs("/etc/cert-upload", exist_ok=True)
                if case.get("directory"):
                    os.mkdir(ACCOUNT, 0o700)
                elif case.get("content") is not None:
                    target = "/etc/cert-upload/real" if case.get("link") else ACCOUNT
                    with open(target, "wb") as file:
                        file.write(case["content"])
                    os.chmod(target, case.get("mode", 0o600))
                    if "owner" in case:
                        os.chown(target, case["owner"], -1)
                    if case.get("link"):
                        os.symlink(target, ACCOUNT)
                status, out, err = self.hook("install", chain)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "")
                # One line for the account, then the names, which stay pending.
                lines = err.splitlines()
                self.assertTrue(lines[0].startswith("cert-upload-deploy: " + ACCOUNT), err)
                self.assertIn("fix:", lines[0])
                self.assertEqual(sorted(lines[1:]), sorted(
                    f"cert-upload-deploy: {name}: not uploaded; kept as pending for "
                    "'cert-upload-deploy retry'" for name in NAMES))
                self.assertEqual(pending(), sorted(NAMES))
                self.assertEqual(service.uploads(), {})
                self.assertEqual(os.listdir(CERT_DIR), [])

    def test_password_byte_for_byte_and_never_shown(self):
        chain = make_certificate(self.work, NAMES)
        cases = {
            "quotes, backslash, spaces": (PASSWORD, PASSWORD + "\n"),
            "no final line feed": ("pw", "pw"),
            "trailing blanks and CR": (" pw \t\r", " pw \t\r\n"),
            "leading hyphen": ("-n", "-n\n"),
        }
        for label, (password, second_line) in cases.items():
            with self.subTest(label):
                service = self.serve(password=password)
                write_account(content=(USER + "\n" + second_line).encode())
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 0, out + err)
                self.assertUploaded(service, chain, NAMES)
                if len(password.strip()) > 2:
                    for where, text in (("stdout", out), ("stderr", err),
                                        ("log", self.log.text().decode(errors="replace"))):
                        self.assertNotIn(password.strip(), text, where)
                self.stop_services()


class CheckServedSettingTest(AccountTestCase):
    """check_served against the development service, whose TLS side loads an
    upload with the NAME.key it finds in its own key directory: a directory
    that still holds the old key makes it keep serving the old certificate."""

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

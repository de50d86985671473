"""`cert-upload-deploy current`: whether a chain and its key are what every
name has installed already (exit 0), not (exit 3, a line for each name), or
refused as install refuses them (exit 1); a link or a FIFO where a name's
file belongs, also one the service user plants in a folder of theirs, is
never opened and refuses; nothing is installed, sent or recorded."""

import base64
import os
import shutil

from attack_support import NOBODY
from certificates import key_of
from deploy_support import (CERT_DIR, CONFIG, NAMES, PENDING, DeployTestCase, make_certificate,
                            pending, write_account)

NOT_CURRENT = 3
# The last line of a refusal of the pair itself, which every host refuses alike.
PAIR_REFUSED = "cert-upload-deploy: current: the chain, key or names given are refused, on any host alike\n"


def listing():
    """Each entry of the certificate folder with its bytes (None for others than files)."""
    found = {}
    for entry in sorted(os.listdir(CERT_DIR)):
        path = os.path.join(CERT_DIR, entry)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as file:
                found[entry] = file.read()
        else:
            found[entry] = None
    return found



def unreadable_public_key(chain, path):
    """A copy at PATH of CHAIN's P-256 certificate whose public key's
    algorithm is one openssl does not know: still a certificate to find in
    the file, but none whose fingerprint and public key openssl gives."""
    with open(chain, "rb") as file:
        pem = file.read().split(b"-----END CERTIFICATE-----")[0]
    body = b"".join(pem.split(b"-----BEGIN CERTIFICATE-----")[1].split())
    der = base64.b64decode(body)
    ec_public_key = bytes.fromhex("2a8648ce3d0201")
    assert der.count(ec_public_key) == 1
    der = der.replace(ec_public_key, bytes.fromhex("2a8648ce3d0209"))
    text = base64.encodebytes(der).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    with open(path, "w") as file:
        file.write("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines)
                   + "\n-----END CERTIFICATE-----\n")
    return path

class CurrentTest(DeployTestCase):

    def setUp(self):
        super().setUp()
        write_account()
        self.chain = make_certificate(os.path.join(self.work, "new"), NAMES)
        self.other = make_certificate(os.path.join(self.work, "other"), NAMES)

    def lay_out(self, chain, key, names=NAMES):
        """NAME.pem and NAME.key of each name as an install leaves them."""
        for name in names:
            for suffix in (".pem", ".key"):
                if os.path.lexists(os.path.join(CERT_DIR, name + suffix)):
                    os.unlink(os.path.join(CERT_DIR, name + suffix))
            shutil.copyfile(chain, os.path.join(CERT_DIR, name + ".pem"))
            if key is not None:
                shutil.copyfile(key, os.path.join(CERT_DIR, name + ".key"))
                os.chmod(os.path.join(CERT_DIR, name + ".key"), 0o600)

    def current(self, *args, key=True):
        before = listing(), pending()
        options = ["--key", key_of(self.chain)] if key else []
        result = self.hook("current", *options, self.chain, *args, timeout=20)
        # Nothing installed, removed or recorded.
        self.assertEqual((listing(), pending()), before)
        return result

    def test_after_an_install_and_each_way_a_name_is_not_current(self):
        service = self.serve()
        status, out, err = self.hook("install", "--key", key_of(self.chain), self.chain)
        self.assertEqual(status, 0, out + err)
        uploads = service.uploads()
        for args, key in (((), True), ((), False), (("example.test",), True)):
            with self.subTest(args=args, key=key):
                self.assertEqual(self.current(*args, key=key), (0, "", ""))
        self.assertEqual(service.uploads(), uploads)

        pem, key = (os.path.join(CERT_DIR, "example.test" + suffix) for suffix in (".pem", ".key"))
        other_key = key_of(self.other)

        def replace(path, source):
            os.unlink(path)
            if source is not None:
                shutil.copyfile(source, path)

        def fifo(path):
            os.unlink(path)
            os.mkfifo(path, 0o600)

        def link(path):
            os.rename(path, path + ".real")
            os.symlink(path + ".real", path)

        def record():
            with open(os.path.join(PENDING, "example.test"), "w") as file:
                file.write("since 2026-01-01T00:00:00Z\ncertificate x\n")

        # A name that is not current: status 3 and its line. A link or a
        # FIFO where a file belongs, never opened: refused, status 1.
        refused = ("{}: is a symbolic link or no regular file, where example.test's file "
                   "belongs; fix: remove it")
        cases = [
            ("no chain installed", lambda: replace(pem, None), True, "no " + pem),
            ("another certificate installed", lambda: replace(pem, self.other), True,
             pem + " holds another certificate"),
            ("no key installed", lambda: replace(key, None), True, "no " + key),
            ("another key installed", lambda: replace(key, other_key), True,
             key + " is not the certificate's key"),
            ("another key installed, no key given", lambda: replace(key, other_key), False,
             key + " is not the certificate's key"),
            ("pending", record, True, "pending since 2026-01-01T00:00:00Z"),
            ("a FIFO at the key", lambda: fifo(key), True, refused.format(key)),
            ("a FIFO at the key, no key given", lambda: fifo(key), False, refused.format(key)),
            ("a FIFO at the chain", lambda: fifo(pem), True, refused.format(pem)),
            ("a link to the chain", lambda: link(pem), True, refused.format(pem)),
            ("a link to the key", lambda: link(key), True, refused.format(key)),
        ]
        for label, change, given, reason in cases:
            with self.subTest(label):
                self.lay_out(self.chain, key_of(self.chain))
                change()
                status, out, err = self.current(key=given)
                if reason.endswith("fix: remove it"):
                    self.assertEqual((status, out, err), (1, "", f"cert-upload-deploy: {reason}\n"))
                    self.assertIn(reason.encode(), self.log.text())
                else:
                    self.assertEqual((status, err), (NOT_CURRENT, ""), out)
                    self.assertEqual(out, f"cert-upload-deploy: example.test: not current: {reason}\n")
                for path in (pem, key):
                    if os.path.lexists(path + ".real"):
                        os.unlink(path + ".real")
                with_record = os.path.join(PENDING, "example.test")
                if os.path.exists(with_record):
                    os.unlink(with_record)

    def test_names_selected_as_install_selects_them(self):
        self.lay_out(self.chain, key_of(self.chain), ["example.test"])
        self.assertEqual(self.current("example.test")[0], 0)
        status, out, _ = self.current()
        self.assertEqual(status, NOT_CURRENT)
        self.assertEqual(out, f"cert-upload-deploy: *.example.test: not current: no {CERT_DIR}"
                         "/*.example.test.pem\n")
        # The names setting leaves the other name out, as for install.
        with open(CONFIG, "w") as file:
            file.write("names = example.test\n")
        self.assertEqual(self.current()[0], 0)

    def test_refusals_are_install_s_and_say_whether_the_pair_is_refused(self):
        self.lay_out(self.chain, key_of(self.chain))
        no_certificate = os.path.join(self.work, "no-certificate.pem")
        with open(no_certificate, "w") as file:
            file.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")
        key = key_of(self.chain)
        missing = os.path.join(self.work, "missing.pem")
        unreadable_key = unreadable_public_key(self.chain, os.path.join(self.work, "odd-key.pem"))
        # (case, operands, what the host's own state is, the refusal's words,
        # whether any host would refuse the pair alike)
        cases = [
            ("another certificate's key", ["--key", key_of(self.other), self.chain], None,
             "not the private key of the certificate", True),
            ("a name not of the certificate", [self.chain, "other.test"], None,
             "'other.test' is not a name of the certificate", True),
            ("a chain that holds a key", [key], None, "holds a private key", True),
            ("a chain of no certificate", ["--key", key, no_certificate], None,
             "openssl cannot read a certificate from it", True),
            ("a key file that holds no key", ["--key", self.chain, self.chain], None,
             "holds no private key", True),
            ("a certificate whose public key openssl cannot read", [unreadable_key], None,
             "openssl cannot read a certificate from it", True),
            ("the same, with a key", ["--key", key, unreadable_key], None,
             "openssl cannot read a certificate from it", True),
            ("a certificate folder others can write", ["--key", key, self.chain], 0o775,
             "lets group or others write", False),
            ("a chain file this host lacks", ["--key", key, missing], None,
             "no readable certificate chain file", False),
        ]
        for label, operands, cert_dir_mode, words, pair in cases:
            with self.subTest(label):
                if cert_dir_mode is not None:
                    os.chmod(CERT_DIR, cert_dir_mode)
                try:
                    status, out, err = self.hook("current", *operands)
                finally:
                    os.chmod(CERT_DIR, 0o755)
                self.assertEqual(status, 1, out + err)
                self.assertIn(words, err)
                self.assertEqual(err.endswith(PAIR_REFUSED), pair, err)
                self.assertEqual(err.count(PAIR_REFUSED), int(pair), err)
        for args in ((), ("--key",), ("--key", key_of(self.chain))):
            with self.subTest(args=args):
                self.assertEqual(self.hook("current", *args)[0], 2)

    def test_a_service_user_s_fifo_holds_nothing(self):
        with open(CONFIG, "w") as file:
            file.write("service_user = nobody\n")
        self.lay_out(self.chain, key_of(self.chain))
        for entry in [CERT_DIR, *(os.path.join(CERT_DIR, e) for e in os.listdir(CERT_DIR))]:
            os.chown(entry, NOBODY, NOBODY)
        self.assertEqual(self.current()[0], 0)
        for name in NAMES:
            key = os.path.join(CERT_DIR, name + ".key")
            os.unlink(key)
            os.mkfifo(key, 0o666)
            os.chown(key, NOBODY, NOBODY)
        # Nobody ever opens the FIFOs: a hook that did would wait for good.
        status, out, err = self.current()
        self.assertEqual((status, out), (1, ""), err)
        self.assertEqual(err.count("is a symbolic link or no regular file"), 2, err)
        # The host's own files: another host would take the pair.
        self.assertNotIn(PAIR_REFUSED, err)

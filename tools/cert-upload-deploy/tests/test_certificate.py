"""The chain and its names (lib/certificate.sh): every name of the
certificate whatever the client passes, names from the DER, crafted
certificates, and the chain file's content taken once."""

import os
import shutil

from attack_support import (SWAP_CHAIN, AttackTestCase, Attacker)
from certificates import make_certificate
from deploy_support import (CERT_DIR, CONFIG, NAMES, PENDING, STATE, AccountTestCase, pending, run)


class NamesTest(AccountTestCase):
    """The names come from the certificate and are never file patterns."""

    def test_every_name_of_the_certificate_whatever_the_client_passes(self):
        names = ["example.test", "*.example.test", "x.example.test", "UPPER.Example.test",
                 "xn--caf-dma.example.test", "a-b.0.example.test", "x" * 63 + ".example.test"]
        chain = make_certificate(self.work, names)
        service = self.serve()
        # A file that the pattern *.example.test would match stays untouched.
        bystander = os.path.join(CERT_DIR, "other.example.test.pem")
        with open(bystander, "wb") as file:
            file.write(b"other")
        # dehydrated names only the first name, and passes the leaf alone as $4.
        leaf = os.path.join(self.work, "leaf.pem")
        key = os.path.join(self.work, "privkey.pem")
        status, out, err = self.hook("deploy_cert", "example.test", key, leaf, chain,
                                     "chain.pem", "1700000000")
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, names)
        with open(bystander, "rb") as file:
            self.assertEqual(file.read(), b"other")
        self.assertEqual(sorted(os.listdir(CERT_DIR)),
                         sorted([n + ".pem" for n in names] + [n + ".key" for n in names]
                                + ["other.example.test.pem"]))
        for name in names:
            self.assertIn(f"OK: {name} cert uploaded\n", out)

    def test_names_that_are_no_host_name_are_refused(self):
        refused = {
            "a/b.example.test": "holds a slash", "..": "is a path component",
            ".": "is a path component", "semi;colon.example.test": "is not a host name",
            "amp&er'quote.example.test": "is not a host name",
            "dollar$x\"dq\\bs#hash.example.test": "is not a host name",
            "-rf": "has a label that starts or ends with a hyphen",
            "with space.example.test": "is not a host name",
            "caf\\303\\251.example.test": "is not a host name",
        }
        names = [name.replace("\\303\\251", "\u00e9") for name in refused]
        chain = make_certificate(self.work, ["good.example.test"] + names)
        service = self.serve()
        status, out, err = self.hook("install", chain)
        self.assertNotEqual(status, 0)
        for shown, reason in refused.items():
            self.assertIn(f"name '{shown}' {reason}", err)
        self.assertUploaded(service, chain, ["good.example.test"])
        self.assertEqual(list(service.uploads()), [b"good.example.test"])
        self.assertEqual(os.listdir(CERT_DIR), ["good.example.test.pem"])
        self.assertFalse(os.path.exists("/opt/quorvane/config/webadmin/conf/..pem"))

    def test_operands_and_the_names_setting_restrict_the_upload(self):
        chain = make_certificate(self.work, NAMES + ["www.example.test"])
        service = self.serve()
        status, out, err = self.hook("install", chain, "*.example.test")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(list(service.uploads()), [b"*.example.test"])

        status, out, err = self.hook("install", chain, "not.example.test")
        self.assertNotEqual(status, 0)
        self.assertIn("'not.example.test' is not a name of the certificate", err)

        with open(CONFIG, "w") as file:
            file.write("# hosted by the service\nnames = *.example.test example.test\n")
        os.chmod(CONFIG, 0o644)
        # Run where *.example.test would match a file, were it a pattern.
        with open(os.path.join(self.work, "www.example.test"), "w"):
            pass
        status, out, err = self.hook("install", chain, cwd=self.work)
        self.assertEqual(status, 0, out + err)
        uploads = service.uploads()
        self.assertEqual(sorted(uploads), [b"*.example.test", b"example.test"])
        self.assertEqual(len(uploads[b"*.example.test"]), 2)

    def test_certificate_names_alone(self):
        """The names step on its own."""
        library = self.functions()
        cases = {
            "wildcard and plain": (["example.test", "*.example.test"],
                                   "example.test\n*.example.test\n"),
            "a name twice": (["a.test", "b.test", "a.test"], "a.test\nb.test\n"),
        }
        for label, (names, expected) in cases.items():
            with self.subTest(label):
                chain = make_certificate(os.path.join(self.work, label), names)
                result = run(["/bin/sh", "-c", '. "$1"; certificate_names "$2"', "sh",
                              library, chain])
                self.assertEqual(result.stdout.decode(), expected, result.stderr)
        # Only DNS entries count.
        key = os.path.join(self.work, "k.pem")
        ip_only = os.path.join(self.work, "ip.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", ip_only, "-subj", "/CN=x",
             "-addext", "subjectAltName=IP:127.0.0.1,email:a@example.test,DNS:only.test"])
        result = run(["/bin/sh", "-c", '. "$1"; certificate_names "$2"', "sh", library, ip_only])
        self.assertEqual(result.stdout, b"only.test\n")
        # A certificate without subjectAltName has no names to upload.
        no_names = os.path.join(self.work, "cn-only.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", no_names, "-subj", "/CN=cn-only.test"])
        status, out, err = self.hook("install", no_names)
        self.assertNotEqual(status, 0)
        self.assertIn("the certificate has no DNS names", err)
        self.assertEqual(os.listdir(CERT_DIR), [])
        not_pem = os.path.join(self.work, "not.pem")
        with open(not_pem, "w") as file:
            file.write("junk\n")
        status, out, err = self.hook("install", not_pem)
        self.assertNotEqual(status, 0)
        self.assertIn("openssl cannot read a certificate", err)


class CertificateTest(AttackTestCase):
    """Names come from the certificate's own entries, never from text that an
    entry can shape."""

    def crafted(self, label, entries, critical=False):
        directory = os.path.join(self.work, label.replace(" ", "-"))
        os.makedirs(directory)
        config = os.path.join(directory, "openssl.cnf")
        with open(config, "w") as file:
            file.write("[req]\ndistinguished_name = dn\n[dn]\n[ext]\nsubjectAltName = "
                       + ("critical, " if critical else "") + "@alt\n"
                       "[alt]\n" + "".join(f"{kind}.{i} = {value}\n"
                                           for i, (kind, value) in enumerate(entries, 1)))
        chain = os.path.join(directory, "fullchain.pem")
        result = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      os.path.join(directory, "key.pem"), "-out", chain, "-subj", "/CN=x",
                      "-config", config, "-extensions", "ext"])
        self.assertEqual(result.returncode, 0, result.stderr)
        return chain

    def test_crafted_entries(self):
        service = self.serve()
        injected = "subjectAltName entries hold ', ' or line feeds"
        for label, entries, message in [
            ("DNS holding a list", [("DNS", "a.test, DNS:victim.test")], injected),
            ("DNS holding a line feed", [("DNS", "a.test\\nDNS:victim.test")], injected),
            ("DNS holding a bare name", [("DNS", "a.test, victim.test")], injected),
            ("email look-alike", [("DNS", "a.test"), ("email", "x@a.test, DNS:victim.test")],
             injected),
            ("URI look-alike", [("DNS", "a.test"), ("URI", "http://a.test/, DNS:victim.test")],
             injected),
            ("otherName look-alike",
             [("DNS", "a.test"), ("otherName", "1.2.3.4;UTF8:x, DNS:victim.test")], injected),
            # Text that reads as another entry's header in a printout of the
            # encoding balances the count taken from that printout.
            ("otherName balancing a list",
             [("DNS", "a.test"), ("DNS", "x, DNS:victim.test"),
              ("otherName", "1.2.3.4;UTF8::d=1 prim: cont [ 2 ]")], injected),
            ("otherName with a header line",
             [("DNS", "a.test"), ("DNS", "x, DNS:victim.test"),
              ("otherName", "1.2.3.4;UTF8:x\\n   99:d=1  hl=2 l=   9 prim: cont [ 2 ]")],
             injected),
            ("raw UTF-8", [("DNS", "victim.test"), ("DNS", "caf\u00e9.test")],
             "name 'caf\\303\\251.test' is not a host name"),
            ("252 bytes", [("DNS", "victim.test"),
                           ("DNS", ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 60]))],
             "is longer than 251 bytes: not installed"),
            ("option look-alike", [("DNS", "victim.test"), ("DNS", "-rf")],
             "name '-rf' has a label that starts or ends with a hyphen"),
        ]:
            with self.subTest(label):
                shutil.rmtree(PENDING, ignore_errors=True)
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                chain = self.crafted(label, entries)
                status, out, err = self.hook("install", chain)
                self.assertEqual(status, 1, out + err)
                self.assertIn(message, err)
                self.assertRegex(err, r"^[\x20-\x7e\n]*$")
                if message == injected:
                    self.assertEqual(os.listdir(CERT_DIR), [])
                    self.assertEqual(pending(), [])
                else:
                    # Only the host name is installed and pending or uploaded.
                    self.assertEqual(os.listdir(CERT_DIR), ["victim.test.pem"])
                    self.assertEqual(pending(), [])
                self.assertNotIn(b"a.test", service.uploads())
        # Look-alikes that are entries of their own are fine: IDNA, IP, e-mail.
        for entry in os.listdir(CERT_DIR):
            os.unlink(os.path.join(CERT_DIR, entry))
        chain = self.crafted("plain", [("DNS", "xn--caf-dma.test"), ("IP", "127.0.0.1"),
                                       ("email", "x@a.test"), ("DNS", "b.test")])
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(sorted(os.listdir(CERT_DIR)),
                         ["b.test.pem", "xn--caf-dma.test.pem"])
        # A critical subjectAltName (the rule for an empty subject) is read too.
        for entry in os.listdir(CERT_DIR):
            os.unlink(os.path.join(CERT_DIR, entry))
        chain = self.crafted("critical", [("DNS", "c.test"), ("email", "x@c.test")],
                             critical=True)
        status, out, err = self.hook("install", chain)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(os.listdir(CERT_DIR), ["c.test.pem"])


class ChainContentTest(AttackTestCase):
    """The chain is read once into a private copy of its certificates."""

    def test_keys_junk_and_size(self):
        leaf_chain = make_certificate(self.work, ["example.test"])
        with open(leaf_chain, "rb") as file:
            certificates = file.read()
        with open(os.path.join(self.work, "privkey.pem"), "rb") as file:
            key = file.read()
        armoured_key = key.replace(b"PRIVATE KEY", b"CERTIFICATE")
        service = self.serve()
        for label, content, env, message in [
            ("key after the certificate", certificates + key, {}, "holds a private key"),
            ("key in a certificate's armour", certificates + armoured_key, {},
             "openssl cannot read a certificate from it (1 of 2 blocks are certificates)"),
            ("key first", key + certificates, {}, "holds a private key"),
            ("lego's root-only bundle with the key", key + certificates, "lego",
             "holds a private key"),
            ("over 1 MiB", certificates + b"j" * (1024 * 1024), {}, "larger than 1 MiB"),
            ("junk kept out", b"junk\n" + certificates + b"x" * 100000 + b"\n", {}, None),
            ("CR LF line ends", certificates.replace(b"\n", b"\r\n"), {}, None),
        ]:
            with self.subTest(label):
                for entry in os.listdir(CERT_DIR):
                    os.unlink(os.path.join(CERT_DIR, entry))
                chain = os.path.join(self.work, "chain.pem")
                with open(chain, "wb") as file:
                    file.write(content)
                os.chmod(chain, 0o600)
                if env == "lego":
                    status, out, err = self.hook(env={"LEGO_CERT_PATH": chain})
                else:
                    status, out, err = self.hook("install", chain)
                if message is None:
                    last = content.rindex(b"-----END CERTIFICATE-----")
                    kept = content[content.index(b"-----BEGIN"):content.index(b"\n", last) + 1]
                    self.assertEqual(status, 0, out + err)
                    self.assertEqual(self.installed("example.test"), kept)
                    self.assertEqual(service.uploads()[b"example.test"][-1], kept)
                else:
                    self.assertEqual(status, 1, out + err)
                    self.assertIn(f"{chain}: {message}", err)
                    self.assertEqual(os.listdir(CERT_DIR), [])
                    for bodies in service.uploads().values():
                        self.assertNotIn(b"PRIVATE KEY", b"".join(bodies))
                self.assertEqual([entry for entry in os.listdir(STATE) if entry.startswith(".")],
                                 [])

    def test_one_content_while_the_file_changes(self):
        """Names, installed file and pending record come from one reading,
        however often the chain file changes under the hook."""
        incoming = "/var/lib/cert-upload/incoming"
        os.makedirs(incoming, exist_ok=True)
        os.chmod(incoming, 0o777)
        self.addCleanup(shutil.rmtree, incoming, True)
        first = make_certificate(os.path.join(self.work, "a"), ["a.test"])
        second = make_certificate(os.path.join(self.work, "b"), ["b.test"])
        for path in (first, second):
            os.chmod(path, 0o644)
            os.chmod(os.path.dirname(path), 0o755)
        os.chmod(self.work, 0o755)
        chain = os.path.join(incoming, "fullchain.pem")
        shutil.copy(first, chain)
        swapper = Attacker(SWAP_CHAIN, chain, first, second)
        try:
            for _ in range(10):
                self.hook("install", chain)   # nothing listens: all stay pending
                for name in os.listdir(CERT_DIR):
                    path = os.path.join(CERT_DIR, name)
                    text = run(["openssl", "x509", "-in", path, "-noout", "-ext",
                                "subjectAltName", "-fingerprint", "-sha256"]).stdout.decode()
                    self.assertIn("DNS:" + name[:-len(".pem")], text, name)
                    with open(os.path.join(PENDING, name[:-len(".pem")])) as record:
                        fingerprint = record.read().splitlines()[1].split()[1]
                    self.assertIn("=" + fingerprint, text, name)
        finally:
            swapper.stop()

"""The entry script and the deploy command (cert-upload-deploy,
lib/cmd/deploy.sh, lib/cmd/install.sh): each client's invocation, the
caller's PATH and environment not used, dehydrated's other events, output
that cannot be written."""

import os

from attack_support import AttackTestCase
from certificates import make_certificate
from deploy_support import (HOOK, HOOK_ENV, NAME, NAMES, AccountTestCase, PairTestCase, pending,
                            run, write_account)


class InvocationTest(AccountTestCase):
    """How each client calls the hook."""

    def test_each_client_hands_its_chain(self):
        for label, setup in {
            "certbot": lambda chain: ((), {"RENEWED_LINEAGE": os.path.dirname(chain),
                                           "RENEWED_DOMAINS": "example.test"}),
            "lego": lambda chain: ((), {"LEGO_CERT_PATH": chain,
                                        "LEGO_CERT_KEY_PATH": os.path.join(
                                            os.path.dirname(chain), "privkey.pem"),
                                        "LEGO_CERT_DOMAIN": "example.test"}),
            "dehydrated": lambda chain: (("deploy_cert", "example.test",
                                          os.path.join(os.path.dirname(chain), "privkey.pem"),
                                          "c", chain, "ch",
                                          "1"), {}),
        }.items():
            with self.subTest(label):
                chain = make_certificate(os.path.join(self.work, label), NAMES)
                service = self.serve()
                args, env = setup(chain)
                status, out, err = self.hook(*args, env=env)
                self.assertEqual(status, 0, out + err)
                self.assertUploaded(service, chain, NAMES)
                self.stop_services()

    def test_the_callers_path_is_not_used(self):
        decoys = os.path.join(self.work, "decoys")
        os.mkdir(decoys)
        marker = os.path.join(self.work, "decoy-ran")
        for tool in ("cert-upload", "openssl", "timeout", "logger", "flock", "mv"):
            with open(os.path.join(decoys, tool), "w") as file:
                file.write(f"#!/bin/sh\necho {tool} >>{marker}\nexit 1\n")
            os.chmod(os.path.join(decoys, tool), 0o755)
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        status, out, err = self.hook("install", chain, env={"PATH": decoys + ":/usr/bin:/bin"})
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)
        self.assertFalse(os.path.exists(marker))

    def test_other_events_and_invocations(self):
        service = self.serve()
        for args, env, expected in [
            (("startup_hook",), {}, 0),
            (("generate_csr", "example.test", "/x", "example.test"), {}, 0),
            (("this_hookscript_is_broken__dehydrated_is_working_fine__please_ignore_unknown_"
              "hooks_in_your_script",), {}, 0),
            (("some_new_event", "x"), {"BASEDIR": "/var/lib/dehydrated",
                                       "CERTDIR": "/var/lib/dehydrated/certs"}, 0),
            ((), {}, 2),
            (("bogus",), {}, 2),
            (("install",), {}, 2),
            (("install", "--key", "key.pem"), {}, 2),
            (("install", "--key", "", "chain.pem"), {}, 2),
            (("status", "extra"), {}, 2),
        ]:
            with self.subTest(args=args):
                status, out, err = self.hook(*args, env=env)
                self.assertEqual(status, expected, err)
                self.assertEqual(out, "")
                if expected == 2:
                    self.assertTrue(err.startswith("usage: cert-upload-deploy"), err)
                else:
                    self.assertEqual(err, "")
        self.assertEqual(service.uploads(), {})
        status, out, err = self.hook("help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Usage: cert-upload-deploy"), out)
        self.assertNotIn("#", out.splitlines()[0])


class EnvironmentTest(AttackTestCase):

    def test_the_callers_openssl_settings_are_not_used(self):
        modules = os.path.join(self.work, "modules")
        os.mkdir(modules)
        config = os.path.join(self.work, "openssl.cnf")
        with open(config, "w") as file:
            file.write("openssl_conf = init\n[init]\nproviders = providers\n"
                       "[providers]\nhostile = hostile\n[hostile]\nactivate = 1\n")
        chain = make_certificate(self.work, NAMES)
        service = self.serve()
        status, out, err = self.hook("install", chain, env={
            "OPENSSL_CONF": config, "OPENSSL_MODULES": modules, "OPENSSL_ENGINES": modules})
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, chain, NAMES)

    def test_the_proc_warning_is_status_alone(self):
        """A /proc that shows every process is a NOTE line of status, which
        leaves its exit status 0; a deploy says nothing of it, and a
        successful one writes nothing to standard error."""
        chain = make_certificate(self.work, ["example.test"])
        self.serve()
        warning = ("NOTE: /proc is mounted without hidepid=2, so every user sees the hook's "
                   "processes and the names it uploads; see SECURITY in cert-upload-deploy(8)\n")
        status, out, err = self.hook("install", chain)
        self.assertEqual((status, err), (0, ""), out)
        self.assertNotIn("hidepid", out)
        self.assertNotIn(b"hidepid", self.log.text())
        status, out, err = self.hook("status")
        self.assertEqual(status, 0, out + err)
        self.assertIn(warning, out)
        if run(["mount", "-o", "remount,hidepid=2", "/proc"]).returncode != 0:
            self.skipTest("/proc cannot be remounted here")
        try:
            status, out, err = self.hook("status")
        finally:
            run(["mount", "-o", "remount,hidepid=0", "/proc"])
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("hidepid", out + err)


class OutputTest(PairTestCase):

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
        # The log still has the lines that could not be written.
        self.assertEqual(self.log.text().count(b"OK: example.test cert uploaded"), 4)

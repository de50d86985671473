"""Each renewal client of Debian 12 runs the manual page's recipe against
pebble, a real ACME server, with the Flask administration service on
127.0.0.1:8000: the first issuance uploads every name, byte for byte as the
client wrote the chain, and the service then serves it over TLS with the
client's key (the handshake verifies against pebble's root); a run with nothing
to renew uploads nothing; a forced renewal uploads the new certificate, served
with the key the client made for it (a new one but for uacme, which keeps its
key), the hook's own served check (check_served) finds nothing to warn
about, and the hook writes nothing to standard error (certbot would say so);
a renewal while the service refuses the login leaves the names pending and
the failure in the log, and a retry once the service accepts again uploads
them and clears the records.

The recipes are taken from the page's blocks marked `.\\" recipe: NAME` and run
as written, with only what this test environment needs added right after the
client's name (or, for dehydrated, to its configuration):
- the ACME server's address and trust of its test CA (certbot
  REQUESTS_CA_BUNDLE, lego LEGO_CA_CERTIFICATES, dehydrated CURL_CA_BUNDLE;
  uacme reads the system bundle, which holds the test CA only inside the
  namespace),
- an account (e-mail, terms of service), registered once for dehydrated and
  uacme,
- a challenge method: pebble skips validation (PEBBLE_VA_ALWAYS_VALID), so
  certbot's manual DNS hook and uacme's hook are `true`, dehydrated's DNS
  hook, which the recipe's hook runs before the hook under test, does
  nothing, and lego's exec DNS
  plug-in writes the TXT record into pebble-challtestsrv, its resolver,
- no random sleep before a renewal (certbot, lego), and for the forced
  renewal the client's own force option."""

import json
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest
import urllib.request

from certificates import facts, serial
from deploy_support import CONFIG, MAN_PAGE, DeployTestCase, pending, run, served, write_account

ACME_DIR = "https://127.0.0.1:14000/dir"
CA_DIR = "/etc/ssl/test-ca"
CA = os.path.join(CA_DIR, "ca.pem")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
EMAIL = "hostmaster@example.test"
NAMES = ["example.test", "*.example.test"]
HOOK_PATH = "/usr/sbin/cert-upload-deploy"
CLIENT_TIMEOUT = 60
CLIENT_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LC_ALL": "C.UTF-8",
    "HOME": "/root",
    "REQUESTS_CA_BUNDLE": CA,
    "LEGO_CA_CERTIFICATES": CA,
    "CURL_CA_BUNDLE": CA,
    "EXEC_PATH": os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                              "lego-dns-exec"),
    "EXEC_SEQUENCE_INTERVAL": "1",
    "EXEC_POLLING_INTERVAL": "1",
    "EXEC_PROPAGATION_TIMEOUT": "20",
}

_servers = []


def recipes():
    """{name: text} of the page's marked example blocks, roff escapes undone."""
    with open(MAN_PAGE) as page:
        text = page.read()
    found = {}
    for name, body in re.findall(r'^\.\\" recipe: (\S+)\n\.EX\n(.*?)\n\.EE$', text, re.M | re.S):
        for escape, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""),
                              ("\\e", "\\")):
            body = body.replace(escape, plain)
        found[name] = body
    return found


RECIPES = recipes()


def with_options(command, program, options):
    """The command with OPTIONS put right after its first word PROGRAM."""
    head, _, rest = command.partition(" ")
    assert head == program, command
    return " ".join([program, *map(shlex.quote, options), rest])


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 15
    while True:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start")
        time.sleep(0.05)


def setUpModule():
    # The ACME server's TLS certificate, from a test CA made now.
    openssl = ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    key, csr, server = (os.path.join(CA_DIR, f) for f in ("ca.key", "server.csr", "server.pem"))
    steps = [
        [*openssl, "-x509", "-days", "2", "-subj", "/CN=deploy test CA", "-keyout", key,
         "-out", CA],
        [*openssl, "-subj", "/CN=localhost", "-keyout", os.path.join(CA_DIR, "server.key"),
         "-out", csr],
        ["openssl", "x509", "-req", "-in", csr, "-CA", CA, "-CAkey", key, "-CAcreateserial",
         "-days", "2", "-out", server, "-extfile", "/dev/stdin"],
    ]
    for step in steps:
        result = run(step, input=b"subjectAltName=IP:127.0.0.1,DNS:localhost\n", stdin=None)
        if result.returncode != 0:
            raise RuntimeError(result.stderr.decode())
    # uacme trusts the system bundle: the copy in this namespace's /etc.
    with open(SYSTEM_BUNDLE, "ab") as bundle, open(CA, "rb") as ca:
        bundle.write(ca.read())
    config = os.path.join(CA_DIR, "pebble.json")
    with open(config, "w") as file:
        json.dump({"pebble": {
            "listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
            "certificate": server, "privateKey": os.path.join(CA_DIR, "server.key"),
            "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "",
            "externalAccountBindingRequired": False}}, file)
    log = open("/tmp/acme-servers.log", "wb")
    dns = subprocess.Popen(
        ["pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
         "-dns01", "127.0.0.1:8053", "-http01", "", "-https01", "", "-tlsalpn01", "",
         "-management", "127.0.0.1:8055"], stdout=log, stderr=log)
    _servers.append(dns)
    wait_for_port(8055, dns, "pebble-challtestsrv")
    pebble = subprocess.Popen(
        ["pebble", "-config", config, "-dnsserver", "127.0.0.1:8053"], stdout=log, stderr=log,
        env={"PATH": "/usr/bin:/bin", "PEBBLE_VA_ALWAYS_VALID": "1", "PEBBLE_VA_NOSLEEP": "1",
             "PEBBLE_WFE_NONCEREJECT": "0"})
    _servers.append(pebble)
    wait_for_port(14000, pebble, "pebble")


def pebble_root():
    """The root pebble issues under (PEM), from its management interface."""
    global _root
    if _root is None:
        context = ssl.create_default_context(cafile=CA)
        with urllib.request.urlopen("https://127.0.0.1:15000/roots/0", context=context,
                                    timeout=10) as answer:
            _root = answer.read().decode()
    return _root


_root = None


def tearDownModule():
    for server in _servers:
        server.terminate()
        server.wait(timeout=10)


class ClientCase(DeployTestCase):
    """One client's whole story; subclasses say how to run it."""

    chain = None            # where the client writes the chain
    unchanged_status = 0    # the status of a run with nothing to renew
    new_key = True          # whether a renewal makes a new key, by default

    def setUp(self):
        super().setUp()
        write_account()
        with open(CONFIG, "w") as config:
            config.write("check_served = 127.0.0.1:8443\n")

    def assertServed(self, output):
        """Both names are served the client's current certificate, and its
        chain verifies against pebble's root; returns (serial, public key)."""
        expected = facts(self.chain)
        for name in NAMES:
            self.assertEqual(facts(served(name, pebble_root())), expected, f"{name}\n{output}")
        self.assertNotIn(b"served certificate is not the new one", self.log.text(), output)
        return expected

    def client(self, command, check=True):
        """Runs one shell command of a recipe, bounded in time: (status, output)."""
        with subprocess.Popen(["/bin/sh", "-c", command], env=CLIENT_ENV, start_new_session=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT) as process:
            try:
                output, _ = process.communicate(timeout=CLIENT_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                output, _ = process.communicate()
                self.fail(f"still running after {CLIENT_TIMEOUT} s: {command}\n"
                          f"{output.decode(errors='replace')[-3000:]}")
        output = output.decode(errors="replace")
        if check:
            self.assertEqual(process.returncode, 0, f"{command}\n{output[-3000:]}")
        return process.returncode, output

    def story(self):
        service = self.serve()
        _, output = self.issue()
        self.assertUploaded(service, self.chain, NAMES)
        first = serial(self.chain)
        self.assertEqual(pending(), [])
        before = self.assertServed(output)

        status, output = self.renew(force=False, check=False)
        self.assertEqual(status, self.unchanged_status, output)
        self.assertEqual([len(bodies) for bodies in service.uploads().values()], [1, 1], output)

        status, output = self.renew(force=True)
        # The hook wrote nothing to standard error (certbot says so when it did).
        self.assertNotIn("ran with error output", output)
        second = serial(self.chain)
        self.assertNotEqual(second, first, output)
        self.assertUploaded(service, self.chain, NAMES)
        self.assertEqual([len(bodies) for bodies in service.uploads().values()], [2, 2], output)
        after = self.assertServed(output)
        self.assertNotEqual(after[0], before[0], output)
        if self.new_key:
            self.assertNotEqual(after[1], before[1], output)
        else:
            self.assertEqual(after[1], before[1], output)
        self.stop_services()

        self.serve(password="not the account's")
        self.failing_status, output = self.renew(force=True, check=False)
        self.assertNotEqual(serial(self.chain), second, output)
        self.assertEqual(pending(), sorted(NAMES), output)
        log = self.log.text()
        self.assertIn(b"cert-upload: FAIL: login failed (status=401)", log, output)
        self.assertIn(b"not uploaded; kept as pending", log, output)
        self.stop_services()

        service = self.serve()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        self.assertUploaded(service, self.chain, NAMES)
        self.assertEqual(pending(), [])
        self.assertServed(out + err)


class CertbotTest(ClientCase):
    chain = "/etc/letsencrypt/live/example.test/fullchain.pem"
    options = ["--non-interactive", "--server", ACME_DIR, "--agree-tos", "-m", EMAIL]
    challenge = ["--manual", "--preferred-challenges", "dns", "--manual-auth-hook", "true"]

    def issue(self):
        return self.client(with_options(RECIPES["certbot"], "certbot",
                                        self.options + self.challenge))

    def renew(self, force, check=True):
        # certbot renew off a terminal first sleeps up to eight minutes.
        extra = ["--no-random-sleep-on-renew"] + (["--force-renewal"] if force else [])
        return self.client(
            with_options(RECIPES["certbot-renew"], "certbot", self.options + extra), check)

    def test_certbot(self):
        self.story()
        # certbot reports success when its deploy hook failed.
        self.assertEqual(self.failing_status, 0)


class LegoTest(ClientCase):
    chain = "/etc/lego/certificates/example.test.crt"
    options = ["--server", ACME_DIR, "--email", EMAIL, "--accept-tos", "--dns", "exec",
               "--dns.resolvers", "127.0.0.1:8053", "--dns.disable-cp"]

    def issue(self):
        return self.client(with_options(RECIPES["lego-run"], "lego", self.options))

    def renew(self, force, check=True):
        # lego renew off a terminal first sleeps up to eight minutes.
        command = with_options(RECIPES["lego-renew"], "lego", self.options) + " --no-random-sleep"
        if force:
            command += " --days 36500"
        return self.client(command, check)

    def test_lego(self):
        self.story()
        self.assertNotEqual(self.failing_status, 0)


class DehydratedTest(ClientCase):
    chain = "/var/lib/dehydrated/certs/example.test/fullchain.pem"

    def setUp(self):
        super().setUp()
        # Debian's configuration (BASEDIR=/var/lib/dehydrated), the recipe's line added.
        with open("/etc/dehydrated/config", "a") as config:
            config.write(RECIPES["dehydrated-config"] + "\n"
                         f"CA={ACME_DIR}\nCHALLENGETYPE=dns-01\nCONTACT_EMAIL={EMAIL}\n")
        with open("/etc/dehydrated/domains.txt", "w") as domains:
            domains.write(RECIPES["dehydrated-domains"] + "\n")
        # The recipe's hook runs the operator's DNS hook first: here one that
        # does nothing, as pebble validates nothing.
        for path, text in (("/etc/dehydrated/hook.sh", RECIPES["dehydrated-hook"] + "\n"),
                           ("/etc/dehydrated/dns-hook", "#!/bin/sh\nexit 0\n")):
            with open(path, "w") as hook:
                hook.write(text)
            os.chmod(path, 0o700)
        self.client("dehydrated --register --accept-terms")

    def issue(self):
        return self.client(RECIPES["dehydrated-cron"])

    def renew(self, force, check=True):
        return self.client(RECIPES["dehydrated-cron"] + (" --force" if force else ""), check)

    def test_dehydrated(self):
        self.story()
        self.assertNotEqual(self.failing_status, 0)


class UacmeTest(ClientCase):
    chain = "/etc/ssl/uacme/example.test/cert.pem"
    unchanged_status = 1    # uacme: the certificate is still current
    new_key = False         # uacme keeps the certificate's key
    options = ["-a", ACME_DIR, "-h", "/bin/true"]

    def setUp(self):
        super().setUp()
        self.client(f"uacme -a {ACME_DIR} -y new {EMAIL}")
        # The crontab line's command: what follows the five time fields and the user.
        self.command = RECIPES["uacme"].split(None, 6)[6]

    def issue(self):
        return self.client(with_options(self.command, "uacme", self.options))

    def renew(self, force, check=True):
        if force:
            # uacme keeps the certificate it replaces as cert-SECONDS.pem, so
            # a second replacement within the same second of the clock fails
            # ("File exists"). Each forced renewal starts in a second of its own.
            time.sleep(1 - time.time() % 1 + 0.01)
        return self.client(with_options(self.command, "uacme",
                                        self.options + (["-f"] if force else [])), check)

    def test_uacme(self):
        self.story()
        self.assertNotEqual(self.failing_status, 0)


class AcmeShTest(DeployTestCase):
    """acme.sh is no Debian package: its recipe's reload command runs as
    acme.sh would run it, on a chain pebble issued."""

    def test_reload_command(self):
        write_account()
        words = shlex.split(RECIPES["acme.sh"].replace("\\\n", " "))
        reload_command = words[words.index("--reloadcmd") + 1]
        chain = os.path.join(self.work, "fullchain.cer")
        # certbot's state of its own, apart from the certbot test's.
        state = [f"--{kind}-dir={os.path.join(self.work, kind)}" for kind in ("config", "work", "logs")]
        run(["certbot", "certonly", *state, *CertbotTest.options, *CertbotTest.challenge,
             "-d", "example.test", "-d", "*.example.test"], env=CLIENT_ENV,
            timeout=CLIENT_TIMEOUT)
        key = os.path.join(self.work, "example.test.key")
        shutil.copyfile(os.path.join(self.work, "config/live/example.test/fullchain.pem"), chain)
        shutil.copyfile(os.path.join(self.work, "config/live/example.test/privkey.pem"), key)
        service = self.serve()
        result = run(["/bin/sh", "-c", reload_command],
                     env={**CLIENT_ENV, "CERT_FULLCHAIN_PATH": chain, "CERT_KEY_PATH": key})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertUploaded(service, chain, NAMES)
        for name in NAMES:
            self.assertEqual(facts(served(name, pebble_root())), facts(chain), name)


if __name__ == "__main__":
    unittest.main()

"""The cert_upload role and the example playbook on a fleet of twelve test
hosts (fleet.py), driven over SSH from the control node as an operator
would: ansible-playbook site.yml with the shipped ansible.cfg, the role's
variables in the inventory, every run with -v.

Each case brings the fleet to the state it starts from (converge), so any
one runs alone or in any order: a run installs the package and both names
of the certificate everywhere; a second run changes and sends nothing;
certbot's deploy hook of the role's recipe takes an issuance and a renewal
by pebble to all hosts; a host whose service is down fails alone and catches
up on the next run; two failing hosts of the three of the first batch, or a
key that does not match, stop the play at the first batch; unusable
variables stop it before any host; a host with a FIFO in a key's place, and
one whose hook waits for good, fail alone and in time. The last cases look
for every private key handed over in every output of the cases run before
them (the runs with --diff, --check --diff and -vvv among them, their own
too), and for the password in every output and every file the hosts
wrote."""

import base64
import json
import os
import re
import shlex
import socket
import stat
import subprocess
import time
import unittest

import fleet
from certificates import fingerprint, key_of, make_certificate
from fleet import ACCOUNT, CERT_DIR, PASSWORD, STATE, USER

NAMES = ["example.test", "*.example.test"]
# A server name that the wildcard name covers, for the TLS handshake.
SERVER_NAMES = {"example.test": "example.test", "*.example.test": "www.example.test"}
STAGED = os.path.join(STATE, "staged")
RECAP = re.compile(r"^(fleet-\d+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)",
                   re.M)
ROLE_README = os.path.join(fleet.ANSIBLE_DIR, "roles", "cert_upload", "README.md")
RECIPE_DIR = "/srv/cert-upload-ansible"

ACME_DIR = "https://127.0.0.1:14000/dir"
ACME_OPTIONS = ["--non-interactive", "--server", ACME_DIR, "--agree-tos",
                "-m", "hostmaster@example.test"]
# pebble skips validation, so certbot's manual DNS hook need do nothing.
ACME_CHALLENGE = ["--manual", "--preferred-challenges", "dns", "--manual-auth-hook", "true"]

the_fleet = None
outputs = []  # every play's output, for the last cases
keys = []  # every private key handed over, for the last cases
servers = []


def issue(directory, names):
    """A certificate for NAMES as certbot lays out a lineage: (chain, key)."""
    chain = make_certificate(directory, names, days=90)
    return chain, key_of(chain)


def recipe(name):
    """The shell command of the role README's block marked `recipe: NAME`."""
    with open(ROLE_README) as readme:
        found = re.search(r"^<!-- recipe: %s -->\n```sh\n(.*?)\n```$" % re.escape(name),
                          readme.read(), re.M | re.S)
    return found.group(1)


def secret_lines(key):
    """The lines of the PEM private key KEY (bytes) that hold bytes of its
    secret: of an EC key, those of the private scalar; its other lines encode
    the algorithm and the public key, which certificates show as well."""
    body = [line for line in key.splitlines() if not line.startswith(b"-----")]
    der = base64.b64decode(b"".join(body))
    text = fleet.run(["openssl", "pkey", "-noout", "-text"], input=key, stdin=None).stdout
    found = re.search(rb"^priv:\n((?:[ \t]+[0-9a-f:]+\n)+)", text, re.M)
    start = -1
    if found:
        secret = bytes.fromhex(re.sub(rb"[\s:]", b"", found.group(1)).decode())
        start = der.find(secret)
    if start < 0:
        return {line.decode() for line in body}
    # Each line of 64 characters is 48 bytes.
    return {line.decode() for number, line in enumerate(body)
            if 48 * number < start + len(secret) and start < 48 * (number + 1)}


def setUpModule():
    global the_fleet
    the_fleet = fleet.Fleet()
    try:
        the_fleet.start()
    except BaseException:
        the_fleet.stop()
        raise


def tearDownModule():
    for server in servers:
        server.terminate()
        server.wait(timeout=10)
    if the_fleet is not None:
        the_fleet.stop()


def start_pebble(directory):
    """pebble on the control node's 127.0.0.1:14000, with a TLS certificate
    from a CA made now; returns the CA file that certbot is to trust."""
    os.makedirs(directory, exist_ok=True)
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    key, csr, server = (os.path.join(directory, name)
                        for name in ("server.key", "server.csr", "server.pem"))
    openssl = ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for step in ([*openssl, "-x509", "-days", "2", "-subj", "/CN=fleet test CA",
                  "-keyout", ca_key, "-out", ca],
                 [*openssl, "-subj", "/CN=localhost", "-keyout", key, "-out", csr],
                 ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-days", "2", "-out", server, "-extfile", "/dev/stdin"]):
        fleet.run(step, input=b"subjectAltName=IP:127.0.0.1,DNS:localhost\n", stdin=None)
    config = os.path.join(directory, "pebble.json")
    with open(config, "w") as file:
        json.dump({"pebble": {
            "listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
            "certificate": server, "privateKey": key, "httpPort": 5002, "tlsPort": 5001,
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}, file)
    log = open(os.path.join(directory, "pebble.log"), "wb")
    pebble = subprocess.Popen(
        ["pebble", "-config", config], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        env={"PATH": "/usr/bin:/bin", "PEBBLE_VA_ALWAYS_VALID": "1", "PEBBLE_VA_NOSLEEP": "1",
             "PEBBLE_WFE_NONCEREJECT": "0"})
    servers.append(pebble)
    log.close()

    def listening():
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", 14000)) == 0
    fleet.wait_until("pebble", listening, pebble)
    return ca


class FleetTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.fleet = the_fleet
        cls.hosts = the_fleet.hosts
        cls.certs = os.path.join(the_fleet.control, "certs")
        cls.chain, cls.key = issue(os.path.join(cls.certs, "example.test"), NAMES)
        # A second certificate, of which only one name is to be installed.
        cls.api_chain, api_key = issue(os.path.join(cls.certs, "api"),
                                                  ["api.example.test", "admin.example.test"])
        for path in (cls.key, api_key):
            with open(path, "rb") as file:
                keys.append(file.read())
        the_fleet.write_inventory({
            "cert_upload_package": the_fleet.package,
            "cert_upload_account_user": USER,
            "cert_upload_account_password": PASSWORD,
            "cert_upload_inventory_certificates": [
                {"name": "example.test", "chain": cls.chain, "key": cls.key},
                {"name": "api", "chain": cls.api_chain, "key": api_key,
                 "names": ["api.example.test"]}],
            "cert_upload_timeout": 60,
            "cert_upload_check_served": "127.0.0.1:8443",
        })

    def play(self, *args, env=None, timeout=600):
        """Runs site.yml with -v; returns (status, output, {host: recap})."""
        status, output = self.fleet.ansible("-v", "site.yml", *args, env=env, timeout=timeout)
        outputs.append(output)
        recap = {name: dict(zip(("ok", "changed", "unreachable", "failed"), map(int, counts)))
                 for name, *counts in RECAP.findall(output)}
        return status, output, recap

    def renew(self, names=NAMES, key_of=None):
        """Puts a new certificate for NAMES in the inventory's files, with
        the key of the certificate KEY_OF's folder when given; returns its
        fingerprint."""
        folder = os.path.join(self.certs, f"new-{time.monotonic_ns()}")
        chain, key = issue(folder, names)
        if key_of is not None:
            key = issue(os.path.join(folder, "other"), names)[1]
        for source, target in ((chain, self.chain), (key, self.key)):
            os.replace(source, target)
        with open(self.key, "rb") as file:
            keys.append(file.read())
        return fingerprint(self.chain)

    def converge(self):
        """Runs the play unless every host already has the inventory's
        certificates installed as handed over and nothing pending."""
        with open(self.chain, "rb") as chain, open(self.api_chain, "rb") as api:
            wanted = {"example.test": chain.read(), "*.example.test": None,
                      "api.example.test": api.read()}
        wanted["*.example.test"] = wanted["example.test"]

        def current(host):
            try:
                return (all(host.read(f"{CERT_DIR}/{name}.pem") == body
                            for name, body in wanted.items())
                        and not os.listdir(host.path(STATE + "/pending")))
            except OSError:
                return False
        if not all(current(host) for host in self.hosts):
            status, output, _ = self.play()
            self.assertEqual(status, 0, output)

    def assertServes(self, host, chain, names=NAMES):
        """HOST's service holds CHAIN as the last upload of each name and
        serves its certificate with its key over TLS."""
        with open(chain, "rb") as file:
            expected = file.read()
        uploads = host.uploads()
        for name in names:
            self.assertEqual(uploads.get(name, [b""])[-1], expected, f"{host.name}: {name}")
            self.assertEqual(host.served_fingerprint(SERVER_NAMES.get(name, name)),
                             fingerprint(chain), f"{host.name}: {name} served")

    def assertRecap(self, recap, failed=(), changed=None, absent=()):
        """Every host but ABSENT ran, exactly FAILED failed, and the others
        changed something (CHANGED true) or nothing (false)."""
        self.assertEqual(sorted(recap), sorted(h.name for h in self.hosts if h.name not in absent))
        self.assertEqual(sorted(name for name, counts in recap.items() if counts["failed"]),
                         sorted(failed))
        for name, counts in recap.items():
            self.assertEqual(counts["unreachable"], 0, name)
            if changed is not None and name not in failed:
                self.assertEqual(counts["changed"] > 0, changed, f"{name}: {counts}")

    def test_1_a_run_installs_everywhere(self):
        # A new certificate, so that this run has it to install on every
        # host; with --diff, which shows what each task writes.
        self.renew()
        status, output, recap = self.play("--diff")
        self.assertEqual(status, 0, output)
        self.assertRecap(recap, changed=True)
        for host in self.hosts:
            self.assertServes(host, self.chain)
            self.assertServes(host, self.api_chain, ["api.example.test"])
            self.assertEqual(sorted(host.uploads()), sorted(NAMES + ["api.example.test"]))
            # Owner-only from the account file to the staged key.
            for path, mode in ((ACCOUNT, 0o600), (STAGED, 0o700),
                               (STAGED + "/example.test.key", 0o600),
                               (STAGED + "/example.test.pem", 0o600)):
                info = os.stat(host.path(path))
                self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, mode),
                                 f"{host.name}: {path}")
            self.assertEqual(host.read(ACCOUNT), f"{USER}\n{PASSWORD}\n".encode())
            self.assertEqual(host.run("dpkg-query", "-W", "-f", "${Status}",
                                      "cert-upload").stdout, b"install ok installed")

    def test_2_second_run_changes_and_sends_nothing(self):
        self.converge()
        before = [len(host.requests()) for host in self.hosts]
        status, output, recap = self.play()
        self.assertEqual(status, 0, output)
        self.assertRecap(recap, changed=False)
        self.assertEqual([len(host.requests()) for host in self.hosts], before)

    def test_3_certbot_renewal_reaches_every_host(self):
        ca = start_pebble(os.path.join(self.fleet.control, "acme"))
        os.makedirs(RECIPE_DIR, exist_ok=True)
        subprocess.run(["mount", "--bind", fleet.ANSIBLE_DIR, RECIPE_DIR], check=True)
        self.addCleanup(subprocess.run, ["umount", RECIPE_DIR])
        environment = self.fleet.environment(REQUESTS_CA_BUNDLE=ca)
        # certbot's playbook runs leave their output in certbot's log.
        log = "/var/log/letsencrypt/letsencrypt.log"
        lineage = "/etc/letsencrypt/live/example.com"
        names = ["example.com", "*.example.com"]
        SERVER_NAMES["*.example.com"] = "www.example.com"
        command = recipe("certbot")
        self.assertTrue(command.startswith("certbot certonly "), command)
        issue = command.replace("certbot ", "certbot " + shlex.join(ACME_OPTIONS + ACME_CHALLENGE)
                                + " ", 1)
        renew = "certbot renew --force-renewal --no-random-sleep-on-renew " + shlex.join(
            ACME_OPTIONS[:3])
        seen = set()
        for step in (issue, renew):
            result = subprocess.run(step, shell=True, env=environment, capture_output=True,
                                    timeout=300)
            text = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
            if os.path.exists(log):
                with open(log, errors="replace") as file:
                    text += file.read()
            outputs.append(text)
            self.assertEqual(result.returncode, 0, text[-8000:])
            current = fingerprint(lineage + "/fullchain.pem")
            self.assertNotIn(current, seen)
            seen.add(current)
            for host in self.hosts:
                self.assertServes(host, lineage + "/fullchain.pem", names)

    def test_4_a_host_whose_service_is_down_fails_alone(self):
        self.converge()
        down = self.hosts[4]
        self.renew()
        # A dry run on one host first: it would change, and nothing is sent
        # or staged.
        before = len(down.requests())
        staged = down.read(STAGED + "/example.test.pem")
        status, output, recap = self.play("--check", "--diff", "-vvv", "--limit", down.name)
        self.assertEqual(status, 0, output)
        self.assertEqual(list(recap), [down.name])
        self.assertGreater(recap[down.name]["changed"], 0, output)
        self.assertEqual((len(down.requests()), down.read(STAGED + "/example.test.pem")),
                         (before, staged))

        down.stop_service()
        try:
            status, output, recap = self.play()
        finally:
            down.start_service()
            down.wait_for_service()
        self.assertNotEqual(status, 0, output)
        self.assertRecap(recap, failed=[down.name], changed=True)
        failure = re.search(r"^fatal: \[%s\]: FAILED! => (.*)$" % down.name, output, re.M)
        self.assertIsNotNone(failure, output)
        # The hook's own lines: it sends the password only to a listener it
        # has seen, and keeps the names for a retry.
        message = json.loads(failure.group(1))["msg"]
        self.assertIn("cert-upload-deploy: nothing listens on 127.0.0.1:8000; nothing sent",
                      message)
        self.assertIn("cert-upload-deploy: example.test: not uploaded; kept as pending for "
                      "'cert-upload-deploy retry'", message)
        for host in self.hosts:
            if host is not down:
                self.assertServes(host, self.chain)

        status, output, recap = self.play()
        self.assertEqual(status, 0, output)
        self.assertRecap(recap)
        self.assertEqual(sorted(name for name, counts in recap.items() if counts["changed"]),
                         [down.name])
        self.assertServes(down, self.chain)

    def snapshot(self, path):
        return [host.read(path) for host in self.hosts]

    def test_5_more_than_a_third_of_a_batch_failing_stops_the_play(self):
        self.converge()
        down = self.hosts[:2]
        installed = self.snapshot(CERT_DIR + "/example.test.pem")
        self.renew()
        for host in down:
            host.stop_service()
        try:
            status, output, recap = self.play()
        finally:
            for host in down:
                host.start_service()
            for host in down:
                host.wait_for_service()
        self.assertNotEqual(status, 0, output)
        self.assertRecap(recap, failed=[host.name for host in down],
                         absent=[host.name for host in self.hosts[3:]])
        self.assertServes(self.hosts[2], self.chain)
        self.assertEqual(self.snapshot(CERT_DIR + "/example.test.pem")[3:], installed[3:])

    def test_6_a_key_that_does_not_match_stops_at_the_first_batch(self):
        self.converge()
        # The inventory gets a pair again for the cases after this one.
        self.addCleanup(self.renew)
        before = [len(host.requests()) for host in self.hosts]
        staged = self.snapshot(STAGED + "/example.test.pem")
        installed = self.snapshot(CERT_DIR + "/example.test.pem")
        new = self.renew(key_of="another certificate")
        status, output, recap = self.play("--diff", "-vvv")
        self.assertNotEqual(status, 0, output)
        first_batch = [host.name for host in self.hosts[:3]]
        self.assertRecap(recap, failed=first_batch,
                         absent=[host.name for host in self.hosts[3:]])
        self.assertIn("not the private key of the certificate", output)
        # Nothing sent or installed anywhere; the first batch was handed the
        # pair, the others not even that.
        self.assertEqual([len(host.requests()) for host in self.hosts], before)
        self.assertEqual(self.snapshot(CERT_DIR + "/example.test.pem"), installed)
        now = self.snapshot(STAGED + "/example.test.pem")
        self.assertEqual(now[3:], staged[3:])
        with open(self.chain, "rb") as file:
            self.assertEqual(now[:3], [file.read()] * 3, new)

    def test_7_unusable_variables_stop_the_play_before_any_host(self):
        before = [len(host.requests()) for host in self.hosts]
        good = {"name": "x", "chain": self.chain, "key": self.key}
        cases = [
            ("a name with a slash", {"cert_upload_inventory_certificates":
                                     [{**good, "name": "../x"}]}, "each with a name"),
            ("two certificates of one name", {"cert_upload_inventory_certificates":
                                              [good, good]}, "each with a name"),
            ("a password of two lines", {"cert_upload_account_password": "a\nb"},
             "The account's password is set, on one line"),
            # $ would match before the line feed.
            ("a name ending in a line feed", {"cert_upload_inventory_certificates":
                                              [{**good, "name": "new\n"}]}, "each with a name"),
            ("a control character in a value", {"cert_upload_account_user": "web\x1b[2Jadmin"},
             "no value holds a control character"),
        ]
        for label, variables, message in cases:
            with self.subTest(label):
                status, output, recap = self.play("-e", json.dumps(variables))
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)
                self.assertNotIn("a\nb", output)
                self.assertEqual(sorted(recap), ["fleet-01"])  # the batch's run_once host
                self.assertEqual(recap["fleet-01"]["changed"], 0)
        self.assertEqual([len(host.requests()) for host in self.hosts], before)

    def test_8_a_host_that_would_hang_its_run_fails_alone_in_time(self):
        self.converge()
        fifo_host, locked = self.hosts[6], self.hosts[7]
        # The pair these hosts have installed and staged (an earlier
        # renewal's), handed over again: both are up to date.
        folder = os.path.join(self.certs, "installed")
        os.makedirs(folder, exist_ok=True)
        chain, key = os.path.join(folder, "fullchain.pem"), os.path.join(folder, "privkey.pem")
        for path, suffix in ((chain, ".pem"), (key, ".key")):
            with open(path, "wb") as file:
                file.write(fifo_host.read(STAGED + "/example.test" + suffix))
        handed = json.dumps({"cert_upload_inventory_certificates": [
            {"name": "example.test", "chain": chain, "key": key}]})
        requests = len(fifo_host.requests())

        # The service user's FIFO in the key's place, beside the installed
        # chain: nothing opens it, and the hook refuses the host, saying
        # what to remove. The run ends; the others would go on.
        installed_key = CERT_DIR + "/example.test.key"
        os.unlink(fifo_host.path(installed_key))
        os.mkfifo(fifo_host.path(installed_key), 0o600)
        # Gone after the case, so that the next run installs the key again.
        self.addCleanup(os.unlink, fifo_host.path(installed_key))
        status, output, recap = self.play("--limit", fifo_host.name, "-e", handed, timeout=120)
        self.assertNotEqual(status, 0, output)
        self.assertEqual(recap[fifo_host.name]["failed"], 1, output)
        self.assertIn(f"cert-upload-deploy: {installed_key}: is a symbolic link or no regular "
                      "file, where example.test's file belongs; fix: remove it", output)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo_host.path(installed_key)).st_mode))
        self.assertEqual(len(fifo_host.requests()), requests)

        # A host whose hook waits for good (a run that holds the lock and
        # never ends) is stopped at cert_upload_host_timeout and fails.
        os.unlink(locked.path(CERT_DIR + "/example.test.pem"))
        # flock -o: flock alone holds the lock, which its kill releases for
        # the cases after this one.
        holder = subprocess.Popen(
            locked.command("flock", "-o", STATE + "/lock", "/bin/sh", "-c",
                           "echo held; exec sleep infinity"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        holder.stdout.close()
        start = time.monotonic()
        status, output, recap = self.play("--limit", locked.name, "-e", handed,
                                          "-e", "cert_upload_host_timeout=5", timeout=120)
        self.assertLess(time.monotonic() - start, 60, output)
        self.assertNotEqual(status, 0, output)
        self.assertEqual(recap[locked.name]["failed"], 1, output)
        self.assertIn("did not end within cert_upload_host_timeout (5 seconds)", output)

    def test_9_no_byte_of_a_private_key_in_any_output(self):
        # Its own runs with --check --diff, --diff and -vvv, of a new pair.
        self.converge()
        self.renew()
        self.play("--check", "--diff", "-vvv")
        self.play("--diff", "-vvv")
        # Those of the inventory's files, and of certbot's lineage.
        for top, _, files in os.walk("/etc/letsencrypt/archive"):
            for name in files:
                if name.startswith("privkey"):
                    with open(os.path.join(top, name), "rb") as file:
                        keys.append(file.read())
        self.assertGreaterEqual(len(keys), 3)
        lines = set().union(*map(secret_lines, keys))
        self.assertGreaterEqual(len(lines), len(keys))
        for output in outputs:
            self.assertEqual([line for line in lines if line in output], [])

    def test_9_the_password_is_in_no_output_and_no_other_file(self):
        secret = PASSWORD.encode()
        # Its own runs: one that may install, one that finds nothing to do,
        # and a dry run; the other cases' outputs come before them.
        self.converge()
        self.play()
        self.play("--check")
        self.assertGreater(len(outputs), 2)
        for output in outputs:
            self.assertNotIn(PASSWORD, output)
        for host in self.hosts:
            found = []
            for top, _, files in os.walk(host.dir):
                for name in files:
                    path = os.path.join(top, name)
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    with open(path, "rb") as file:
                        if secret in file.read():
                            found.append(os.path.relpath(path, host.dir))
            self.assertEqual(found, ["upper" + ACCOUNT], host.name)
        # Nor in what ansible left on the control node.
        for top, _, files in os.walk("/root"):
            for name in files:
                with open(os.path.join(top, name), "rb") as file:
                    self.assertNotIn(secret, file.read(), os.path.join(top, name))


if __name__ == "__main__":
    unittest.main()

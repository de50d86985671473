"""The cert_upload role and the example playbook on a fleet of twelve test
hosts (fleet.py), driven over SSH from the control node as an operator
would: ansible-playbook site.yml with the shipped ansible.cfg, the role's
variables in the inventory, every run with -v.

Each case brings the fleet to the state it starts from (converge), so any
one runs alone or in any order: a run installs the package and both names
of the certificate everywhere, and the retry's cron entry (the test hosts
run no systemd); a second run changes and sends nothing, and says so a line
a host; the README's vault commands, typed as an operator types them, and
certbot's deploy hook of the role's recipe take an issuance and a renewal
by pebble to all hosts; on fleets of 3, 4 and 12 hosts (inventories of some
of the same hosts), a host whose service is down stops no other host or
batch, fails at the end with the hook's cause first, and catches up by its
own retry once the service is back; a key that does not match stops the
play at the first host, on 3 and on 12 hosts; a certificate handed over
without a key leaves no key staged for the hook; check mode on a host that
wants another version of the package installs nothing; unusable variables, and
values of the wrong type, stop it before any host; cert_upload_force
uploads again what the hosts have; status.yml shows the fleet as one table
and fails its CRITICAL host; a host with a FIFO in a key's place, and one
whose hook waits for good, fail alone and in time. The last cases look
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

import yaml

import fleet
from certificates import fingerprint, key_of, make_certificate
from fleet import ACCOUNT, CERT_DIR, PASSWORD, STATE, USER

NAMES = ["example.test", "*.example.test"]
# A server name that the wildcard name covers, for the TLS handshake.
SERVER_NAMES = {"example.test": "example.test", "*.example.test": "www.example.test"}
STAGED = os.path.join(STATE, "staged")
PENDING = os.path.join(STATE, "pending")
CRON_FILE = "/etc/cron.d/cert-upload-retry"
RECAP = re.compile(r"^(fleet-\d+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)",
                   re.M)
ROLE_README = os.path.join(fleet.ANSIBLE_DIR, "roles", "cert_upload", "README.md")
RECIPE_DIR = "/srv/cert-upload-ansible"
VAULT_PASSWORD_FILE = "/root/.cert-upload-vault"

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


def results(output, verdict="ok", task=None):
    """{host: result} of each result of VERDICT (ok, fatal) in OUTPUT, as
    ansible prints them in YAML; only those of TASK when given."""
    if task is not None:
        output = "".join(part.partition("\nTASK [")[0]
                         for part in output.split(f"TASK [{task}]")[1:])
    pattern = r"^%s: \[(\S+?)\]: FAILED! =>(.*\n(?:  .*\n)*)" if verdict == "fatal" else \
        r"^%s: \[(\S+?)\] =>(.*\n(?:  .*\n)*)"
    return {host: yaml.safe_load(text) for host, text in re.findall(pattern % verdict, output, re.M)}


def failure(output, host):
    """The message of HOST's failed task in OUTPUT."""
    found = results(output, "fatal")
    if host not in found:
        raise AssertionError(f"no failure of {host}:\n{output}")
    return found[host]["msg"]


def outcomes(output):
    """{host: its one-line outcome} of the role's outcome task in OUTPUT."""
    return {host: result["msg"]
            for host, result in results(output, task="cert_upload : The host's outcome").items()}


def retry_as_cron_does(host):
    """Runs the command of HOST's retry cron entry as cron runs it (as root,
    with cron's own environment, by /bin/sh); returns its result."""
    with open(host.path(CRON_FILE)) as file:
        entries = [line.split(None, 6) for line in file
                   if line.strip() and not line.startswith("#")]
    assert len(entries) == 1 and entries[0][5] == "root", entries
    return host.run("env", "-i", "PATH=/usr/bin:/bin", "SHELL=/bin/sh", "HOME=/root",
                    "LOGNAME=root", "/bin/sh", "-c", entries[0][6], check=False, timeout=300)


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


def encoded(secret):
    """Pieces of SECRET (bytes) as base64 shows them wherever it starts in
    a longer text: one for each of the three alignments, without the
    characters that its neighbours share."""
    return {base64.b64encode(secret[shift:]).decode()[4:-4] for shift in range(3)}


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


def block_folder(path):
    """Puts a file where the folder PATH belongs, the folder kept aside."""
    os.rename(path, path + ".aside")
    with open(path, "w"):
        pass


def unblock_folder(path):
    """Undoes block_folder."""
    os.remove(path)
    os.rename(path + ".aside", path)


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
        cls.group_vars = {
            "cert_upload_package": the_fleet.package,
            "cert_upload_account_user": USER,
            "cert_upload_account_password": PASSWORD,
            "cert_upload_certificates": [
                {"name": "example.test", "chain": cls.chain, "key": cls.key},
                {"name": "api", "chain": cls.api_chain, "key": api_key,
                 "names": ["api.example.test"]}],
            "cert_upload_timeout": 60,
            "cert_upload_check_served": "127.0.0.1:8443",
        }
        the_fleet.write_inventory(cls.group_vars)

    def play(self, *args, env=None, timeout=600, hosts=None, playbook="site.yml", verbose=True):
        """Runs PLAYBOOK (with -v unless not VERBOSE) over HOSTS (default:
        all), a fleet of those hosts alone; returns (status, output,
        {host: recap})."""
        env = dict(env or {})
        if hosts is not None:
            env["ANSIBLE_INVENTORY"] = self.fleet.write_inventory(
                self.group_vars, hosts, os.path.join(self.fleet.control, f"inventory-{len(hosts)}.json"))
        status, output = self.fleet.ansible(*(["-v"] if verbose else []), playbook, *args, env=env,
                                            timeout=timeout)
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

    def assertRecap(self, recap, failed=(), changed=None, absent=(), hosts=None):
        """Every host of HOSTS (default: all) but ABSENT ran, exactly FAILED
        failed, and the others changed something (CHANGED true) or nothing
        (false)."""
        self.assertEqual(sorted(recap), sorted(h.name for h in hosts or self.hosts
                                               if h.name not in absent))
        self.assertEqual(sorted(name for name, counts in recap.items() if counts["failed"]),
                         sorted(failed))
        for name, counts in recap.items():
            self.assertEqual(counts["unreachable"], 0, name)
            if changed is not None and name not in failed:
                self.assertEqual(counts["changed"] > 0, changed, f"{name}: {counts}")

    def test_1_a_run_installs_everywhere(self):
        # A new certificate, so that this run has it to install on every
        # host; with --diff.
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
                               (STAGED + "/example.test.pem", 0o600), (CRON_FILE, 0o644)):
                info = os.stat(host.path(path))
                self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, mode),
                                 f"{host.name}: {path}")
            self.assertEqual(host.read(ACCOUNT), f"{USER}\n{PASSWORD}\n".encode())
            self.assertEqual(host.run("dpkg-query", "-W", "-f", "${Status}",
                                      "cert-upload").stdout, b"install ok installed")

    def test_2_second_run_changes_and_sends_nothing(self):
        self.converge()
        before = [len(host.requests()) for host in self.hosts]
        # Without -v: each host's outcome is a line of its own all the same.
        status, output, recap = self.play(verbose=False)
        self.assertEqual(status, 0, output)
        self.assertRecap(recap, changed=False)
        self.assertEqual([len(host.requests()) for host in self.hosts], before)
        served = (f"served SHA256 {fingerprint(self.chain)} for *.example.test example.test, "
                  f"SHA256 {fingerprint(self.api_chain)} for api.example.test")
        self.assertEqual(outcomes(output), {host.name: f"current example.test, current api; {served}"
                                            for host in self.hosts}, output)

    def type_vault_recipe(self, environment):
        """Runs the README's vault commands as an operator types them: the
        account's password typed on a terminal, without echo."""
        command = recipe("vault")
        primary, secondary = os.openpty()
        try:
            typist = subprocess.Popen(["/bin/sh", "-c", command], stdin=secondary,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      env=environment)
            os.write(primary, PASSWORD.encode() + b"\n")
            text = typist.communicate(timeout=120)[0].decode(errors="replace")
        finally:
            os.close(secondary)
            os.close(primary)
        outputs.append(text)
        self.assertEqual(typist.returncode, 0, text)
        with open(os.path.join(RECIPE_DIR, "group_vars", fleet.GROUP, "vault.yml")) as file:
            vault = file.read()
        self.assertTrue(vault.startswith("vault_cert_upload_account_password: !vault |\n"), vault)
        self.assertNotIn(PASSWORD, vault)
        self.assertEqual(os.stat(VAULT_PASSWORD_FILE).st_mode & 0o777, 0o600)

    def test_3_readme_vault_and_certbot_recipe_reach_every_host_unattended(self):
        ca = start_pebble(os.path.join(self.fleet.control, "acme"))
        # The playbook folder where the README puts it, on an overlay of
        # this one: what the recipes write there (the vault) stays there.
        overlay = os.path.join(self.fleet.control, "recipe")
        for part in ("upper", "work"):
            os.makedirs(os.path.join(overlay, part), exist_ok=True)
        os.makedirs(RECIPE_DIR, exist_ok=True)
        subprocess.run(["mount", "-t", "overlay", "-o",
                        f"lowerdir={fleet.ANSIBLE_DIR},upperdir={overlay}/upper,"
                        f"workdir={overlay}/work", "fleet-recipe", RECIPE_DIR], check=True)
        self.addCleanup(subprocess.run, ["umount", RECIPE_DIR])
        environment = self.fleet.environment(REQUESTS_CA_BUNDLE=ca)
        self.type_vault_recipe(environment)
        # The inventory takes the password from the vault, as the shipped
        # one does; certbot's runs get neither a terminal nor a prompt.
        self.addCleanup(self.fleet.write_inventory, self.group_vars)
        self.fleet.write_inventory({**self.group_vars, "cert_upload_account_password":
                                    "{{ vault_cert_upload_account_password }}"})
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
                                    stdin=subprocess.DEVNULL, timeout=300)
            text = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
            if os.path.exists(log):
                with open(log, errors="replace") as file:
                    text += file.read()
            outputs.append(text)
            self.assertEqual(result.returncode, 0, text[-8000:])
            self.assertNotIn("reported error code", text, text[-8000:])
            current = fingerprint(lineage + "/fullchain.pem")
            self.assertNotIn(current, seen)
            seen.add(current)
            for host in self.hosts:
                self.assertServes(host, lineage + "/fullchain.pem", names)
                # The vault's password, byte for byte: no line feed of Enter.
                self.assertEqual(host.read(ACCOUNT), f"{USER}\n{PASSWORD}\n".encode())

    def test_4_a_host_whose_service_is_down_stops_no_other_host(self):
        self.converge()
        dry = self.hosts[0]
        self.renew()
        # A dry run on one host first, with a setting changed: it would
        # install, it shows the settings' diff, and nothing is sent, staged
        # or written.
        before = len(dry.requests())
        staged = dry.read(STAGED + "/example.test.pem")
        settings = dry.read("/etc/cert-upload/deploy.conf")
        status, output, recap = self.play("--check", "--diff", "-vvv", "--limit", dry.name,
                                          "-e", "cert_upload_timeout=61")
        self.assertEqual(status, 0, output)
        self.assertEqual(list(recap), [dry.name])
        self.assertGreater(recap[dry.name]["changed"], 0, output)
        shown = outcomes(output)[dry.name].splitlines()
        self.assertTrue(shown[0].startswith("would install example.test, current api"), shown)
        self.assertIn("-timeout = 60", shown)
        self.assertIn("+timeout = 61", shown)
        self.assertEqual((len(dry.requests()), dry.read(STAGED + "/example.test.pem"),
                          dry.read("/etc/cert-upload/deploy.conf")), (before, staged, settings))

        # One renewal for fleets of the same hosts, each with one host's
        # service down (on 3 hosts the first batch's one host, on 4 and 12
        # one of the second batch), a first host that cannot be reached, or
        # one whose staging folder cannot be made (a file in its place).
        for members, down, trouble in ((self.hosts[:3], self.hosts[0], "service"),
                                       (self.hosts[3:6], self.hosts[3], "unreachable"),
                                       (self.hosts[6:9], self.hosts[6], "folder"),
                                       (self.hosts[:4], self.hosts[3], "service"),
                                       (self.hosts, self.hosts[6], "service")):
            with self.subTest(hosts=len(members), trouble=trouble):
                stop, start, wait = {
                    "service": (down.stop_service, down.start_service, down.wait_for_service),
                    "unreachable": (down.stop_sshd, down.start_sshd, down.wait_for_sshd),
                    "folder": (lambda: block_folder(down.path(STAGED)),
                               lambda: unblock_folder(down.path(STAGED)), lambda: None),
                }[trouble]
                stop()
                try:
                    status, output, recap = self.play(hosts=members)
                finally:
                    start()
                    wait()
                self.assertNotEqual(status, 0, output)
                self.assertRecap(recap, hosts=members, failed=[down.name])
                for host in members:
                    if host is not down:
                        self.assertServes(host, self.chain)
                if trouble == "unreachable":
                    self.assertTrue(failure(output, down.name).startswith(
                        "the host could not be reached: "), output)
                    continue
                if trouble == "folder":
                    message = failure(output, down.name).splitlines()
                    self.assertTrue(message[0].startswith("mkdir: "), message)
                    self.assertEqual(message[-1], "nothing handed over: a folder or file of "
                                     "the role's cannot be written here", message)
                    continue
                # Installed there, so changed, though not uploaded.
                self.assertGreater(recap[down.name]["changed"], 0, output)
                # The hook's cause first, a line each: it sends the password
                # only to a listener it has seen, and keeps the names.
                message = failure(output, down.name).splitlines()
                self.assertEqual(message[0], "cert-upload-deploy: nothing listens on "
                                 "127.0.0.1:8000; nothing sent", message)
                self.assertIn("cert-upload-deploy: example.test: not uploaded; kept as pending "
                              "for 'cert-upload-deploy retry'", message)
                self.assertIn("pending example.test, current api", outcomes(output)[down.name])
                self.assertEqual(sorted(os.listdir(down.path(PENDING))), sorted(NAMES))
                # The service back, the host's own retry brings it current,
                # with no run of the play.
                result = retry_as_cron_does(down)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertServes(down, self.chain)
                self.assertEqual(os.listdir(down.path(PENDING)), [])

    def snapshot(self, path):
        return [host.read(path) for host in self.hosts]

    def test_5_check_mode_on_a_host_without_the_package_wanted_changes_nothing(self):
        self.converge()
        host = self.hosts[1]
        # Another version of the package than the host has.
        folder = os.path.join(self.fleet.control, "other-package")
        os.makedirs(os.path.join(folder, "root", "DEBIAN"), exist_ok=True)
        with open(os.path.join(folder, "root", "DEBIAN", "control"), "w") as file:
            file.write("Package: cert-upload\nVersion: 99.0\nArchitecture: all\n"
                       "Maintainer: Fleet <fleet@example.test>\nDescription: another version\n")
        package = os.path.join(folder, "cert-upload_99.0_all.deb")
        fleet.run(["dpkg-deb", "--build", os.path.join(folder, "root"), package])
        installed = host.run("dpkg-query", "-W", "-f", "${Version}", "cert-upload").stdout
        status, output, recap = self.play("--check", "--limit", host.name,
                                          "-e", f"cert_upload_package={package}")
        self.assertEqual(status, 0, output)
        self.assertGreater(recap[host.name]["changed"], 0, output)
        self.assertTrue(outcomes(output)[host.name].startswith(
            "current example.test, current api; served SHA256 "), output)
        self.assertEqual(host.run("dpkg-query", "-W", "-f", "${Version}",
                                  "cert-upload").stdout, installed)
        self.assertFalse(os.path.exists(host.path("/var/cache/apt/archives/"
                                                  + os.path.basename(package))))

    def test_6_a_key_that_does_not_match_stops_at_the_first_host(self):
        self.converge()
        # The inventory gets a pair again for the cases after this one.
        self.addCleanup(self.renew)
        before = [len(host.requests()) for host in self.hosts]
        staged = self.snapshot(STAGED + "/example.test.pem")
        installed = self.snapshot(CERT_DIR + "/example.test.pem")
        new = self.renew(key_of="another certificate")
        first = self.hosts[0]
        for members in (self.hosts[:3], self.hosts):
            with self.subTest(hosts=len(members)):
                status, output, recap = self.play("--diff", "-vvv", hosts=members)
                self.assertNotEqual(status, 0, output)
                self.assertRecap(recap, hosts=members, failed=[first.name],
                                 absent=[host.name for host in members[1:]])
                message = failure(output, first.name).splitlines()
                self.assertIn("not the private key of the certificate", message[0])
                self.assertIn("cert-upload-deploy: current: the chain, key or names given are "
                              "refused, on any host alike", message)
                # Its outcome last.
                self.assertTrue(message[-1].startswith("refused example.test"), message)
                # Nothing sent or installed anywhere; the first host was
                # handed the pair, the others not even that.
                self.assertEqual([len(host.requests()) for host in self.hosts], before)
                self.assertEqual(self.snapshot(CERT_DIR + "/example.test.pem"), installed)
                now = self.snapshot(STAGED + "/example.test.pem")
                self.assertEqual(now[1:], staged[1:])
                with open(self.chain, "rb") as file:
                    self.assertEqual(now[0], file.read(), new)

    def test_6_a_certificate_handed_over_without_its_key_leaves_none_staged(self):
        self.converge()
        members = self.hosts[:3]
        # The inventory's pairs again for the cases after this one.
        self.addCleanup(self.converge)
        # A new api certificate, handed over without a key this time: the
        # key staged with the last one must not be given to the hook as
        # its key, which would refuse the pair on every host alike.
        folder = os.path.join(self.certs, f"api-{time.monotonic_ns()}")
        chain = issue(folder, ["api.example.test", "admin.example.test"])[0]
        handed = json.dumps({"cert_upload_certificates": [
            {"name": "example.test", "chain": self.chain, "key": self.key},
            {"name": "api", "chain": chain, "names": ["api.example.test"]}]})
        status, output, recap = self.play("-e", handed, hosts=members)
        # Each host refuses the chain for itself (its installed key is not
        # the new certificate's), says to pass --key, and fails alone.
        self.assertNotEqual(status, 0, output)
        self.assertRecap(recap, hosts=members, failed=[host.name for host in members])
        for host in members:
            self.assertFalse(os.path.lexists(host.path(STAGED + "/api.key")), host.name)
            self.assertIn("--key", failure(output, host.name), output)
            self.assertNotIn("refused api", failure(output, host.name), output)

    def test_7_unusable_variables_stop_the_play_before_any_host(self):
        before = [len(host.requests()) for host in self.hosts]
        good = {"name": "x", "chain": self.chain, "key": self.key}
        cases = [
            ("a name with a slash", {"cert_upload_certificates":
                                     [{**good, "name": "../x"}]}, "each with a name"),
            ("two certificates of one name", {"cert_upload_certificates":
                                              [good, good]}, "each with a name"),
            ("a password of two lines", {"cert_upload_account_password": "a\nb"},
             "cert_upload_account_password is empty or holds a control character: a line "
             "feed, say, of the Enter that ended it in ansible-vault encrypt_string"),
            ("a password that ends in the Enter that ended it",
             {"cert_upload_account_password": PASSWORD + "\n"},
             "cert_upload_account_password is empty or holds a control character"),
            # $ would match before the line feed.
            ("a name ending in a line feed", {"cert_upload_certificates":
                                              [{**good, "name": "new\n"}]}, "each with a name"),
            ("a control character in a value", {"cert_upload_account_user": "web\x1b[2Jadmin"},
             "no value holds a control character"),
        ]
        # Values of the wrong type, which Ansible's own check of the role's
        # arguments refuses before the role's first task.
        typed = [
            ("a number of seconds that is no number", {"cert_upload_host_timeout": "ten"},
             "cert_upload_host_timeout"),
            ("a flag that is no boolean", {"cert_upload_force": "sometimes"},
             "cert_upload_force"),
            ("certificates that are no list of mappings",
             {"cert_upload_certificates": "example.test"}, "cert_upload_certificates"),
            ("a certificate without a chain", {"cert_upload_certificates":
                                               [{"name": "x", "key": self.key}]}, "chain"),
            ("names that are no list", {"cert_upload_certificates": [{**good, "names": {"a": 1}}]},
             "names"),
        ]
        for label, variables, message in cases + typed:
            with self.subTest(label):
                status, output, recap = self.play("-e", json.dumps(variables))
                self.assertNotEqual(status, 0, output)
                # Words as ansible prints them, wrapped.
                self.assertIn(message, " ".join(output.split()))
                self.assertNotIn("a\nb", output)
                self.assertEqual(sorted(recap), ["fleet-01"])  # the batch's run_once host
                self.assertEqual(recap["fleet-01"]["changed"], 0)
                if (label, variables, message) in typed:
                    self.assertIn("TASK [cert_upload : Validating arguments against arg spec "
                                  "'main'", output)
                    self.assertEqual(recap["fleet-01"]["ok"], 0, output)
        self.assertEqual([len(host.requests()) for host in self.hosts], before)

    def test_7_a_forced_run_uploads_again_what_the_hosts_have(self):
        self.converge()
        members = self.hosts[:3]

        def uploads(host):
            return len([line for line in host.requests() if b"POST /api/cert/upload?" in line])
        before = [uploads(host) for host in members]
        status, output, recap = self.play("-e", "cert_upload_force=true", hosts=members)
        self.assertEqual(status, 0, output)
        self.assertRecap(recap, hosts=members, changed=True)
        # Each of the three names once more.
        self.assertEqual([uploads(host) for host in members], [count + 3 for count in before])
        for host in members:
            self.assertServes(host, self.chain)
            self.assertServes(host, self.api_chain, ["api.example.test"])
        for host in members:
            self.assertTrue(outcomes(output)[host.name].startswith(
                "installed example.test, installed api; served SHA256 "), output)

    def test_7_status_shows_the_fleet_as_one_table_and_fails_a_critical_host(self):
        self.converge()
        members = self.hosts[:4]
        critical = members[2]
        critical.stop_service()
        try:
            status, output, recap = self.play(playbook="status.yml", hosts=members)
        finally:
            critical.start_service()
            critical.wait_for_service()
        self.assertNotEqual(status, 0, output)
        self.assertRecap(recap, hosts=members, failed=[critical.name], changed=False)
        table = results(output, task="The fleet's status, a line a host")
        self.assertEqual(len(table), 1, output)
        rows = list(table.values())[0]["msg"].splitlines()
        self.assertEqual([row.split()[0] for row in rows], [host.name for host in members], rows)
        for row, host in zip(rows, members):
            verdict = "CRITICAL" if host is critical else "OK"
            self.assertRegex(row, rf"^{host.name}  cert-upload-deploy status: {verdict}: ")
        self.assertIn("cert-upload-deploy status: CRITICAL: ", failure(output, critical.name))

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
        handed = json.dumps({"cert_upload_certificates": [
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
        # The role sends each key to its host base64: not that either.
        lines |= set().union(*map(encoded, keys))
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
        # The role sends the account file base64: not that either.
        forms = [PASSWORD, *encoded(f"{USER}\n{PASSWORD}\n".encode())]
        for output in outputs:
            self.assertEqual([form for form in forms if form in output], [])
        forms = [form.encode() for form in forms]
        for host in self.hosts:
            found = []
            for top, _, files in os.walk(host.dir):
                for name in files:
                    path = os.path.join(top, name)
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    with open(path, "rb") as file:
                        text = file.read()
                    if any(form in text for form in forms):
                        found.append(os.path.relpath(path, host.dir))
            self.assertEqual(found, ["upper" + ACCOUNT], host.name)
        # Nor in what ansible left on the control node.
        for top, _, files in os.walk("/root"):
            for name in files:
                with open(os.path.join(top, name), "rb") as file:
                    text = file.read()
                self.assertEqual([form for form in forms if form in text], [],
                                 os.path.join(top, name))


if __name__ == "__main__":
    unittest.main()

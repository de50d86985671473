"""A fleet of test hosts for the cert_upload role, and the control node that
drives them with ansible-playbook over SSH.

Each host is a network namespace on the bridge fleet0 (10.89.0.0/24; the
control node is 10.89.0.1) with a mount namespace of its own: /etc, /var and
/usr are overlays whose changes land in the host's folder, and /root, /opt,
/run and /tmp are folders of its own, so every host has its own account
file, state directory, certificate directory and /root/.ssh, and installs
the package for itself. Each runs Debian's sshd with a host key made here,
accepting the control node's key made here for root, and the project's
Flask administration service on its own 127.0.0.1:8000.

Run only through run_fleet.sh, inside its private namespace."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import monitoring

HERE = os.path.dirname(os.path.abspath(__file__))
ANSIBLE_DIR = os.path.dirname(HERE)
TOP = os.path.dirname(os.path.dirname(ANSIBLE_DIR))
ADMIN_APP = os.path.join(TOP, "testing", "admin_app.py")
PLAYBOOK = os.path.join(ANSIBLE_DIR, "site.yml")
ANSIBLE_CFG = os.path.join(ANSIBLE_DIR, "ansible.cfg")

SIZE = 12
BRIDGE = "fleet0"
CONTROL_ADDRESS = "10.89.0.1"
GROUP = "webadmin_hosts"
FORKS = 12

CERT_DIR = "/opt/quorvane/config/webadmin/conf/certs"
ACCOUNT = "/etc/cert-upload/account"
STATE = "/var/lib/cert-upload/deploy"
SERVICE_STORE = "/var/lib/fleet-service/store"
USER = "webadmin"
# Quotes, a dollar sign, spaces and a backslash: whatever would be expanded
# or split on the way shows up as a wrong login.
PASSWORD = "fleet p@ss 'q' \"$HOME\" \\n;"

# The host's namespaces, made by unshare from the control node's: overlays
# whose upper layers lie in the host's folder, private folders bound over
# /root, /opt, /run and /tmp, a loopback of its own. The process then waits,
# holding the namespaces, until the fleet stops it.
HOST_SETUP = r"""
dir=$1
for top in etc var usr; do
    mount -t overlay -o "lowerdir=/$top,upperdir=$dir/upper/$top,workdir=$dir/work/$top" \
        "fleet-$top" "/$top"
done
for top in root opt run tmp; do
    mount --bind "$dir/$top" "/$top"
done
mkdir -p /run/sshd
# A minimal host, as container images are: dpkg does not rebuild the
# manual pages' index after each package (seconds each).
rm -f /var/lib/man-db/auto-update
ip link set lo up
echo ready
exec sleep infinity
"""

SSHD_CONFIG = """\
ListenAddress 0.0.0.0
HostKey /etc/ssh/ssh_host_ed25519_key
PermitRootLogin prohibit-password
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
PidFile none
MaxStartups 100
Subsystem sftp /usr/lib/openssh/sftp-server
"""


def run(args, timeout=120, check=True, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("capture_output", True)
    result = subprocess.run(args, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError(f"{args!r}: status {result.returncode}\n"
                           f"{result.stdout.decode(errors='replace')}"
                           f"{result.stderr.decode(errors='replace')}")
    return result


def listening(pid, port):
    """Whether the network namespace of PID has a TCP socket listening on
    127.0.0.1:PORT (or any address), read from its /proc/PID/net/tcp."""
    wanted = {f"0100007F:{port:04X}", f"00000000:{port:04X}"}
    with contextlib.suppress(OSError), open(f"/proc/{pid}/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] in wanted and fields[3] == "0A":
                return True
    return False


def wait_until(what, predicate, process=None, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what}: exited with status {process.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not ready after {timeout} s")
        time.sleep(0.02)


class Host:
    """One test host: its namespaces, sshd and administration service."""

    def __init__(self, index, scratch):
        self.index = index
        self.name = f"fleet-{index:02d}"
        self.address = f"10.89.0.{10 + index}"
        self.dir = os.path.join(scratch, self.name)
        self.holder = None
        self.sshd = None
        self.service = None
        self.service_log = os.path.join(self.dir, "service.log")
        self.host_key = None

    def prepare(self, authorized_key):
        """Makes the host's folders, host key, sshd configuration and
        authorized key before the namespaces exist."""
        for part in ("upper/etc/ssh", "upper/var", "upper/usr", "work/etc", "work/var",
                     "work/usr", "opt" + CERT_DIR[len("/opt"):], "upper" + SERVICE_STORE,
                     "run", "tmp", "root/.ssh"):
            os.makedirs(os.path.join(self.dir, part), exist_ok=True)
        os.chmod(os.path.join(self.dir, "root"), 0o700)
        os.chmod(os.path.join(self.dir, "root/.ssh"), 0o700)
        os.chmod(os.path.join(self.dir, "tmp"), 0o1777)
        ssh = os.path.join(self.dir, "upper/etc/ssh")
        key = os.path.join(ssh, "ssh_host_ed25519_key")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.name, "-f", key])
        with open(key + ".pub") as public:
            self.host_key = public.read().split()[:2]
        with open(os.path.join(ssh, "sshd_config"), "w") as config:
            config.write(SSHD_CONFIG)
        authorized = os.path.join(self.dir, "root/.ssh/authorized_keys")
        with open(authorized, "w") as file:
            file.write(authorized_key)
        os.chmod(authorized, 0o600)

    def start(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--", "/bin/sh", "-euc", HOST_SETUP, "host",
             self.dir], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if self.holder.stdout.readline() != b"ready\n":
            raise RuntimeError(f"{self.name}: its namespaces could not be made")
        self.holder.stdout.close()

    @property
    def pid(self):
        return self.holder.pid

    def command(self, *args):
        """ARGS as a command run inside the host's namespaces."""
        return ["nsenter", "-t", str(self.pid), "-n", "-m", "--", *args]

    def run(self, *args, **kwargs):
        return run(self.command(*args), **kwargs)

    def path(self, path):
        """PATH as the host sees it, through its namespace's root."""
        return f"/proc/{self.pid}/root{path}"

    def read(self, path):
        with open(self.path(path), "rb") as file:
            return file.read()

    def start_sshd(self):
        log = open(os.path.join(self.dir, "sshd.log"), "ab")
        self.sshd = subprocess.Popen(
            self.command("/usr/sbin/sshd", "-D", "-e", "-f", "/etc/ssh/sshd_config"),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

    def start_service(self):
        """Starts the administration service on the host's 127.0.0.1:8000;
        its request log goes to service.log in the host's folder."""
        log = open(self.service_log, "ab")
        self.service = subprocess.Popen(
            self.command("/usr/bin/python3", ADMIN_APP, "--store", SERVICE_STORE,
                         "--user=" + USER, "--password=" + PASSWORD),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

    def wait_for_service(self):
        wait_until(f"{self.name}: administration service",
                   lambda: listening(self.pid, 8000), self.service)

    def stop_sshd(self):
        """Ends the host's sshd and each session of it (the control node's
        persistent connections too), so that the host cannot be reached."""
        network = os.readlink(f"/proc/{self.pid}/ns/net")
        for entry in os.listdir("/proc"):
            with contextlib.suppress(OSError, ValueError):
                with open(f"/proc/{entry}/comm") as comm:
                    if comm.read().strip() == "sshd" and \
                            os.readlink(f"/proc/{entry}/ns/net") == network:
                        os.kill(int(entry), signal.SIGKILL)
        self.sshd.wait(timeout=10)
        self.sshd = None

    def wait_for_sshd(self):
        wait_until(f"{self.name}: sshd", lambda: listening(self.pid, 22), self.sshd)

    def served_fingerprint(self, server_name):
        """The SHA-256 fingerprint of the certificate the host's service
        serves on 127.0.0.1:8443 for SERVER_NAME, or "" without one."""
        result = self.run("/bin/sh", "-c", 'openssl s_client -connect 127.0.0.1:8443 -servername "$1" '
                          '</dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256',
                          "served", server_name, check=False, timeout=30)
        return result.stdout.decode().strip().partition("=")[2]

    def stop_service(self):
        if self.service is not None:
            self.service.terminate()
            self.service.wait(timeout=10)
            self.service = None

    def requests(self):
        """The request lines of the service's log so far."""
        with open(self.service_log, "rb") as log:
            return [line for line in log.read().splitlines() if b'HTTP/1.1"' in line]

    def uploads(self):
        """{domain: [body, ...]} in the order the service stored them."""
        store = self.path(SERVICE_STORE)
        result = {}
        if not os.path.isdir(store):
            return result
        for entry in sorted(os.listdir(store)):
            if entry.endswith(".query"):
                base = os.path.join(store, entry[:-len(".query")])
                with open(base + ".query", "rb") as query, open(base + ".body", "rb") as body:
                    domain = query.read().partition(b"&domain=")[2].decode()
                    result.setdefault(domain, []).append(body.read())
        return result

    def stop(self):
        for process in (self.service, self.sshd, self.holder):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in (self.service, self.sshd, self.holder):
            if process is not None:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.wait(timeout=10)


class Fleet:
    """SIZE hosts on the bridge, the control node's SSH key and known
    hosts, an inventory of the hosts, and the package built from the build
    directory."""

    def __init__(self, size=SIZE):
        if os.environ.get("FLEET_PRIVATE") != "1":
            raise RuntimeError("run the fleet only through run_fleet.sh BUILD_DIR")
        self.scratch = tempfile.mkdtemp(prefix="fleet.")
        self.control = os.path.join(self.scratch, "control")
        os.makedirs(self.control, mode=0o700)
        self.hosts = [Host(index, self.scratch) for index in range(1, size + 1)]
        self.key = os.path.join(self.control, "id_ed25519")
        self.known_hosts = os.path.join(self.control, "known_hosts")
        self.inventory = os.path.join(self.control, "inventory.json")
        self.package = None

    def start(self):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "control", "-f", self.key])
        with open(self.key + ".pub") as public:
            authorized = public.read()
        for host in self.hosts:
            host.prepare(authorized)
            host.start()
        commands = [f"link add {BRIDGE} type bridge", f"addr add {CONTROL_ADDRESS}/24 dev {BRIDGE}",
                    f"link set {BRIDGE} up"]
        for host in self.hosts:
            port = f"f{host.index:02d}"
            commands += [f"link add {port} type veth peer name eth0 netns {host.pid}",
                         f"link set {port} master {BRIDGE} up"]
        run(["ip", "-batch", "-"], input="\n".join(commands).encode() + b"\n", stdin=None)
        for host in self.hosts:
            host.run("ip", "-batch", "-", stdin=None, input=(
                f"addr add {host.address}/24 dev eth0\nlink set eth0 up\n").encode())
            host.start_sshd()
            host.start_service()
        with open(self.known_hosts, "w") as known:
            for host in self.hosts:
                known.write(f"{host.address} {' '.join(host.host_key)}\n")
        self.write_inventory()
        self.package = self.build_package()
        for host in self.hosts:
            host.wait_for_sshd()
            host.wait_for_service()

    def write_inventory(self, group_vars=None, hosts=None, path=None):
        """The inventory of HOSTS (default: all), with GROUP_VARS for the
        group (the role's variables, as an operator's inventory and vault
        hold them), written to PATH (default: the fleet's inventory);
        returns PATH. A smaller fleet is an inventory of some of the hosts."""
        members = {host.name: {"ansible_host": host.address}
                   for host in (self.hosts if hosts is None else hosts)}
        path = path or self.inventory
        with open(path, "w") as file:
            json.dump({GROUP: {"hosts": members, "vars": group_vars or {}}}, file, indent=1)
        return path

    def build_package(self):
        """The package that scripts/build-deb wrote into build-deb/ (the
        deb-build test runs it first), or builds there now."""
        out = os.path.join(TOP, "build-deb")

        def debs():
            return [entry for entry in os.listdir(out) if entry.startswith("cert-upload_")
                    and entry.endswith(".deb")] if os.path.isdir(out) else []
        if not debs():
            run([os.path.join(TOP, "scripts", "build-deb")])
        if len(debs()) != 1:
            raise RuntimeError(f"build-deb made {debs()!r}")
        return os.path.join(out, debs()[0])

    def environment(self, **extra):
        """The control node's environment for ansible: the shipped
        ansible.cfg, with the suite's key, known hosts and inventory."""
        ssh_args = ("-o ControlMaster=auto -o ControlPersist=120s -o StrictHostKeyChecking=yes "
                    f"-o UserKnownHostsFile={self.known_hosts} -o ConnectTimeout=20")
        env = {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": "/root",
            "LC_ALL": "C.UTF-8",
            "ANSIBLE_CONFIG": ANSIBLE_CFG,
            "ANSIBLE_INVENTORY": self.inventory,
            "ANSIBLE_PRIVATE_KEY_FILE": self.key,
            "ANSIBLE_REMOTE_USER": "root",
            "ANSIBLE_SSH_ARGS": ssh_args,
            "ANSIBLE_SSH_CONTROL_PATH_DIR": os.path.join(self.control, "cp"),
            "ANSIBLE_FORKS": str(FORKS),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
        }
        env.update(extra)
        return env

    def ansible(self, *args, timeout=600, env=None):
        """Runs ansible-playbook (or, with ARGS starting 'ansible', that
        command) on the control node; returns (status, output)."""
        command = list(args) if args and args[0].startswith("ansible") else \
            ["ansible-playbook", *args]
        start = time.monotonic()
        result = subprocess.run(command, env=self.environment(**(env or {})), cwd=ANSIBLE_DIR,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=timeout)
        if os.environ.get("FLEET_TIMES"):
            print(f"fleet: {' '.join(command)}: {time.monotonic() - start:.1f} s", file=sys.stderr)
        return result.returncode, result.stdout.decode(errors="replace")

    def stop(self):
        for host in self.hosts:
            host.stop()
        run(["ip", "link", "del", BRIDGE], check=False)
        shutil.rmtree(self.scratch, ignore_errors=True)


def node_exporter_address(host):
    """Where HOST's node_exporter answers: the host's own address."""
    return f"{host.address}:{monitoring.NODE_EXPORTER_PORT}"


def start_node_exporter(host, textfiles):
    """Starts Debian's node_exporter in HOST's namespaces, on the host's own
    address, with its textfile collector alone reading the host's folder
    TEXTFILES; returns its process once it answers the control node."""
    address = node_exporter_address(host)
    return monitoring.start(host.command(*monitoring.node_exporter(textfiles, address)),
                            address)


def started_fleet(size=SIZE):
    """A fleet of SIZE hosts, started; stopped again when it cannot start.
    A fleet stopped before it in this namespace may have left ports to its
    hosts on the control node: the kernel frees a stopped host's network
    namespace, and the peer of its eth0 with it, in its own time. Those go
    first, for the new hosts' ports take the same names."""
    ports = {f"f{index:02d}" for index in range(1, size + 1)}
    links = json.loads(run(["ip", "-json", "link", "show"]).stdout)
    for port in ports.intersection(link["ifname"] for link in links):
        run(["ip", "link", "del", port], check=False)
    fleet = Fleet(size)
    try:
        fleet.start()
    except BaseException:
        fleet.stop()
        raise
    return fleet


def role_variables(fleet, certificates, **variables):
    """The role's variables for FLEET, as an inventory holds them: its
    package, the hosts' service account, CERTIFICATES as
    cert_upload_certificates, and the other VARIABLES."""
    return {"cert_upload_package": fleet.package, "cert_upload_account_user": USER,
            "cert_upload_account_password": PASSWORD,
            "cert_upload_certificates": certificates, **variables}

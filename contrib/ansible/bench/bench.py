"""What the cert_upload role costs on a fleet of test hosts (twelve, or
--hosts N), paired in one run against Ansible's own floor: a bare
`ansible -m ping` round over the same hosts with the same forks and the
same ansible.cfg (pipelining, ControlPersist).

Each round times, one after the other: the ping round; the example
playbook as shipped (its batches: one host first, then the rest; its last
play) on an up-to-date fleet (nothing installed, nothing sent), after a
renewal (every host installs and uploads the new certificate), and after a
renewal with one host's service stopped (that host fails, every other one
changes; the service is then started again and that host's retry brings it
current); and, for reference, the role in one batch of all hosts
(cert_upload_batches 100%), up to date and after a renewal. The figures
are medians over the rounds; the CPU time of the control node (ansible and
its ssh clients) and of the hosts (each one's sshd, whatever it runs, the
hook among it, and its service) is measured per run and given per host.

Run only through run_fleet.sh (see bench/run). It fails only when a run did
not do its job, never on a figure."""

import argparse
import json
import os
import resource
import statistics
import sys
import time

import fleet
from certificates import key_of, make_certificate
from fleet import FORKS, PASSWORD, USER

UP_TO_DATE_TARGET = 5.0
CHANGED_TARGET = 6.0
ONE_BATCH = json.dumps({"cert_upload_batches": ["100%"]})


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


TICKS = os.sysconf("SC_CLK_TCK")


def tree_cpu(pid):
    """The CPU seconds of process PID and of every process below it, those
    that ended and were waited for included (their parents' cutime and
    cstime)."""
    total, pids = 0, [pid]
    while pids:
        pid = pids.pop()
        try:
            with open(f"/proc/{pid}/stat") as file:
                fields = file.read().rpartition(")")[2].split()
            total += sum(int(field) for field in fields[11:15])
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as file:
                    pids += [int(child) for child in file.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total / TICKS


def hosts_cpu(the_fleet):
    """The CPU seconds used so far on every host: its sshd and all that it
    runs (each session, and the hook), and its administration service."""
    return sum(tree_cpu(process.pid) for host in the_fleet.hosts
               for process in (host.sshd, host.service) if process is not None)


def timed(the_fleet, *args, failing=False):
    """Runs ansible; returns (seconds, control node CPU seconds, hosts' CPU
    seconds, output). FAILING: the run must end with a non-zero status."""
    cpu, hosts, start = children_cpu(), hosts_cpu(the_fleet), time.monotonic()
    status, output = the_fleet.ansible(*args)
    seconds, cpu = time.monotonic() - start, children_cpu() - cpu
    hosts = hosts_cpu(the_fleet) - hosts
    if (status != 0) != failing:
        sys.exit(f"bench: {' '.join(args)} ended with status {status}:\n{output[-4000:]}")
    return seconds, cpu, hosts, output


def recap(output):
    """{host: its line of the play's recap}."""
    return {line.split()[0]: line for line in output.splitlines()
            if line.startswith("fleet-") and " ok=" in line}


def changed_hosts(output, but=None):
    return sum(1 for host, line in recap(output).items()
               if host != but and "changed=0 " not in line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="two rounds instead of seven")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--hosts", type=int, default=fleet.SIZE,
                        help=f"the fleet's size (default {fleet.SIZE})")
    args = parser.parse_args()
    rounds = args.rounds or (2 if args.quick else 7)
    if args.hosts < 2:
        parser.error("--hosts: at least 2, one of them down in a run")

    the_fleet = fleet.Fleet(size=args.hosts)
    runs = ("ping", "up to date", "changed", "one host down", "one batch, up to date",
            "one batch, changed")
    figures = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    hosts_used = {name: [] for name in runs}

    def measure(name, *args, failing=False):
        seconds, used, on_hosts, output = timed(the_fleet, *args, failing=failing)
        figures[name].append(seconds)
        cpu[name].append(used)
        hosts_used[name].append(on_hosts)
        return output

    try:
        the_fleet.start()
        certs = os.path.join(the_fleet.control, "certs")

        def issue(label):
            """A certificate for both names as certbot lays out a lineage:
            (chain, key)."""
            new_chain = make_certificate(os.path.join(certs, label),
                                         ["example.test", "*.example.test"], days=90)
            return new_chain, key_of(new_chain)
        chain, key = issue("0")

        def renew(label):
            new_chain, new_key = issue(label)
            os.replace(new_chain, chain)
            os.replace(new_key, key)
        the_fleet.write_inventory({
            "cert_upload_package": the_fleet.package,
            "cert_upload_account_user": USER,
            "cert_upload_account_password": PASSWORD,
            "cert_upload_certificates": [
                {"name": "example.test", "chain": chain, "key": key}],
            "cert_upload_check_served": "127.0.0.1:8443",
        })
        first, _, _, _ = timed(the_fleet, "site.yml")
        # One round of each, unmeasured: ssh masters up, caches warm.
        timed(the_fleet, "ansible", "all", "-m", "ping")
        timed(the_fleet, "site.yml")

        down = the_fleet.hosts[-1]
        for number in range(1, rounds + 1):
            measure("ping", "ansible", "all", "-m", "ping")
            for label, options in (("", ()), ("one batch, ", ("-e", ONE_BATCH))):
                output = measure(label + "up to date", "site.yml", *options)
                if changed_hosts(output):
                    sys.exit(f"bench: the up-to-date run changed something:\n{output[-4000:]}")

                renew(f"{number}{label}")
                output = measure(label + "changed", "site.yml", *options)
                if changed_hosts(output) != len(the_fleet.hosts):
                    sys.exit(f"bench: the renewal did not change every host:\n{output[-4000:]}")

            renew(f"{number}-down")
            down.stop_service()
            output = measure("one host down", "site.yml", failing=True)
            down.start_service()
            down.wait_for_service()
            if ("failed=0 " in recap(output).get(down.name, "failed=0 ")
                    or changed_hosts(output, but=down.name) != len(the_fleet.hosts) - 1):
                sys.exit(f"bench: with {down.name} down, it did not fail alone, or another "
                         f"host did not change:\n{output[-4000:]}")
            retry = down.run("/usr/sbin/cert-upload-deploy", "retry", check=False, timeout=120)
            if retry.returncode != 0:
                sys.exit(f"bench: {down.name}'s retry failed:\n{retry.stdout.decode()}"
                         f"{retry.stderr.decode()}")

            print(f"round {number}: " + ", ".join(f"{name} {figures[name][-1]:.2f} s"
                                                  for name in runs), flush=True)
    finally:
        the_fleet.stop()

    hosts = len(the_fleet.hosts)
    floor = statistics.median(figures["ping"])
    print(f"\n{hosts} hosts, forks {FORKS}, pipelining and ControlPersist on, "
          f"{rounds} rounds, {os.cpu_count()} CPUs; medians")
    print(f"first run (package installed everywhere, site.yml as shipped): {first:.2f} s")
    print(f"{'run':<36}{'wall s':>8}{'x ping':>8}{'target':>9}"
          f"{'ctl CPU s/host':>16}{'host CPU s/host':>17}")
    for name, label, target in (
            ("ping", "ansible -m ping round", None),
            ("up to date", "site.yml, up to date", UP_TO_DATE_TARGET),
            ("changed", "site.yml, every host changed", CHANGED_TARGET),
            ("one host down", "site.yml, changed, one host down", None),
            ("one batch, up to date", "one batch, up to date", None),
            ("one batch, changed", "one batch, every host changed", None)):
        wall = statistics.median(figures[name])
        ratio = wall / floor
        verdict = "" if target is None else (f"{target:.0f}x ok" if ratio <= target
                                             else f"{target:.0f}x OVER")
        print(f"{label:<36}{wall:>8.2f}{ratio:>8.2f}{verdict:>9}"
              f"{statistics.median(cpu[name]) / hosts:>16.3f}"
              f"{statistics.median(hosts_used[name]) / hosts:>17.3f}")
    print(f"wall per host at forks {FORKS}: up to date "
          f"{statistics.median(figures['up to date']) / hosts:.3f} s, changed "
          f"{statistics.median(figures['changed']) / hosts:.3f} s")


if __name__ == "__main__":
    main()

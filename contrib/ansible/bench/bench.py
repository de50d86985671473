"""What the cert_upload role costs on the fleet of twelve test hosts, paired
in one run against Ansible's own floor: a bare `ansible -m ping` round over
the same hosts with the same forks and the same ansible.cfg (pipelining,
ControlPersist).

Each round times, one after the other: the ping round; the role on an
up-to-date fleet (nothing installed, nothing sent); the role after a renewal
(every host installs and uploads the new certificate); and, for reference,
the example playbook as shipped (two batches) on the up-to-date fleet. The
role's own runs apply it to all hosts at once (cert_upload_batches 100%), as
the floor does. The figures are medians over the rounds; the control node's
CPU time (ansible and its ssh clients) is measured per run and given per
host.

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
from fleet import FORKS, PASSWORD, USER, make_certificate

UP_TO_DATE_TARGET = 5.0
CHANGED_TARGET = 6.0
ONE_BATCH = json.dumps({"cert_upload_batches": ["100%"]})


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(the_fleet, *args):
    """Runs ansible; returns (seconds, control node CPU seconds, output)."""
    cpu, start = children_cpu(), time.monotonic()
    status, output = the_fleet.ansible(*args)
    seconds, cpu = time.monotonic() - start, children_cpu() - cpu
    if status != 0:
        sys.exit(f"bench: {' '.join(args)} failed (status {status}):\n{output[-4000:]}")
    return seconds, cpu, output


def changed_hosts(output):
    return sum(1 for line in output.splitlines()
               if line.startswith("fleet-") and "changed=0 " not in line and " ok=" in line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="two rounds instead of seven")
    parser.add_argument("--rounds", type=int)
    args = parser.parse_args()
    rounds = args.rounds or (2 if args.quick else 7)

    the_fleet = fleet.Fleet()
    try:
        the_fleet.start()
        certs = os.path.join(the_fleet.control, "certs")
        chain, key = make_certificate(os.path.join(certs, "0"), ["example.test", "*.example.test"])
        the_fleet.write_inventory({
            "cert_upload_package": the_fleet.package,
            "cert_upload_account_user": USER,
            "cert_upload_account_password": PASSWORD,
            "cert_upload_inventory_certificates": [
                {"name": "example.test", "chain": chain, "key": key}],
            "cert_upload_check_served": "127.0.0.1:8443",
        })
        first, _, _ = timed(the_fleet, "site.yml")
        # One round of each, unmeasured: ssh masters up, caches warm.
        timed(the_fleet, "ansible", "all", "-m", "ping")
        timed(the_fleet, "site.yml", "-e", ONE_BATCH)

        figures = {"ping": [], "up to date": [], "changed": [], "batched": []}
        cpu = {"ping": [], "up to date": [], "changed": []}
        for number in range(1, rounds + 1):
            seconds, used, _ = timed(the_fleet, "ansible", "all", "-m", "ping")
            figures["ping"].append(seconds)
            cpu["ping"].append(used)

            seconds, used, output = timed(the_fleet, "site.yml", "-e", ONE_BATCH)
            if changed_hosts(output):
                sys.exit(f"bench: the up-to-date run changed something:\n{output[-4000:]}")
            figures["up to date"].append(seconds)
            cpu["up to date"].append(used)

            new_chain, new_key = make_certificate(os.path.join(certs, str(number)),
                                                  ["example.test", "*.example.test"])
            os.replace(new_chain, chain)
            os.replace(new_key, key)
            seconds, used, output = timed(the_fleet, "site.yml", "-e", ONE_BATCH)
            if changed_hosts(output) != len(the_fleet.hosts):
                sys.exit(f"bench: the renewal did not change every host:\n{output[-4000:]}")
            figures["changed"].append(seconds)
            cpu["changed"].append(used)

            seconds, _, output = timed(the_fleet, "site.yml")
            figures["batched"].append(seconds)
            print(f"round {number}: ping {figures['ping'][-1]:.2f} s, "
                  f"up to date {figures['up to date'][-1]:.2f} s, "
                  f"changed {figures['changed'][-1]:.2f} s, "
                  f"batched up to date {seconds:.2f} s", flush=True)
    finally:
        the_fleet.stop()

    hosts = len(the_fleet.hosts)
    floor = statistics.median(figures["ping"])
    print(f"\n{hosts} hosts, forks {FORKS}, pipelining and ControlPersist on, "
          f"{rounds} rounds, {os.cpu_count()} CPUs; medians")
    print(f"first run (package installed everywhere, 2 batches): {first:.2f} s")
    print(f"{'run':<36}{'wall s':>8}{'x ping':>8}{'target':>8}{'ctl CPU s/host':>16}")
    for name, label, target in (("ping", "ansible -m ping round", None),
                                ("up to date", "role, up to date", UP_TO_DATE_TARGET),
                                ("changed", "role, every host changed", CHANGED_TARGET),
                                ("batched", "site.yml as shipped, up to date", None)):
        wall = statistics.median(figures[name])
        ratio = wall / floor
        verdict = "" if target is None else (f"{target:.0f}x ok" if ratio <= target
                                             else f"{target:.0f}x OVER")
        per_host = (f"{statistics.median(cpu[name]) / hosts:.3f}" if name in cpu else "")
        print(f"{label:<36}{wall:>8.2f}{ratio:>8.2f}{verdict:>8}{per_host:>16}")
    print(f"wall per host at forks {FORKS}: up to date "
          f"{statistics.median(figures['up to date']) / hosts:.3f} s, changed "
          f"{statistics.median(figures['changed']) / hosts:.3f} s")


if __name__ == "__main__":
    main()

"""What the hook itself costs on a host: the CPU time (user and system, of
the hook and of every process it starts) and the openssl processes of each
command as the Ansible role runs them, for one certificate with two names,
its key, and check_served on.

- `current` of a new pair (not current: the role then installs it);
- `install --key` of the new pair: both names installed, uploaded to the
  Flask service and checked as served;
- `status` with both names installed and served;
- `current` of the installed pair (current: the role installs nothing).

A renewal, as the role runs it, is the first three; an up-to-date run the
last two. Each figure is the median over the rounds. The openssl count is
taken in a run of its own under strace, which slows it.

Run it through the suite's runner, which installs the build and makes the
namespace (as root, or with user namespaces):

    tools/cert-upload-deploy/tests/run_tests.sh build bench_hook.py

It fails only when a command did not do its job, never on a figure;
BENCH_ROUNDS sets the rounds (default 5)."""

import os
import resource
import statistics
import subprocess
import tempfile
import time

from deploy_support import HOOK, HOOK_ENV, NAMES, AccountTestCase, write_config
from certificates import make_certificate

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
COMMANDS = ("current (new pair)", "install --key", "status", "current (installed pair)")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def execs(args):
    """The programs ARGS runs (the hook and every process it starts), by
    name: {name: count} of the execve calls that succeeded."""
    with tempfile.TemporaryDirectory() as traces:
        # A file for each process, so that no call is split across lines.
        subprocess.run(["strace", "-ff", "-qq", "-e", "trace=execve", "-e", "signal=none",
                        "-o", os.path.join(traces, "trace"), *args], env=HOOK_ENV,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
        counts = {}
        for name in os.listdir(traces):
            with open(os.path.join(traces, name)) as trace:
                for line in trace:
                    if line.startswith("execve(") and line.rstrip().endswith("= 0"):
                        program = line.split('"', 2)[1].rsplit("/", 1)[-1]
                        counts[program] = counts.get(program, 0) + 1
        return counts


class HookCost(AccountTestCase):

    def hook_cost(self, *args, expect):
        """Runs the hook with ARGS; returns (CPU seconds, wall seconds)."""
        cpu, start = children_cpu(), time.monotonic()
        result = subprocess.run([HOOK, *args], env=HOOK_ENV, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120, check=False)
        wall, cpu = time.monotonic() - start, children_cpu() - cpu
        self.assertEqual(result.returncode, expect, (args, result.stdout, result.stderr))
        return cpu, wall

    def test_cost_of_each_command(self):
        write_config("check_served = 127.0.0.1:8443\n")
        self.serve()
        figures = {command: [] for command in COMMANDS}
        programs = {}
        chain = make_certificate(os.path.join(self.work, "0"), NAMES)
        key = os.path.join(os.path.dirname(chain), "privkey.pem")
        self.hook_cost("install", "--key", key, chain, expect=0)
        for number in range(1, ROUNDS + 2):
            chain = make_certificate(os.path.join(self.work, str(number)), NAMES)
            key = os.path.join(os.path.dirname(chain), "privkey.pem")
            runs = ((["current", "--key", key, chain], 3), (["install", "--key", key, chain], 0),
                    (["status"], 0), (["current", "--key", key, chain], 0))
            for command, (args, expect) in zip(COMMANDS, runs):
                if number > ROUNDS:
                    # The last round counts the processes, under strace.
                    programs[command] = execs([HOOK, *args])
                    continue
                figures[command].append(self.hook_cost(*args, expect=expect))
        self.assertEqual(len(os.listdir(self.services[0].store)), 2 * len(NAMES) * (ROUNDS + 2))

        print(f"\nhook cost, one certificate with two names, check_served on, "
              f"{ROUNDS} rounds, {os.cpu_count()} CPUs; medians")
        print(f"{'command':<28}{'CPU s':>8}{'wall s':>8}{'openssl':>9}{'processes':>11}")
        for command in COMMANDS:
            cpu = statistics.median(cpu for cpu, _ in figures[command])
            wall = statistics.median(wall for _, wall in figures[command])
            print(f"{command:<28}{cpu:>8.3f}{wall:>8.3f}"
                  f"{programs[command].get('openssl', 0):>9}{sum(programs[command].values()):>11}")
        for label, parts in (("renewal (the first three)", COMMANDS[:3]),
                             ("up to date (the last two)", COMMANDS[2:])):
            cpu = sum(statistics.median(cpu for cpu, _ in figures[c]) for c in parts)
            openssl = sum(programs[c].get("openssl", 0) for c in parts)
            print(f"{label:<28}{cpu:>8.3f}{'':>8}{openssl:>9}")
        print("processes by program, install --key:",
              ", ".join(f"{name} {count}" for name, count in
                        sorted(programs["install --key"].items(), key=lambda item: -item[1])))

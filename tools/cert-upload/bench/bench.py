"""Benchmark driver: runs cert-upload and its peers against nginx and prints
the table. `run` starts it inside a private mount and network namespace, with
the peers already built into the scratch directory.

Every run is checked against nginx's access log: the 2N+2 requests in their
order, each call carrying the token of the page fetched just before it and
the cookies set so far, each upload declaring its file's length. A run that
fails a check makes the benchmark fail; the figures themselves never do.
"""
import argparse
import base64
import os
import random
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
CERT_DIR = "/opt/quorvane/config/webadmin/conf/certs"
USER = "bench-admin"
PASSWORD = "s3cret pass+word&="  # needs form encoding
TOKEN_TAIL = "q7Rw2xZk"  # nginx.conf.in: token = request id + this
SESSION_COOKIE = "session=7f3c9a1e5b2d4c6a8e0f"
AUTH_COOKIE = "auth=c0ffee42d00d5eed"
BIG_CERT_SIZE = 8 * 1024 * 1024
SCRIPT_CLIENTS = ("curl CLI (bash)", "requests (Python)")
MAX_CERT_SIZE = 4096  # the largest of the ordinary certificate files
# Goals: wall and CPU time within 5 % of the floor at every N, and a peak RSS
# of at most 1 MiB beyond the largest certificate file.
FLOOR_RATIO_GOAL = 1.05
RSS_ALLOWANCE = 1024 * 1024
# nginx answers in microseconds and the tool's own work between two requests
# takes a few: a longer pause between two requests of a run is a stall
# (a delayed ACK holding back a body is 40 ms, a 100-continue wait 1 s).
STALL_SECONDS = 0.020

UPLOAD_TIMED = "            return 200 '{\"status\":\"ok\"}';"
UPLOAD_CHECKED = """\
            client_body_in_file_only on;
            proxy_pass http://127.0.0.1:8001;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";"""


@dataclass
class Client:
    name: str
    argv: list  # before the operands
    is_tool: bool = False
    is_floor: bool = False


@dataclass
class Run:
    wall: float  # seconds
    cpu: float  # user + system seconds, the run's waited-for children included
    rss_kib: int
    connections: int
    problems: list = field(default_factory=list)
    stalls: int = 0  # pauses of STALL_SECONDS or more between two requests
    expects: int = 0  # requests that asked for 100-continue


class Service:
    """nginx on 127.0.0.1:8000, one process, logging to a file we truncate."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.log_path = os.path.join(scratch, "access.log")
        self.process = None

    def start(self, upload):
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read().replace("@SCRATCH@", self.scratch).replace("@UPLOAD@", upload)
        conf_path = os.path.join(self.scratch, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        error_log = os.path.join(self.scratch, "nginx-error.log")
        self.process = subprocess.Popen(["nginx", "-p", self.scratch, "-c", conf_path, "-e", error_log])
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", 8000), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    sys.exit("bench: nginx did not start; see " + error_log)
                time.sleep(0.01)
        self.take_log()  # drop the probe connection's traces, if any

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None

    def take_log(self, expected=0, wait=2.0):
        """The log lines written since the last call, then an empty log.

        nginx writes a request's line when it has finished with it, which can
        be a moment after the client has read the answer and exited; so this
        waits, up to `wait` seconds, for `expected` lines."""
        deadline = time.monotonic() + wait
        while True:
            with open(self.log_path, "rb") as f:
                data = f.read()
            count = data.count(b"\n")
            if count >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.0005)
        os.truncate(self.log_path, 0)
        return [line.split("\t") for line in data.decode("utf-8", "replace").splitlines()]


def pem_text(rng, size):
    """`size` bytes that look like a bundle of certificates in PEM."""
    begin, end = "-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n"
    parts, left = [], size
    while left:
        cert = rng.randint(1300, 2000)
        if left - cert < 1000:  # too little left for another: this one takes it
            cert = left
        payload = cert - len(begin) - len(end)  # base64 and line feeds
        full_lines, rest = divmod(payload, 65)
        b64 = base64.b64encode(rng.randbytes(payload * 3 // 4 + 3)).decode()
        lines = [b64[i * 64:(i + 1) * 64] + "\n" for i in range(full_lines)]
        if rest:
            lines.append(b64[full_lines * 64:full_lines * 64 + rest - 1] + "\n")
        parts.append(begin + "".join(lines) + end)
        left -= cert
    return "".join(parts)


def make_certificates(count, rng):
    """Writes `count` domains' files and gives [(domain, size)]. Every fifth
    has only a .crt file, so the fallback is part of the work."""
    os.makedirs(CERT_DIR, exist_ok=True)
    domains = []
    for i in range(count):
        domain = f"host{i:04d}.bench.example"
        size = rng.randint(3072, MAX_CERT_SIZE)
        suffix = ".crt" if i % 5 == 4 else ".pem"
        with open(os.path.join(CERT_DIR, domain + suffix), "w") as f:
            f.write(pem_text(rng, size))
        domains.append((domain, size))
    return domains


def check_requests(lines, domains, bodies_kept=False):
    """The problems of one run's requests, and the connections it used."""
    problems = []
    expected = [("GET", "/login.html"), ("POST", "/api/auth/login")]
    for domain, _ in domains:
        expected += [("GET", "/login.html"), ("POST", f"/api/cert/upload?ktype=pub&domain={domain}")]
    if len(lines) != len(expected):
        problems.append(f"{len(lines)} requests instead of {len(expected)}")
    for i, (line, (method, uri)) in enumerate(zip(lines, expected)):
        if len(line) < 13:
            problems.append(f"request {i + 1}: unreadable log line")
            break
        (_, _, got_method, got_uri, status, length, ctype, token, cookie, _, _, _,
         body_file) = line[:13]
        where = f"request {i + 1} ({method} {uri})"
        if (got_method, got_uri) != (method, uri):
            problems.append(f"{where}: got {got_method} {got_uri}")
            break
        if status != "200":
            problems.append(f"{where}: status {status}")
        if i >= 1 and SESSION_COOKIE not in cookie:
            problems.append(f"{where}: no session cookie")
        if i >= 2 and AUTH_COOKIE not in cookie:
            problems.append(f"{where}: no login cookie")
        if method == "POST":
            page_id = lines[i - 1][10]
            if token != page_id + TOKEN_TAIL:
                problems.append(f"{where}: token {token!r} is not the one of the page before")
            want_type = "application/x-www-form-urlencoded" if i == 1 else "application/x-pem-file"
            if ctype != want_type:
                problems.append(f"{where}: Content-Type {ctype!r}")
            if i >= 3:
                domain, size = domains[i // 2 - 1]
                if length != str(size):
                    problems.append(f"{where}: Content-Length {length}, file has {size}")
                if bodies_kept:
                    problems += check_body(where, body_file, domain)
    connections = len({line[0] for line in lines})
    return problems, connections


def check_body(where, body_file, domain):
    path = os.path.join(CERT_DIR, domain + ".pem")
    if not os.path.exists(path):
        path = os.path.join(CERT_DIR, domain + ".crt")
    try:
        with open(body_file, "rb") as f:
            sent = f.read()
        os.unlink(body_file)
    except OSError:
        return [f"{where}: body not received"]
    with open(path, "rb") as f:
        if sent != f.read():
            return [f"{where}: body differs from {path}"]
    return []


def expected_output(domains):
    return f"OK: Logged in as {USER}\n" + "".join(f"OK: {d} cert uploaded\n" for d, _ in domains)


def run_once(client, domains, service, scratch, bin_dir, bodies_kept=False):
    result_path = os.path.join(scratch, "result")
    out_path = os.path.join(scratch, "out")
    err_path = os.path.join(scratch, "err")
    argv = ([os.path.join(bin_dir, "launch"), result_path, out_path, err_path]
            + client.argv + [USER, PASSWORD] + [d for d, _ in domains])
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": scratch, "LANG": "C.UTF-8",
           "TMPDIR": os.path.join(scratch, "tmp")}
    _, launch_status = os.waitpid(os.posix_spawn(argv[0], argv, env), 0)
    if launch_status != 0:
        sys.exit(f"bench: the launcher failed on {client.name}")
    with open(result_path) as f:
        wall_ns, user_us, system_us, rss_kib, status = map(int, f.read().split())

    lines = service.take_log(expected=2 * len(domains) + 2)
    problems, connections = check_requests(lines, domains, bodies_kept)
    with open(out_path) as f:
        output = f.read()
    if output != expected_output(domains):
        problems.append("report lines differ from the expected ones")
    if status != 0:
        with open(err_path) as f:
            problems.append(f"exit status {status}: {f.read().strip()[:200]}")
    run = Run(wall_ns / 1e9, (user_us + system_us) / 1e6, rss_kib, connections, problems)
    times = [float(line[11]) for line in lines if len(line) > 11]
    run.stalls = sum(1 for a, b in zip(times, times[1:]) if b - a >= STALL_SECONDS)
    run.expects = sum(1 for line in lines if len(line) > 9 and line[9] != "-")
    return run


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(runs, client, other):
    """Median over rounds in which both ran of client's figure / other's."""
    walls, cpus = [], []
    for round_runs in runs:
        if client in round_runs and other in round_runs:
            a, b = round_runs[client], round_runs[other]
            walls.append(a.wall / b.wall)
            cpus.append(a.cpu / b.cpu if b.cpu > 0 else float("nan"))
    return median(walls), median(cpus)


def measure(clients, n, rounds, service, scratch, bin_dir, domains, rng, log):
    """Interleaved rounds: each round runs every client once, in a new order.
    `rounds` maps a client's name to its number of rounds."""
    results = []  # per round: {name: Run}
    total = max(rounds.values())
    for r in range(total):
        order = [c for c in clients if r < rounds[c.name]]
        rng.shuffle(order)
        round_runs = {}
        for client in order:
            round_runs[client.name] = run_once(client, domains, service, scratch, bin_dir)
        results.append(round_runs)
        log(f"  N={n}: round {r + 1}/{total} done")
    return results


def summarize(clients, label, requests, results):
    floor = next(c.name for c in clients if c.is_floor)
    tool = next((c.name for c in clients if c.is_tool), None)
    rows = []
    for c in clients:
        runs = [rr[c.name] for rr in results if c.name in rr]
        broken = [run for run in runs if run.problems]
        row = {
            "label": label, "requests": requests, "name": c.name, "runs": len(runs),
            "wall": median([run.wall for run in runs]) * 1000,
            "cpu": median([run.cpu for run in runs]) * 1000,
            "floor": ratio(results, c.name, floor),
            "tool": ratio(results, c.name, tool) if tool else (float("nan"),) * 2,
            "conns": sorted({run.connections for run in runs}),
            "rss": max(run.rss_kib for run in runs) / 1024,
            "broken": len(broken),
            "problems": broken[0].problems[:3] if broken else [],
            "stalls": sum(run.stalls for run in runs),
            "expects": sum(run.expects for run in runs),
        }
        rows.append(row)
    return rows


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def fmt_ratio(value):
    return "-" if value != value else f"{value:.2f}"


def print_table(rows, big_rows):
    print("| N | client | runs | wall ms | CPU ms | wall/floor | CPU/floor | "
          "wall peer/tool | CPU peer/tool | TCP conns | peak RSS MiB | requests |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for row in rows + big_rows:
        is_peer = row["name"] not in ("cert-upload", "raw floor")
        to_tool = row["tool"] if is_peer else (float("nan"),) * 2
        checked = (f"{row['requests']} each, checked" if not row["broken"]
                   else f"BROKEN in {row['broken']} runs")
        print(f"| {row['label']} | {row['name']} | {row['runs']} | {row['wall']:.2f} | {row['cpu']:.2f} | "
              f"{fmt_ratio(row['floor'][0])} | {fmt_ratio(row['floor'][1])} | "
              f"{fmt_ratio(to_tool[0])} | {fmt_ratio(to_tool[1])} | "
              f"{'/'.join(str(c) for c in row['conns'])} | {row['rss']:.1f} | {checked} |")


def print_targets(rows, big_rows):
    tool_rows = [r for r in rows if r["name"] == "cert-upload"]
    if not tool_rows:
        print("\nTargets: not judged, the tool was not run.")
        return
    print("\nTargets:")

    def verdict(ok):
        return "met   " if ok else "MISSED"

    conns = sorted({c for r in tool_rows for c in r["conns"]})
    stalls = sum(r["stalls"] for r in tool_rows)
    expects = sum(r["expects"] for r in tool_rows)
    print(f"  {verdict(conns == [1])} one TCP connection per run: {'/'.join(map(str, conns))}")
    print(f"  {verdict(stalls == 0 and expects == 0)} no request waits on the client: "
          f"{stalls} pauses of {STALL_SECONDS * 1000:.0f} ms or more between two requests, "
          f"{expects} asked for 100-continue")
    for row in tool_rows + [r for r in big_rows if r["name"] == "cert-upload"]:
        wall, cpu = row["floor"]
        print(f"  {verdict(wall <= FLOOR_RATIO_GOAL and cpu <= FLOOR_RATIO_GOAL)} tool/floor at "
              f"N={row['label']} <= {FLOOR_RATIO_GOAL}: wall {wall:.2f}, CPU {cpu:.2f}")
    behind = []
    for r in rows + big_rows:
        if r["name"] in ("cert-upload", "raw floor"):
            continue
        wall, cpu = r["tool"]
        if not (wall > 1):
            behind.append(f"{r['name']} at N={r['label']} wall ({wall:.2f})")
        if not (cpu > 1):
            behind.append(f"{r['name']} at N={r['label']} CPU ({cpu:.2f})")
    print(f"  {verdict(not behind)} tool ahead of every peer in wall and CPU time"
          + (": not against " + ", ".join(behind) if behind else ""))
    for row in tool_rows + [r for r in big_rows if r["name"] == "cert-upload"]:
        largest = BIG_CERT_SIZE if row in big_rows else MAX_CERT_SIZE
        limit = (RSS_ALLOWANCE + largest) / 1024 / 1024
        print(f"  {verdict(row['rss'] <= limit)} peak RSS at N={row['label']} <= 1 MiB + the "
              f"largest file ({limit:.2f} MiB): {row['rss']:.2f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--tool", help="the cert-upload binary; without it, the peers only")
    parser.add_argument("--bin", required=True, help="directory of the built peers")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--unpinned", action="store_true")
    args = parser.parse_args()

    def log(text):
        print(text, file=sys.stderr, flush=True)

    placement = "unpinned"
    if not args.unpinned:
        # nginx and every client share one CPU, inherited from here. With the
        # two on different CPUs of a virtual machine, the woken client spins
        # on its socket's lock while nginx's side still delivers the answer:
        # that counts as the client's CPU time, grew with the machine's load
        # and swung the figures threefold from run to run.
        cpu = max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})
        placement = f"nginx and the clients on CPU {cpu}"
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "bench-opt", "/opt"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = os.path.join(args.scratch, "run")
    os.makedirs(os.path.join(scratch, "tmp"))

    clients = []
    if args.tool:
        clients.append(Client("cert-upload", [args.tool], is_tool=True))
    clients += [
        Client("raw floor", [os.path.join(args.bin, "floor")], is_floor=True),
        Client("libcurl (C)", [os.path.join(args.bin, "curl-peer")]),
        Client("net/http (Go)", [os.path.join(args.bin, "go-peer")]),
        Client("curl CLI (bash)", ["/bin/bash", os.path.join(HERE, "curl_peer.sh")]),
        Client("requests (Python)", ["/usr/bin/python3", os.path.join(HERE, "requests_peer.py")]),
    ]
    # Rounds per N: (everyone, bash's one-curl-per-request script, Python).
    if args.quick:
        plan = {100: (7, 3, 5)}
    else:
        plan = {1: (101, 21, 21), 10: (101, 11, 15), 100: (51, 5, 11), 1000: (31, 3, 5)}

    rng = random.Random(20261221)
    domains = make_certificates(max(plan), rng)
    service = Service(scratch)
    failed = False
    try:
        # Before timing: one run of each client whose upload bodies nginx
        # keeps, compared byte for byte with the files. It also warms the
        # page cache with every program and library.
        service.start(UPLOAD_CHECKED)
        for client in clients:
            run = run_once(client, domains[:5], service, scratch, args.bin, bodies_kept=True)
            if run.problems:
                failed = True
                log(f"bench: {client.name} does not do the job: " + "; ".join(run.problems[:5]))
        service.stop()

        service.start(UPLOAD_TIMED)
        rows = []
        for n, (everyone, bash_rounds, python_rounds) in plan.items():
            rounds = {c.name: everyone for c in clients}
            rounds["curl CLI (bash)"] = bash_rounds
            rounds["requests (Python)"] = python_rounds
            results = measure(clients, n, rounds, service, scratch, args.bin, domains[:n], rng, log)
            rows += summarize(clients, n, 2 * n + 2, results)

        big = [("bundle.bench.example", BIG_CERT_SIZE)]
        with open(os.path.join(CERT_DIR, big[0][0] + ".pem"), "w") as f:
            f.write(pem_text(rng, BIG_CERT_SIZE))
        # A run takes tens of milliseconds, so the compiled clients get enough
        # rounds for their ratios to settle; the scripts, a few.
        big_rounds = {c.name: 3 if c.name in SCRIPT_CLIENTS else 21 for c in clients}
        big_results = measure(clients, 1, big_rounds, service, scratch, args.bin, big, rng, log)
        big_rows = summarize(clients, "1 × 8 MiB", 4, big_results)
    finally:
        service.stop()

    print(f"\n{os.uname().sysname} {os.uname().release}, {cpu_model()}, "
          f"{os.cpu_count()} CPUs, {placement}; medians, ratios taken run by run in the same round\n")
    print_table(rows, big_rows)
    print_targets(rows, big_rows)
    for row in rows + big_rows:
        if row["broken"]:
            failed = True
            print(f"\nBROKEN: {row['name']} at N={row['label']}: " + "; ".join(row["problems"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

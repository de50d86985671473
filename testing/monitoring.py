"""Debian's node_exporter and Prometheus, reading the metrics file as an
operator's monitoring does: node_exporter with its textfile collector alone,
one Prometheus that scrapes its targets and evaluates its rules every
second, and Prometheus's HTTP API asked what it holds."""

import json
import os
import subprocess
import time
import urllib.parse
import urllib.request

NODE_EXPORTER_PORT = 9100
PROMETHEUS_ADDRESS = "127.0.0.1:9090"


def answer(address, path):
    """The body of http://ADDRESS PATH as text, or None while nothing
    answers there."""
    try:
        with urllib.request.urlopen(f"http://{address}{path}", timeout=5) as reply:
            return reply.read().decode()
    except OSError:
        return None


def node_exporter(textfiles, address):
    """The command of node_exporter serving, on ADDRESS, the *.prom files
    of the folder TEXTFILES and nothing else of the machine."""
    return ["prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
            f"--collector.textfile.directory={textfiles}", f"--web.listen-address={address}"]


def start(command, address, timeout=30, cwd=None):
    """Starts COMMAND, a server, and returns its process once it answers on
    ADDRESS; raises if it exits or stays silent for TIMEOUT seconds."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=cwd)
    deadline = time.monotonic() + timeout
    while answer(address, "/-/ready") is None:
        problem = None
        if process.poll() is not None:
            problem = f"exited with status {process.returncode}"
        elif time.monotonic() > deadline:
            problem = f"no answer on {address} after {timeout} s"
        if problem:
            stop(process)
            raise RuntimeError(f"{command[0]}: {problem}")
        time.sleep(0.1)
    return process


def stop(process):
    if process.poll() is None:
        process.terminate()
    process.wait(timeout=30)


class Prometheus:
    """A Prometheus whose configuration, rules and storage are in
    DIRECTORY: it scrapes TARGETS (HOST:PORT, job "node") and evaluates
    RULES (the text of a rules file, when given) every second, and answers
    on PROMETHEUS_ADDRESS."""

    def __init__(self, directory, targets, rules=None):
        self.directory = directory
        self.targets = list(targets)
        self.rules = rules
        self.process = None

    def start(self):
        config = ["global: {scrape_interval: 1s, evaluation_interval: 1s}"]
        if self.rules is not None:
            with open(os.path.join(self.directory, "rules.yml"), "w") as file:
                file.write(self.rules)
            config.append("rule_files: [rules.yml]")
        config += ["scrape_configs:", "  - job_name: node",
                   f"    static_configs: [{{targets: {json.dumps(self.targets)}}}]"]
        with open(os.path.join(self.directory, "prometheus.yml"), "w") as file:
            file.write("\n".join(config) + "\n")
        self.process = start(["prometheus", "--config.file=prometheus.yml",
                              "--storage.tsdb.path=" + os.path.join(self.directory, "tsdb"),
                              "--web.listen-address=" + PROMETHEUS_ADDRESS],
                             PROMETHEUS_ADDRESS, cwd=self.directory)

    def stop(self):
        if self.process is not None:
            stop(self.process)
            self.process = None

    def api(self, path):
        """The data of the API's answer at PATH; raises unless it is a
        success."""
        text = answer(PROMETHEUS_ADDRESS, "/api/v1/" + path)
        reply = json.loads(text) if text is not None else {}
        if reply.get("status") != "success":
            raise RuntimeError(f"Prometheus at /api/v1/{path}: {text!r}")
        return reply["data"]

    def query(self, expression):
        """[(labels, value)] of the instant vector EXPRESSION now; each
        value as the float it stands for."""
        data = self.api("query?query=" + urllib.parse.quote(expression))
        return [(sample["metric"], float(sample["value"][1])) for sample in data["result"]]

    def alerts(self):
        """The alerts of the rules now: each with its labels and state."""
        return self.api("alerts")["alerts"]

"""The metrics (lib/metrics.sh): names as label values, a status that
cannot run, and the metrics_file that deploy, install and retry write for
node_exporter's textfile collector: written whole or not at all, readable by
all and holding no secret, in a directory no other user can change, and a
run that cannot write it goes on; and the file read by the real
node_exporter and Prometheus with the shipped rules. The series of each
state of a host are in test_status.py."""

import os
import re
import shutil
import stat
import threading
import time

from certificates import key_of, make_certificate
from deploy_support import (ACCOUNT, CERT_DIR, CONFIG, NAMES, PASSWORD, STEPS, STATE,
                            AccountTestCase, read, write_config)
from metrics_support import assertMetrics, metrics
from monitoring import NODE_EXPORTER_PORT, Prometheus, node_exporter, start, stop

DEBIAN_DIR = "/var/lib/prometheus/node-exporter"
METRICS_DIR = "/var/lib/cert-upload/metrics"
METRICS = os.path.join(METRICS_DIR, "cert_upload.prom")
LAST = "cert_upload_last_success_timestamp_seconds"


class MetricsTest(AccountTestCase):

    def setUp(self):
        super().setUp()
        shutil.rmtree(METRICS_DIR, ignore_errors=True)
        os.makedirs(METRICS_DIR)
        os.chmod(METRICS_DIR, 0o755)

    def test_names_as_label_values(self):
        """A wildcard name as it is; a quote and a backslash escaped."""
        chain = make_certificate(os.path.join(self.work, "w"), NAMES)
        for name in (*NAMES, 'a"b\\c.test'):
            shutil.copyfile(chain, os.path.join(CERT_DIR, name + ".pem"))
        shutil.copyfile(key_of(chain), os.path.join(CERT_DIR, "*.example.test.key"))
        status, out, err = self.hook("status", "--metrics")
        self.assertEqual(err, "", out)
        assertMetrics(self, metrics(self, out), {
            'cert_upload_key_matches{name="*.example.test"}': 1,
            'cert_upload_pending{name="*.example.test"}': 0,
            'cert_upload_pending{name="example.test"}': 0,
            'cert_upload_pending{name="a\\"b\\\\c.test"}': 0,
            'cert_upload_key_matches{name="example.test"}': None,
            "cert_upload_status": status})

    def test_a_status_that_cannot_run(self):
        write_config("no such line\n")
        status, out, err = self.hook("status", "--metrics")
        self.assertEqual((status, err), (3, ""), out)
        self.assertEqual(set(metrics(self, out)),
                         {"cert_upload_status", 'cert_upload_build_info{version="1.0.0"}'})
        os.unlink(CONFIG)
        library = os.path.join(STEPS, "cmd", "status.sh")
        mode = os.stat(library).st_mode
        os.chmod(library, mode | stat.S_IWGRP)
        try:
            status, out, err = self.hook("status", "--metrics")
        finally:
            os.chmod(library, mode)
        self.assertEqual(status, 3, out + err)
        self.assertEqual(metrics(self, out), {"cert_upload_status": 3})
        self.assertEqual(self.hook("status", "--metric")[0], 2)

    def test_each_run_writes_the_file(self):
        """install, a failed upload, retry: each leaves the file as status
        --metrics prints it then, 0644 and root's, with the time of the last
        counted upload, and no byte of the password or the key."""
        write_config(f"metrics_file = {METRICS}\n")
        chain = make_certificate(os.path.join(self.work, "c"), NAMES)
        service = self.serve()
        status, out, err = self.hook("install", "--key", key_of(chain), chain)
        self.assertEqual(status, 0, out + err)
        first = metrics(self, read(METRICS).decode())
        self.assertEqual(first, metrics(self, self.hook("status", "--metrics")[1]))
        for name in NAMES:
            self.assertIn(f'{LAST}{{name="{name}"}}', first)
            self.assertEqual(first[f'cert_upload_pending{{name="{name}"}}'], 0)
        info = os.stat(METRICS)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o644, 0, 0))
        self.assertEqual(os.listdir(METRICS_DIR), ["cert_upload.prom"])

        service.stop()
        self.services.remove(service)
        renewed = make_certificate(os.path.join(self.work, "r"), NAMES)
        status, out, err = self.hook("install", "--key", key_of(renewed), renewed)
        self.assertNotEqual(status, 0, out + err)
        failed = metrics(self, read(METRICS).decode())
        for name in NAMES:
            self.assertEqual(failed[f'cert_upload_pending{{name="{name}"}}'], 1)
            self.assertEqual(failed[f'{LAST}{{name="{name}"}}'], first[f'{LAST}{{name="{name}"}}'])
        self.serve()
        status, out, err = self.hook("retry")
        self.assertEqual(status, 0, out + err)
        done = metrics(self, read(METRICS).decode())
        for name in NAMES:
            self.assertEqual(done[f'cert_upload_pending{{name="{name}"}}'], 0)
            self.assertNotIn(f'cert_upload_pending_since_timestamp_seconds{{name="{name}"}}', done)
            self.assertGreaterEqual(done[f'{LAST}{{name="{name}"}}'],
                                    failed[f'{LAST}{{name="{name}"}}'])
        text = read(METRICS)
        secrets = [PASSWORD.encode(), *read(key_of(renewed)).splitlines()[1:-1],
                   *read(ACCOUNT).splitlines()]
        for secret in secrets:
            self.assertNotIn(secret, text)

    def test_a_reader_never_sees_half_a_file(self):
        write_config(f"metrics_file = {METRICS}\n")
        chain = make_certificate(os.path.join(self.work, "c"), NAMES)
        self.serve()
        self.assertEqual(self.hook("install", "--key", key_of(chain), chain)[0], 0)
        whole = read(METRICS)
        seen, stop = [], threading.Event()

        def reader():
            while not stop.is_set():
                seen.append(read(METRICS))

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            for _ in range(40):
                self.assertEqual(self.hook("retry")[0], 0)
        finally:
            stop.set()
            thread.join()
        self.assertGreater(len(seen), 40)
        self.assertEqual(set(seen), {whole})

    def test_a_directory_root_cannot_trust_is_not_written(self):
        """The run goes on, and says why, with the fix; its status is its own."""
        chain = make_certificate(os.path.join(self.work, "c"), NAMES)
        self.serve()
        debian = os.path.dirname(DEBIAN_DIR)
        owner = os.stat(debian).st_uid
        self.addCleanup(os.chown, debian, owner, owner)
        os.chown(debian, 65534, 65534)
        cases = [
            ("Debian's folder of the prometheus user", os.path.join(DEBIAN_DIR, "cert_upload.prom"),
             lambda: None, f"{debian}: owned by user 65534; fix: chown root {debian}"),
            ("writable by others", METRICS, lambda: os.chmod(METRICS_DIR, 0o777),
             f"{METRICS_DIR}: mode 777 lets group or others write; fix: chmod go-w"),
            ("missing", "/var/lib/cert-upload/none/cert_upload.prom", lambda: None,
             "/var/lib/cert-upload/none: no such directory"),
        ]
        for label, path, setup, problem in cases:
            with self.subTest(label):
                setup()
                write_config(f"metrics_file = {path}\n")
                status, out, err = self.hook("install", "--key", key_of(chain), chain)
                self.assertEqual(status, 0, out + err)
                self.assertIn(f"cert-upload-deploy: {problem}", err)
                self.assertIn(f"cert-upload-deploy: {path}: not written (metrics_file)\n", err)
                self.assertFalse(os.path.exists(path))
                self.assertEqual(os.listdir(os.path.dirname(path)) if os.path.isdir(
                    os.path.dirname(path)) else [], [])
        os.chmod(METRICS_DIR, 0o755)
        write_config(f"metrics_file = {METRICS}\n")
        self.assertEqual(self.hook("retry"), (0, "", ""))
        self.assertTrue(os.path.isfile(METRICS))
        self.assertTrue(os.path.isdir(os.path.join(STATE, "uploaded")))


RULES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "contrib", "prometheus",
                     "cert-upload.rules.yml")


def scaled_rules(text):
    """The shipped rules with hours made seconds: each `for`, and the ages
    the rules compute from a timestamp. Days stay days, so that no
    certificate of the test counts as expiring."""
    text = re.sub(r"(?m)^(\s+for: )\d+[hm]$", r"\g<1>1s", text)
    return text.replace("* 3600", "* 1")


class PrometheusTest(AccountTestCase):
    """The real node_exporter (its textfile collector alone) and Prometheus,
    scraping it and evaluating the shipped rules every second: a renewal
    while the service is stopped shows both names pending and fires the
    pending alert, and retry resolves it; node_exporter reads the file
    without an error throughout."""

    def wait_for(self, condition, what, bound=30):
        deadline = time.monotonic() + bound
        while not (result := condition()):
            self.assertLess(time.monotonic(), deadline, f"waited {bound} s for {what}")
            time.sleep(0.1)
        return result

    def query(self, expression):
        """[(labels, value)] of EXPRESSION now, and node_textfile_scrape_error 0."""
        for labels, value in self.prometheus.query("node_textfile_scrape_error"):
            self.assertEqual(value, 0, labels)
        return self.prometheus.query(expression)

    def alerts(self, state):
        return sorted(alert["labels"]["name"] for alert in self.prometheus.alerts()
                      if alert["labels"]["alertname"] == "CertUploadPending"
                      and alert["state"] == state)

    def test_a_stopped_service_fires_the_pending_alert(self):
        textfiles = METRICS_DIR   # root's: /tmp, where the test's own files are, is not
        shutil.rmtree(textfiles, ignore_errors=True)
        os.makedirs(textfiles, mode=0o755)
        write_config(f"metrics_file = {textfiles}/cert_upload.prom\n")
        with open(RULES) as file:
            rules = scaled_rules(file.read())
        self.assertNotIn("for: 1h", rules)
        service = self.serve()
        chain = make_certificate(os.path.join(self.work, "c"), NAMES)
        self.assertEqual(self.hook("install", "--key", key_of(chain), chain)[0], 0)
        exporter = f"127.0.0.1:{NODE_EXPORTER_PORT}"
        self.addCleanup(stop, start(node_exporter(textfiles, exporter), exporter, cwd=self.work))
        self.prometheus = Prometheus(self.work, [exporter], rules)
        self.prometheus.start()
        self.addCleanup(self.prometheus.stop)
        pending = "cert_upload_pending == 1"
        self.wait_for(lambda: self.query("cert_upload_pending == 0"), "the first scrape")
        self.assertEqual(self.query(pending), [])

        service.stop()
        self.services.remove(service)
        renewed = make_certificate(os.path.join(self.work, "r"), NAMES)
        self.assertEqual(self.hook("install", "--key", key_of(renewed), renewed)[0], 1)
        stopped = time.monotonic()
        found = self.wait_for(lambda: self.query(pending), pending)
        self.assertEqual(sorted(labels["name"] for labels, _ in found), sorted(NAMES))
        self.wait_for(lambda: self.alerts("firing") == sorted(NAMES), "the pending alert")
        firing = time.monotonic() - stopped
        self.serve()
        self.assertEqual(self.hook("retry")[0], 0)
        self.wait_for(lambda: not self.alerts("firing") and not self.alerts("pending")
                      and not self.query(pending), "the alert to resolve")
        print(f"\nthe pending alert fired {firing:.1f} s after the failed renewal", end=" ")

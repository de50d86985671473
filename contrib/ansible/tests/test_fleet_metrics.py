"""The fleet's certificates as an operator's monitoring sees them: the
cert_upload role with cert_upload_metrics on the twelve test hosts
(fleet.py), after the step the role's README asks of each host; Debian's
node_exporter on each host, on the host's own address, reading its textfile
folder; one Prometheus on the control node scraping all twelve every
second. A first run installs everywhere; then a renewal runs while one
host's service is stopped. Afterwards the README's query of Prometheus's
API lists that host's renewed names, and no other, as pending, and every
other host's last success of those names is after the renewal's start.

What counts is what the hosts report, not the play's exit status: a play
may end in failure for the stopped host or not."""

import functools
import math
import os
import re
import time
import unittest

import fleet
from certificates import key_of, make_certificate
from monitoring import Prometheus, stop

NAMES = ["example.test", "*.example.test"]
# A name of a second certificate, which the renewal leaves as it is.
OTHER = "api.example.test"
TEXTFILES = "/var/lib/prometheus/node-exporter"
METRICS_FILE = TEXTFILES + "/cert_upload.prom"
ROLE_README = os.path.join(fleet.ANSIBLE_DIR, "roles", "cert_upload", "README.md")
LAST = "cert_upload_last_success_timestamp_seconds"

the_fleet = None
cleanups = []  # what ends the servers started for the cases


def setUpModule():
    global the_fleet
    the_fleet = fleet.started_fleet()


def tearDownModule():
    for cleanup in reversed(cleanups):
        cleanup()
    if the_fleet is not None:
        the_fleet.stop()


def readme_code(prefix):
    """The role README's inline code that starts with PREFIX, as it stands."""
    with open(ROLE_README) as readme:
        found = re.search(r"`(%s[^`]*)`" % re.escape(prefix), readme.read())
    return found.group(1)


class FleetMetricsTest(unittest.TestCase):
    """One fleet, one first run and one renewal for every case."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.hosts = the_fleet.hosts
        cls.down = cls.hosts[7]
        cls.host_of = {fleet.node_exporter_address(host): host.name for host in cls.hosts}
        # The README's query for every pending name of the fleet.
        cls.pending_query = readme_code("cert_upload_pending ")
        # The README's step for a host whose node_exporter reads Debian's
        # folder, typed as it stands there.
        command = readme_code("dpkg-statoverride ")
        for host in cls.hosts:
            host.run("/bin/sh", "-c", command)

        certs = os.path.join(the_fleet.control, "certs")
        cls.chain = make_certificate(os.path.join(certs, "example.test"), NAMES, days=90)
        cls.key = key_of(cls.chain)
        other = make_certificate(os.path.join(certs, "api"), [OTHER], days=90)
        the_fleet.write_inventory(fleet.role_variables(the_fleet, [
            {"name": "example.test", "chain": cls.chain, "key": cls.key},
            {"name": "api", "chain": other, "key": key_of(other)}], cert_upload_metrics=True))
        for host in cls.hosts:
            cleanups.append(functools.partial(stop, fleet.start_node_exporter(host, TEXTFILES)))
        prometheus = Prometheus(os.path.join(the_fleet.scratch, "prometheus"),
                                sorted(cls.host_of))
        os.makedirs(prometheus.directory)
        prometheus.start()
        cleanups.append(prometheus.stop)
        cls.prometheus = prometheus

        status, output = the_fleet.ansible("site.yml")
        if status != 0:
            raise RuntimeError(f"the first run failed:\n{output}")
        cls.wait_for_scrape_after(time.time())
        cls.before = cls.series(LAST)
        cls.pending_before = cls.series(cls.pending_query)

        # The renewal begins in a later second than the first run's
        # uploads, which the hook counts in whole seconds.
        latest = max(cls.before.values(), default=0)
        fleet.wait_until("the second after the first run's uploads",
                         lambda: time.time() >= latest + 1)
        new = make_certificate(os.path.join(certs, "renewed"), NAMES, days=90)
        for source, target in ((key_of(new), cls.key), (new, cls.chain)):
            os.replace(source, target)
        cls.down.stop_service()
        cls.renewal_start = time.time()
        try:
            _, cls.output = the_fleet.ansible("site.yml")
        finally:
            cls.down.start_service()
            cls.down.wait_for_service()
        cls.wait_for_scrape_after(time.time())

    @classmethod
    def series(cls, expression):
        """{(host, name): value} of EXPRESSION now."""
        return {(cls.host_of[labels["instance"]], labels.get("name")): value
                for labels, value in cls.prometheus.query(expression)}

    @classmethod
    def wait_for_scrape_after(cls, moment):
        """Waits until Prometheus holds a scrape of every host that began
        after MOMENT (Unix time)."""
        def scraped():
            stamps = cls.series("timestamp(up)")
            return len(stamps) == len(cls.hosts) and min(stamps.values()) > moment
        fleet.wait_until("a scrape of every host after the run", scraped)

    def expected(self, names, hosts):
        return sorted((host.name, name) for host in hosts for name in names)

    def test_the_stopped_host_alone_has_its_renewed_names_pending(self):
        self.assertEqual(self.pending_before, {})
        pending = self.series(self.pending_query)
        self.assertEqual(sorted(pending), self.expected(NAMES, [self.down]), self.output)
        # Every host reports each of its names, pending or not.
        self.assertEqual(sorted(self.series("cert_upload_pending")),
                         self.expected([*NAMES, OTHER], self.hosts))
        since = self.series("cert_upload_pending_since_timestamp_seconds")
        self.assertEqual(sorted(since), self.expected(NAMES, [self.down]))
        for key, value in since.items():
            self.assertGreaterEqual(value, math.floor(self.renewal_start), key)

    def test_every_other_host_uploaded_after_the_renewal_start(self):
        after = self.series(LAST)
        others = [host for host in self.hosts if host is not self.down]
        self.assertEqual(sorted(self.before), self.expected([*NAMES, OTHER], self.hosts))
        self.assertEqual(sorted(after), sorted(self.before))
        late = sorted(key for key in self.expected(NAMES, others)
                      if not after[key] >= math.floor(self.renewal_start) > self.before[key])
        self.assertEqual(late, [], self.output)
        # The stopped host's last success is still the first run's.
        for key in self.expected(NAMES, [self.down]):
            self.assertEqual(after[key], self.before[key], key)

    def test_every_host_wrote_its_file_in_the_renewal_and_is_read_without_error(self):
        everyone = self.expected([None], self.hosts)
        self.assertEqual(sorted(self.series("up == 1")), everyone)
        self.assertEqual(sorted(self.series("node_textfile_scrape_error == 0")), everyone)
        written = self.series(f'node_textfile_mtime_seconds{{file="{METRICS_FILE}"}}')
        self.assertEqual(sorted(written), everyone)
        for key, value in written.items():
            self.assertGreaterEqual(value, math.floor(self.renewal_start), key)


if __name__ == "__main__":
    unittest.main()

"""`status` (lib/cmd/status.sh), the check a monitoring system runs: a line
for each name and each check, each saying why and what to do, a one-line
summary, and the monitoring-plugins exit status (0 OK, 1 WARNING, 2
CRITICAL, 3 UNKNOWN), for each state a host can be in; and `status
--metrics`, the same checks as Prometheus metrics (lib/metrics.sh)."""

import datetime
import os
import re
import shutil
import socket
import stat
import subprocess
import time

from certificates import (fingerprint, key_of, make_certificate, make_dated_certificate)
from metrics_support import assertMetrics, metrics
from deploy_support import (ACCOUNT, CERT_DIR, CHECKED_NAMES, CHECK_PORT, CONFIG, NAMES, PENDING,
                            STATE, STEPS, AccountTestCase, TlsPeer, pending, run, write_account,
                            write_config)

OK, WARNING, CRITICAL, UNKNOWN = 0, 1, 2, 3
# The last line; UNKNOWN has no counts: status could not look.
SUMMARY = re.compile(r"^cert-upload-deploy status: (?:(OK|WARNING|CRITICAL): (.+); "
                     r"(\d+) critical, (\d+) warnings?, (\d+) ok|(UNKNOWN): (.+))$")
INSTALL = "run: cert-upload-deploy install --key KEY_FILE CHAIN_FILE"
NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class StatusTestCase(AccountTestCase):

    def install(self, name, days=30, key="own", chain=None):
        if chain is None:
            chain = make_certificate(os.path.join(self.work, name), [name], days=days)
        shutil.copyfile(chain, os.path.join(CERT_DIR, name + ".pem"))
        if key == "own":
            shutil.copyfile(key_of(chain), os.path.join(CERT_DIR, name + ".key"))
        elif key == "other":
            other = make_certificate(os.path.join(self.work, name + "-other"), [name])
            shutil.copyfile(key_of(other), os.path.join(CERT_DIR, name + ".key"))
        return chain

    def record(self, name, since):
        os.makedirs(PENDING, exist_ok=True)
        with open(os.path.join(PENDING, name), "w") as record:
            record.write(f"since {stamp(since)}\ncertificate AB\n")

    def status(self):
        """Runs status: (exit status, lines, summary match), after checking
        that the last line is the summary and agrees with the exit status."""
        status, out, err = self.hook("status")
        lines = out.splitlines()
        self.assertTrue(lines, err)
        summary = SUMMARY.match(lines[-1])
        self.assertIsNotNone(summary, out + err)
        verdict = summary.group(1) or summary.group(6)
        self.assertEqual(["OK", "WARNING", "CRITICAL", "UNKNOWN"].index(verdict), status, out + err)
        for line in lines[:-1]:
            self.assertRegex(line, r"^(OK|WARNING|CRITICAL|UNKNOWN|NOTE): \S", out)
        # A note changes no verdict and counts as none.
        lines = [line for line in lines if not line.startswith("NOTE: ")]
        return status, lines[:-1], summary

    def serve_tls(self, chain, port=9443):
        """openssl s_server on 127.0.0.1:PORT with CHAIN and its key."""
        server = subprocess.Popen(
            ["openssl", "s_server", "-quiet", "-accept", f"127.0.0.1:{port}", "-cert", chain,
             "-key", key_of(chain)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.addCleanup(server.stdin.close)
        deadline = time.monotonic() + 10
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    return server
            self.assertLess(time.monotonic(), deadline, "openssl s_server did not start")
            time.sleep(0.05)


class StatusTest(StatusTestCase):

    def test_each_name_and_each_check(self):
        valid = self.install("valid.test")
        self.install("expiring.test", days=5)
        self.install("mismatched.test", key="other")
        self.install("pending.test")
        self.install("keyless.test", key=None)
        os.makedirs(PENDING)
        with open(os.path.join(PENDING, "pending.test"), "w") as record:
            record.write("since 2026-12-20T10:00:00Z\ncertificate AB\n")
        status, out, err = self.hook("status")
        self.assertEqual(status, CRITICAL, out + err)
        lines = {line.split(" ")[1]: line for line in out.splitlines()
                 if ".test" in line and "pending since" not in line}
        self.assertRegex(lines["valid.test"], r"^OK: valid.test expires \S+Z \((29|30) days left\), "
                         f"SHA256 {fingerprint(valid)}, key matches$")
        self.assertRegex(lines["expiring.test"], r"^CRITICAL: expiring.test .*\((4|5) days left\)")
        self.assertRegex(lines["mismatched.test"], r"^CRITICAL: .* key \S+ does not match$")
        self.assertRegex(out, r"(?m)^CRITICAL: pending.test pending since 2026-12-20T10:00:00Z")
        self.assertRegex(lines["pending.test"], r"^OK: .*, key matches$")
        self.assertRegex(lines["keyless.test"], r"^OK: .*, no key$")
        for check in ("settings", "account", "certificate directory", "state directory",
                      "openssl", "cert-upload"):
            self.assertIn("OK: " + check, out)
        # No request: the service is not even there; a pending record was not touched.
        self.assertEqual(pending(), ["pending.test"])

        # All well: exit 0; then a check that fails: its line says why.
        for name in ("expiring.test", "mismatched.test", "pending.test"):
            os.unlink(os.path.join(CERT_DIR, name + ".pem"))
        os.unlink(os.path.join(PENDING, "pending.test"))
        self.serve()   # the listener check needs the service
        status, out, err = self.hook("status")
        self.assertEqual(status, OK, out + err)
        write_config("warn_days = 40\n")
        status, out, err = self.hook("status")
        self.assertEqual(status, WARNING, out + err)
        self.assertIn("WARNING: valid.test", out)
        write_config("")
        os.chmod(ACCOUNT, 0o644)
        status, out, err = self.hook("status")
        self.assertEqual(status, CRITICAL, out + err)
        self.assertRegex(out, "CRITICAL: " + ACCOUNT + ": mode 644")

    def test_status_checks_the_listener(self):
        write_account()
        listener = "listener on 127.0.0.1:8000, service_user root's"
        self.install("valid.test")
        status, out, err = self.hook("status")
        self.assertEqual(status, CRITICAL, out + err)
        self.assertIn("CRITICAL: nothing listens on 127.0.0.1:8000; nothing sent\n", out)
        service = self.serve()
        status, out, err = self.hook("status")
        self.assertEqual(status, OK, out + err)
        self.assertIn(f"OK: {listener}\n", out)
        self.assertNotIn("HTTP/1.1", service.log())   # nothing sent
        write_config("service_user = nobody\n")
        status, out, err = self.hook("status")
        self.assertEqual(status, CRITICAL, out + err)
        self.assertIn("is held by a socket of uid 0, not of service_user nobody", out)

    def test_states(self):
        """Each state of a host: its verdict, the line that says why and
        what to do, and the summary that names it."""
        self.serve()
        other_port, none_port = 9443, 9444
        mine = make_certificate(os.path.join(self.work, "mine"), ["served.test"])
        self.serve_tls(make_certificate(os.path.join(self.work, "theirs"), ["served.test"]),
                       other_port)
        self.serve_tls(mine, 9445)

        def expiring(days):
            return lambda: self.install("a.test", days=days)

        def dated(start, end):
            def setup():
                chain = make_dated_certificate(os.path.join(self.work, "dated"), ["a.test"],
                                               start, end)
                self.install("a.test", chain=chain)
            return setup

        def pending_for(age):
            def setup():
                self.install("a.test")
                self.record("a.test", NOW - age)
            return setup

        def served_by(port):
            def setup():
                self.install("served.test", chain=mine)
                write_config(f"check_served = 127.0.0.1:{port}\n")
            return setup

        def mode(path, bits):
            def setup():
                self.install("a.test")
                os.makedirs(path, exist_ok=True)
                os.chmod(path, bits)
            return setup

        def expected(names):
            def setup():
                self.install("a.test")
                write_config(f"expect_names = {names}\n")
            return setup

        cases = [
            # label, setup, exit status, a line (regex), the summary's words
            ("all well", expiring(60), OK,
             r"^OK: a\.test expires \S+ \(\d+ days left\), SHA256 \S+, key matches$", "all well"),
            ("pending briefly", pending_for(datetime.timedelta(minutes=10)), WARNING,
             r"^WARNING: a\.test pending since \S+; the hourly retry uploads it", "a.test pending"),
            ("pending long", pending_for(datetime.timedelta(hours=3)), CRITICAL,
             r"^CRITICAL: a\.test pending since \S+; for 3 hours; "
             r"run: cert-upload-deploy retry a\.test", "a.test pending"),
            ("within warn_days", expiring(20), WARNING,
             r"^WARNING: a\.test expires in (19|20) days, within warn_days 28; renew it",
             "within warn_days 28"),
            ("within critical_days", expiring(12), CRITICAL,
             r"^CRITICAL: a\.test expires in 1[12] days, within critical_days 14; renew it",
             "within critical_days 14"),
            ("expired", dated(NOW - 30 * DAY, NOW - DAY), CRITICAL,
             r"^CRITICAL: a\.test expired; renew it .*\(expired\)", "a.test expired"),
            ("not yet valid", dated(NOW + 3 * DAY, NOW + 60 * DAY), CRITICAL,
             r"^CRITICAL: a\.test not valid before \S+ \(check this host's clock\)",
             "a.test not valid before"),
            ("served as installed", served_by(9445), OK,
             r"^OK: served\.test served as installed \(served SHA256 "
             + re.escape(fingerprint(mine)) + r"\)$", "all well"),
            ("served another certificate", served_by(other_port), CRITICAL,
             r"^CRITICAL: served\.test not served as installed: served\.test served certificate "
             r"is not the installed one \(served SHA256 [0-9A-F:]+\); check the service",
             "served.test not served as installed"),
            ("served none", served_by(none_port), CRITICAL,
             r"^CRITICAL: served\.test not served as installed: served\.test served certificate "
             r"is not the installed one \(served SHA256 none\)", "served.test not served as installed"),
            ("key mismatch", lambda: self.install("a.test", key="other"), CRITICAL,
             r"^CRITICAL: a\.test key \S+ does not match the certificate; " + re.escape(INSTALL),
             "a.test key"),
            ("a missing expected name", expected("a.test b.test"), CRITICAL,
             r"^CRITICAL: b\.test not installed in \S+, though expect_names lists it; "
             + re.escape(INSTALL), "b.test not installed"),
            ("no certificate at all", lambda: None, WARNING,
             r"^WARNING: no certificate installed in \S+; " + re.escape(INSTALL),
             "no certificate installed"),
            ("refused: the account file", lambda: (self.install("a.test"),
                                                   os.chmod(ACCOUNT, 0o640)), CRITICAL,
             r"^CRITICAL: /etc/cert-upload/account: mode 640 lets others in; fix: chmod 600",
             "/etc/cert-upload/account: mode 640"),
            ("refused: the state directory's saved/", mode(os.path.join(STATE, "saved"), 0o775),
             CRITICAL, r"^CRITICAL: /var/lib/cert-upload/deploy/saved: mode 775 lets group or "
             r"others write; fix: chmod go-w", "/var/lib/cert-upload/deploy/saved: mode 775"),
            ("refused: the state directory's uploaded/",
             mode(os.path.join(STATE, "uploaded"), 0o777), CRITICAL,
             r"^CRITICAL: /var/lib/cert-upload/deploy/uploaded: mode 777 lets group or others "
             r"write; fix: chmod go-w", "/var/lib/cert-upload/deploy/uploaded: mode 777"),
            ("refused: the certificate directory", mode(CERT_DIR, 0o777), CRITICAL,
             r"^CRITICAL: \S+/certs: mode 777 lets group or others write", "certs: mode 777"),
            ("refused: the listener", lambda: (self.install("a.test"),
                                               write_config("service_user = nobody\n")),
             CRITICAL, r"^CRITICAL: 127\.0\.0\.1:8000 is held by a socket of uid 0, not of "
             r"service_user nobody", "127.0.0.1:8000 is held by a socket of uid 0"),
        ]
        # The series of `status --metrics` in each case (the name is
        # a.test unless the case says otherwise), beside those every case has.
        now = time.time()

        def days(low, high):
            return (now + low * 86400, now + high * 86400)

        def check(name):
            return f'cert_upload_check_ok{{check="{name}"}}'

        name = 'name="a.test"'
        cert = {f"cert_upload_certificate_not_after_timestamp_seconds{{{name}}}": days(59, 61),
                f"cert_upload_certificate_not_before_timestamp_seconds{{{name}}}": days(-2, 0.01),
                f"cert_upload_pending{{{name}}}": 0, f"cert_upload_key_matches{{{name}}}": 1,
                f"cert_upload_pending_since_timestamp_seconds{{{name}}}": None,
                f"cert_upload_last_success_timestamp_seconds{{{name}}}": None}
        served = 'cert_upload_served_matches{name="served.test"}'
        series = {
            "all well": {**cert, **{check(c): 1 for c in (
                "settings", "state_directory", "certificate_directory", "cert_upload", "account",
                "openssl", "listener")}, served: None},
            "pending briefly": {f"cert_upload_pending{{{name}}}": 1,
                                f"cert_upload_pending_since_timestamp_seconds{{{name}}}":
                                (NOW.timestamp() - 601, NOW.timestamp() - 599)},
            "pending long": {f"cert_upload_pending{{{name}}}": 1,
                             f"cert_upload_pending_since_timestamp_seconds{{{name}}}":
                             (NOW.timestamp() - 3 * 3600 - 1, NOW.timestamp() - 3 * 3600 + 1)},
            "within warn_days": {
                f"cert_upload_certificate_not_after_timestamp_seconds{{{name}}}": days(19, 21)},
            "within critical_days": {
                f"cert_upload_certificate_not_after_timestamp_seconds{{{name}}}": days(11, 13)},
            "expired": {
                f"cert_upload_certificate_not_after_timestamp_seconds{{{name}}}": days(-2, -0.9)},
            "not yet valid": {
                f"cert_upload_certificate_not_before_timestamp_seconds{{{name}}}": days(2.9, 3.1)},
            "served as installed": {served: 1},
            "served another certificate": {served: 0},
            "served none": {served: 0},
            "key mismatch": {f"cert_upload_key_matches{{{name}}}": 0},
            "a missing expected name": {f"cert_upload_pending{{{name}}}": 0,
                                        'cert_upload_pending{name="b.test"}': None},
            "no certificate at all": {f"cert_upload_pending{{{name}}}": None,
                                      f"cert_upload_key_matches{{{name}}}": None},
            "refused: the account file": {check("account"): 0, check("listener"): 1},
            "refused: the state directory's saved/": {
                check("state_directory"): 0,
                f"cert_upload_pending_since_timestamp_seconds{{{name}}}": None},
            "refused: the state directory's uploaded/": {
                check("state_directory"): 0,
                f"cert_upload_last_success_timestamp_seconds{{{name}}}": None},
            "refused: the certificate directory": {
                check("certificate_directory"): 0, f"cert_upload_pending{{{name}}}": None},
            "refused: the listener": {check("listener"): 0},
        }
        self.assertEqual(set(series), {case[0] for case in cases})
        for label, setup, verdict, line, why in cases:
            with self.subTest(label):
                self.reset()
                setup()
                status, out, err = self.hook("status", "--metrics")
                self.assertEqual((status, err), (verdict, ""), out)
                assertMetrics(self, metrics(self, out), {
                    **series[label], "cert_upload_status": verdict,
                    'cert_upload_build_info{version="1.0.0"}': 1})
                status, lines, summary = self.status()
                self.assertEqual(status, verdict, "\n".join(lines))
                self.assertTrue(any(re.search(line, text) for text in lines),
                                f"{line!r} not in\n" + "\n".join(lines))
                self.assertIn(why, summary.group(2))
                critical, warnings, ok = map(int, summary.group(3, 4, 5))
                self.assertEqual((critical, warnings, ok),
                                 tuple(sum(text.startswith(word + ": ") for text in lines)
                                       for word in ("CRITICAL", "WARNING", "OK")))

    def reset(self):
        for path in (CERT_DIR, STATE):
            shutil.rmtree(path, ignore_errors=True)
        os.makedirs(CERT_DIR)
        os.chmod(CERT_DIR, 0o755)
        write_config("")
        write_account()

    def test_status_that_cannot_run_is_unknown(self):
        self.serve()
        self.install("a.test")
        write_config("")
        os.chmod(CONFIG, 0o666)
        status, lines, summary = self.status()
        self.assertEqual(status, UNKNOWN)
        self.assertIn("the settings cannot be read", summary.group(7))
        self.assertEqual(lines, [f"UNKNOWN: {CONFIG}: mode 666 lets others in; fix: chmod 644 "
                                 f"{CONFIG}"])
        write_config("no such line\n")
        status, lines, summary = self.status()
        self.assertEqual(status, UNKNOWN)
        os.unlink(CONFIG)
        library = os.path.join(STEPS, "cmd", "status.sh")
        mode = os.stat(library).st_mode
        os.chmod(library, mode | stat.S_IWGRP)
        try:
            status, lines, summary = self.status()
        finally:
            os.chmod(library, mode)
        self.assertEqual(status, UNKNOWN)
        self.assertIn("the hook's own files are not trusted", summary.group(7))
        self.assertEqual(self.status()[0], OK)

    def test_what_the_service_serves(self):
        """With check_served, each installed name's handshake, as deploy makes
        it: the installed certificate, another one, none."""
        chain = make_certificate(os.path.join(self.work, "installed"), NAMES)
        other = make_certificate(os.path.join(self.work, "other"), NAMES)
        for name in NAMES:
            shutil.copyfile(chain, os.path.join(CERT_DIR, name + ".pem"))
            shutil.copyfile(key_of(chain), os.path.join(CERT_DIR, name + ".key"))
        self.serve()
        write_config(CHECK_PORT)
        for label, plan, expected in [
            ("installed", [["serve", chain, key_of(chain)]], None),
            ("another", [["serve", other, key_of(other)]], fingerprint(other)),
            ("none", None, "none"),
        ]:
            with self.subTest(label):
                peer = plan and TlsPeer(plan)
                try:
                    status, out, err = self.hook("status", timeout=30)
                finally:
                    seen = peer.stop() if peer else []
                for name in NAMES:
                    if expected is None:
                        self.assertIn(f"OK: {name} served as installed (served SHA256 "
                                      f"{fingerprint(chain)})\n", out)
                    else:
                        self.assertIn(f"CRITICAL: {name} not served as installed: {name} served "
                                      "certificate is not the installed one (served SHA256 "
                                      f"{expected}); check the service", out)
                self.assertEqual(status, OK if expected is None else CRITICAL, out + err)
                if peer:
                    self.assertEqual({name for _, name in seen}, CHECKED_NAMES, seen)

    def test_a_certificate_not_valid_yet(self):
        """Installed all the same (clocks differ), with a line on standard
        output; status warns."""
        chain = make_dated_certificate(os.path.join(self.work, "future"), ["future.test"],
                                       NOW + 3 * DAY, NOW + 33 * DAY)
        start = run(["openssl", "x509", "-in", chain, "-noout", "-startdate"]).stdout.decode()
        start = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.strptime(
            start.strip().partition("=")[2], "%b %d %H:%M:%S %Y GMT"))
        service = self.serve()
        status, out, err = self.hook("install", "--key", key_of(chain), chain)
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn(f"cert-upload-deploy: {chain}: the certificate is not valid before {start}; "
                      "installed all the same\n", out)
        self.assertUploaded(service, chain, ["future.test"])
        status, out, err = self.hook("status")
        self.assertEqual(status, CRITICAL, out + err)
        self.assertRegex(out, rf"(?m)^CRITICAL: future.test not valid before {start} \(check this "
                         r"host's clock\); expires \S+Z \((32|33) days left\), "
                         f"SHA256 {fingerprint(chain)}, key matches$")

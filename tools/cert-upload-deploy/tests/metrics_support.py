"""What the tests of `status --metrics` and of the metrics file share:
reading the Prometheus text format, and promtool's check of it."""

import re
import subprocess

# A sample line: the series (metric and labels as written) and its value.
SAMPLE = re.compile(r'^([a-z_]+(?:\{(?:[a-z_]+="(?:[^"\\\n]|\\[\\"n])*",?)*\})?) (\S+)$')
FAMILIES = {
    "cert_upload_certificate_not_after_timestamp_seconds",
    "cert_upload_certificate_not_before_timestamp_seconds", "cert_upload_pending",
    "cert_upload_pending_since_timestamp_seconds", "cert_upload_last_success_timestamp_seconds",
    "cert_upload_key_matches", "cert_upload_served_matches", "cert_upload_check_ok",
    "cert_upload_status", "cert_upload_build_info",
}


def metrics(case, text):
    """{series: value} of TEXT, after checking that promtool finds nothing
    wrong with it, that every family has HELP and TYPE gauge before its
    samples, and that every line is a comment of those or a sample."""
    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=30)
    case.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""), text)
    samples, described = {}, set()
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            kind, name, rest = line[2:].split(" ", 2)
            case.assertIn(name, FAMILIES, line)
            if kind == "TYPE":
                case.assertEqual(rest, "gauge", line)
            described.add((kind, name))
            continue
        match = SAMPLE.match(line)
        case.assertIsNotNone(match, f"{line!r} in\n{text}")
        family = match.group(1).partition("{")[0]
        case.assertIn(("HELP", family), described, line)
        case.assertIn(("TYPE", family), described, line)
        case.assertNotIn(match.group(1), samples, text)
        samples[match.group(1)] = float(match.group(2))
    return samples


def assertMetrics(case, samples, expected):
    """Each series of EXPECTED has its value in SAMPLES: a number, a (low,
    high) range, or None for a series that must be absent."""
    for series, value in expected.items():
        if value is None:
            case.assertNotIn(series, samples, series)
            continue
        case.assertIn(series, samples, f"{series} not in {samples}")
        if isinstance(value, tuple):
            case.assertTrue(value[0] <= samples[series] <= value[1], (series, samples[series], value))
        else:
            case.assertEqual(samples[series], value, series)

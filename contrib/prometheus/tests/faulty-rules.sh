#!/bin/sh
# Proves that the unit tests catch faults in the rules: each fault below,
# made in a copy of cert-upload.rules.yml, must make
# `promtool test rules cert-upload.rules.test.yml` fail, and the copy
# unchanged must pass. Each faulty copy must still pass `promtool check
# rules`, so a fault is caught by a test case and not by a syntax error; and
# an edit that changes nothing is a failure too, so a rule reworded in the
# rules file cannot leave its line here untested.
#
# Usage: faulty-rules.sh PROMTOOL
set -eu
promtool=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tests"
cp "$here/cert-upload.rules.test.yml" "$scratch/tests/"
rules=$scratch/cert-upload.rules.yml

failures=0
cp "$here/../cert-upload.rules.yml" "$rules"
if "$promtool" test rules "$scratch/tests/cert-upload.rules.test.yml" >/dev/null 2>&1; then
  echo "ok: the rules as shipped pass"
else
  echo "FAIL: the rules as shipped fail their tests"
  failures=$((failures + 1))
fi

# One fault a line: what it is, then the sed script that makes it.
while IFS='|' read -r fault edit; do
  cp "$here/../cert-upload.rules.yml" "$rules"
  sed -i "$edit" "$rules"
  if cmp -s "$here/../cert-upload.rules.yml" "$rules"; then
    echo "FAIL: $fault: the edit changed nothing"
    failures=$((failures + 1))
  elif ! "$promtool" check rules "$rules" >/dev/null 2>&1; then
    echo "FAIL: $fault: the edit made the rules invalid"
    failures=$((failures + 1))
  elif "$promtool" test rules "$scratch/tests/cert-upload.rules.test.yml" >/dev/null 2>&1; then
    echo "FAIL: $fault: the tests still pass"
    failures=$((failures + 1))
  else
    echo "ok: $fault: caught"
  fi
done <<'FAULTS'
expiry warning at 29 days|s/< 28 \* 86400/< 29 * 86400/
expiry warning at 27 days|s/< 28 \* 86400/< 27 * 86400/
expiry warning on the day itself|s/< 28 \* 86400/<= 28 * 86400/
expiry critical at 15 days|s/< 14 \* 86400/< 15 * 86400/
expiry critical at 13 days|s/< 14 \* 86400/< 13 * 86400/
expiry critical as a warning|/< 14 \* 86400/,/severity/s/severity: critical/severity: warning/
expiry warning waiting 15 minutes|/< 28 \* 86400/a\        for: 15m
pending after 1 hour|s/pending_since_timestamp_seconds > 2 \* 3600/pending_since_timestamp_seconds > 1 * 3600/
pending after 3 hours|s/pending_since_timestamp_seconds > 2 \* 3600/pending_since_timestamp_seconds > 3 * 3600/
pending from the flag for 2 hours|s/expr: time() - cert_upload_pending_since_timestamp_seconds > 2 \* 3600/expr: cert_upload_pending == 1\n        for: 2h/
served mismatch after 59 minutes|/alert: CertUploadServedMismatch/,/severity/s/for: 1h/for: 59m/
served mismatch after 61 minutes|/alert: CertUploadServedMismatch/,/severity/s/for: 1h/for: 61m/
served mismatch on a match|s/cert_upload_served_matches == 0/cert_upload_served_matches == 1/
key mismatch after 14 minutes|/alert: CertUploadKeyMismatch/,/severity/s/for: 15m/for: 14m/
key mismatch after 16 minutes|/alert: CertUploadKeyMismatch/,/severity/s/for: 15m/for: 16m/
key mismatch on a match|s/cert_upload_key_matches == 0/cert_upload_key_matches == 1/
key mismatch as a warning|/alert: CertUploadKeyMismatch/,/severity/s/severity: critical/severity: warning/
stale after 2 hours|s/cert_upload\\\\.prom"} > 3 \* 3600/cert_upload\\\\.prom"} > 2 * 3600/
stale after 4 hours|s/cert_upload\\\\.prom"} > 3 \* 3600/cert_upload\\\\.prom"} > 4 * 3600/
stale on any file ending in cert_upload.prom|/CertUploadMetricsStale/,/severity/s|file=~"(\.\*/)?cert_upload\\\\\.prom"|file=~".*cert_upload.prom"|
stale on the basename alone|/CertUploadMetricsStale/,/severity/s|file=~"(\.\*/)?cert_upload|file=~"cert_upload|
unreadable on any textfile error|/unless on (instance, job)/,+1d
unreadable after 14 minutes|/alert: CertUploadMetricsUnreadable/,/severity/s/for: 15m/for: 14m/
unreadable after 16 minutes|/alert: CertUploadMetricsUnreadable/,/severity/s/for: 15m/for: 16m/
status critical on unknown too|s/cert_upload_status == 2/cert_upload_status >= 2/
status critical after 14 minutes|/alert: CertUploadStatusCritical/,/severity/s/for: 15m/for: 14m/
status unknown on critical too|s/cert_upload_status == 3/cert_upload_status >= 2/
status unknown after 16 minutes|/alert: CertUploadStatusUnknown/,/severity/s/for: 15m/for: 16m/
FAULTS

if [ "$failures" -eq 0 ]; then
  echo "every fault caught"
else
  echo "$failures failed"
  exit 1
fi

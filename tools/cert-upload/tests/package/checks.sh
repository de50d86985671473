# The package suites' report: sourced by package_test.sh, deb_test.sh and
# deb_cycle.sh. Each check passes or fails with one line; finish ends the
# suite with status 1 when any failed.
# shellcheck shell=bash

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

finish() {  # WHAT: the kind of checks, for the closing line
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all $1 checks passed"
}

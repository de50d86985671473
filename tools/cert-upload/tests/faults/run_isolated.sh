#!/bin/sh
# Runs one Python test suite directory (tests/faults or tests/middleware)
# against the built cert-upload binary, unchanged, the way the end-to-end suite
# runs: in a private network namespace (only its own loopback, where the
# services listen on the tool's fixed 127.0.0.1:8000) and a private mount
# namespace with a scratch tmpfs over /opt, the parent of the tool's fixed
# certificate directory. The suites import the end-to-end suite's fake service
# and test support from tests/e2e. Exit status 77: no namespace could be made
# here, so the suite is skipped.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 <suite-directory> <path-to-cert-upload-binary>" >&2
    exit 2
fi
suite_dir=$(cd -- "$1" && pwd)
binary=$(readlink -f -- "$2")
if [ ! -x "$binary" ]; then
    echo "run_isolated: $2 is not an executable file" >&2
    exit 2
fi
e2e_dir=$(cd -- "$(dirname -- "$0")/../e2e" && pwd)

if [ "$(id -u)" -eq 0 ]; then
    isolate="unshare --mount --net"
else
    isolate="unshare --user --map-root-user --mount --net"
fi
# Probe first, so that a failing suite is never mistaken for a missing namespace.
if ! $isolate true 2>/dev/null; then
    echo "run_isolated: SKIPPED: cannot create a private mount and network namespace" \
         "('$isolate' failed; run as root or allow unprivileged user namespaces)" >&2
    exit 77
fi

export CERT_UPLOAD_BINARY="$binary"
export PYTHONPATH="$e2e_dir"
# The e2e folder is another suite's; leave no byte-code behind in it.
export PYTHONDONTWRITEBYTECODE=1
exec $isolate /bin/sh -euc '
    ip link set lo up
    mount -t tmpfs -o mode=0755 isolated-opt /opt
    cd "$1"
    exec /usr/bin/python3 -m unittest discover -v -s "$1" -p "test_*.py"
' run_isolated "$suite_dir"

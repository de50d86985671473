#!/bin/sh
# Runs an end-to-end suite against the built cert-upload binary, unchanged:
# this folder's suite, or another folder of tests that build on its fake
# service and support (tests/faults, tests/middleware).
# The tool talks to the fixed address 127.0.0.1:8000 and reads the fixed
# directory /opt/quorvane/config/webadmin/conf/certs, so the suite runs in a
# private network namespace (only its own loopback) and a private mount
# namespace with a scratch tmpfs over /opt. Exit status 77: no namespace could
# be made here, so the suite is skipped.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 <path-to-cert-upload-binary> [suite-directory]" >&2
    exit 2
fi
binary=$(readlink -f -- "$1")
if [ ! -x "$binary" ]; then
    echo "run_e2e: $1 is not an executable file" >&2
    exit 2
fi
e2e_dir=$(cd -- "$(dirname -- "$0")" && pwd)
suite_dir=$(cd -- "${2:-$e2e_dir}" && pwd)

if [ "$(id -u)" -eq 0 ]; then
    isolate="unshare --mount --net"
else
    isolate="unshare --user --map-root-user --mount --net"
fi
# Probe first, so that a failing suite is never mistaken for a missing namespace.
if ! $isolate true 2>/dev/null; then
    echo "run_e2e: SKIPPED: cannot create a private mount and network namespace" \
         "('$isolate' failed; run as root or allow unprivileged user namespaces)" >&2
    exit 77
fi

export CERT_UPLOAD_BINARY="$binary"
# The suite's own support, then the test-support modules every suite shares.
testing_dir=$(cd -- "$e2e_dir/../../../../testing" && pwd)
export PYTHONPATH="$e2e_dir:$testing_dir"
# Keep the source tree clean of compiled modules.
export PYTHONDONTWRITEBYTECODE=1
# The inner shell runs inside the new namespaces; its mounts vanish with it.
exec $isolate /bin/sh -euc '
    ip link set lo up
    mount -t tmpfs -o mode=0755 e2e-opt /opt
    cd "$1"
    exec /usr/bin/python3 -m unittest discover -v -s "$1" -p "test_*.py"
' run_e2e "$suite_dir"

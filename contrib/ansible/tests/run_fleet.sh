#!/bin/sh
# Runs COMMAND (default: the fleet suite, this folder's test_*.py) as the
# control node of a fleet of test hosts, with the Debian package that
# scripts/build-deb made (build-deb/) as the package the role installs.
#
# Everything happens in a private mount, network and process namespace of
# the suite's own: fleet.py makes the hosts inside it (each a network and
# mount namespace of its own on a private bridge, with its own sshd and
# administration service), and every process it starts ends with it. The
# control node itself gets a private /tmp and /root (ansible's own files,
# the suite's SSH key) and a tmpfs over each directory certbot writes.
# Exit status 77: no namespace could be made here, so the suite is skipped.
#
# Usage: run_fleet.sh BUILD_DIR [COMMAND [ARG...]]
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [COMMAND [ARG...]]" >&2
    exit 2
fi
build_dir=$(cd -- "$1" && pwd)
# The suite hides /tmp in its namespace, and the build directory with it.
case $(cd -- "$build_dir" && pwd -P)/ in /tmp/*)
    echo "run_fleet: the build directory $build_dir is under /tmp, which the suite hides; build elsewhere" >&2
    exit 2 ;;
esac
shift
tests_dir=$(cd -- "$(dirname -- "$0")" && pwd)

# sshd needs real root: its privilege separation user must exist inside.
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "run_fleet: SKIPPED: the fleet needs root and network namespaces" >&2
    exit 77
fi
for tool in ansible-playbook sshd:/usr/sbin/sshd dpkg-buildpackage pebble certbot prometheus \
    prometheus-node-exporter; do
    path=${tool#*:}
    if ! command -v "$path" >/dev/null; then
        echo "run_fleet: ${tool%%:*} is missing; run scripts/install-deps" >&2
        exit 1
    fi
done

# The suite's own support, then the test-support modules every suite shares.
testing_dir=$(cd -- "$tests_dir/../../../testing" && pwd)
export PYTHONPATH="$tests_dir:$testing_dir"
export PYTHONDONTWRITEBYTECODE=1
export FLEET_PRIVATE=1
export FLEET_BUILD_DIR="$build_dir"
if [ $# -eq 0 ]; then
    set -- /usr/bin/python3 -m unittest discover -v -s "$tests_dir" -p 'test_*.py'
fi
# shellcheck disable=SC2016 # the inner shell expands its own operands
exec unshare --mount --net --pid --fork --mount-proc /bin/sh -euc '
    ip link set lo up
    mount -t tmpfs -o mode=1777 fleet-tmp /tmp
    for dir in /root /etc/letsencrypt /var/lib/letsencrypt /var/log/letsencrypt; do
        mkdir -p "$dir"
        mount -t tmpfs -o mode=0700 fleet-control "$dir"
    done
    cd /tmp
    exec "$@"
' run_fleet "$@"

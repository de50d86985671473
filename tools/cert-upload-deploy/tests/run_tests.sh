#!/bin/sh
# Runs a suite of cert-upload-deploy's tests (this folder's test_*.py, or only
# those matching PATTERN) against the project installed from BUILD_DIR with
# `cmake --install` into /usr/local, as an operator would install it.
#
# Everything happens in a private mount, network and process namespace, so
# every server a test starts ends with the suite. Inside: only its own
# loopback (the Flask service on 127.0.0.1:8000, pebble, its DNS server); a
# copy-on-write /etc, /var and /usr/sbin whose changes vanish with it (so
# /etc/dehydrated/config is Debian's, for the tests to add to); a tmpfs
# over each directory the hook and the renewal clients write (listed below)
# and over /usr/local, /opt and /tmp; a private /dev whose /dev/log is a
# socket the tests read. The test CA joins the system bundle inside only.
# Exit status 77: no namespace could be made here, so the suite is skipped.
#
# Usage: run_tests.sh BUILD_DIR [PATTERN]
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [PATTERN]" >&2
    exit 2
fi
build_dir=$(cd -- "$1" && pwd)
# The suite hides /tmp in its namespace, and the build directory with it.
case $(cd -- "$build_dir" && pwd -P)/ in /tmp/*)
    echo "run_tests: the build directory $build_dir is under /tmp, which the suite hides; build elsewhere" >&2
    exit 2 ;;
esac
pattern=${2:-test_*.py}
tests_dir=$(cd -- "$(dirname -- "$0")" && pwd)

if [ "$(id -u)" -eq 0 ]; then
    isolate="unshare --mount --net --pid --fork --mount-proc"
else
    isolate="unshare --user --map-root-user --mount --net --pid --fork --mount-proc"
fi
if ! $isolate true 2>/dev/null; then
    echo "run_tests: SKIPPED: cannot create a private mount and network namespace" \
         "('$isolate' failed; run as root or allow unprivileged user namespaces)" >&2
    exit 77
fi

# The suite's own support, then the test-support modules every suite shares.
testing_dir=$(cd -- "$tests_dir/../../../testing" && pwd)
export PYTHONPATH="$tests_dir:$testing_dir"
export PYTHONDONTWRITEBYTECODE=1
export DEPLOY_TESTS_PRIVATE=1
# shellcheck disable=SC2016 # the inner shell expands its own operands
exec $isolate /bin/sh -euc '
    ip link set lo up
    # Nothing from an earlier run in /tmp; the scratch space lives there too.
    mount -t tmpfs -o mode=1777 deploy-tmp /tmp
    scratch=$(mktemp -d)
    for top in etc var usr/sbin; do
        mkdir -p "$scratch/$top" "$scratch/$top.work"
        mount -t overlay -o "lowerdir=/$top,upperdir=$scratch/$top,workdir=$scratch/$top.work" \
            "deploy-overlay" "/$top"
    done
    for dir in /etc/cert-upload /var/lib/cert-upload \
               /etc/letsencrypt /var/lib/letsencrypt /var/log/letsencrypt \
               /etc/lego /var/lib/dehydrated /etc/ssl/uacme \
               /etc/ssl/test-ca /opt /usr/local; do
        mkdir -p "$dir"
        mount -t tmpfs -o mode=0755 deploy-state "$dir"
    done
    # A /dev of its own, so that /dev/log can be a socket of the suite.
    mkdir "$scratch/dev"
    for node in null zero full random urandom tty; do
        touch "$scratch/dev/$node"
        mount --bind "/dev/$node" "$scratch/dev/$node"
    done
    ln -s /proc/self/fd "$scratch/dev/fd"
    ln -s /proc/self/fd/0 "$scratch/dev/stdin"
    ln -s /proc/self/fd/1 "$scratch/dev/stdout"
    ln -s /proc/self/fd/2 "$scratch/dev/stderr"
    mkdir "$scratch/dev/shm"
    mount --rbind "$scratch/dev" /dev
    mount -t tmpfs -o mode=1777 deploy-shm /dev/shm
    cmake --install "$1" --prefix /usr/local >/tmp/install.log 2>&1 ||
        { cat /tmp/install.log; exit 1; }
    # Where the package puts the hook, so the recipes of the manual page run as
    # written; it finds cert-upload beside the file the link leads to.
    ln -s /usr/local/sbin/cert-upload-deploy /usr/sbin/cert-upload-deploy
    cd "$2"
    exec /usr/bin/python3 -m unittest discover -v -s "$2" -p "$3"
' run_tests "$build_dir" "$tests_dir" "$pattern"

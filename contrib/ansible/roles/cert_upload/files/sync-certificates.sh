#!/bin/sh
# Usage: sync-certificates.sh [--check] [--status] HOOK STAGING 'LABEL [NAME...]'...
#
# Each operand after STAGING is one certificate: its label and the names to
# install it under, separated by blanks (neither holds one). For each
# certificate handed over as STAGING/LABEL.pem (the chain) and
# STAGING/LABEL.key (its key, when there is one), asks the hook whether the
# host has it already, `HOOK current [--key KEY] CHAIN [NAME...]`, and runs
# `HOOK install [--key KEY] CHAIN [NAME...]` when the hook says it does not
# (status 3). The hook decides, with its own checks of the certificate
# directory and the pending names; this script reads none of their files. A
# pair the hook refuses (a key that is not the certificate's) fails with the
# hook's lines. Prints "sync-certificates: installed LABEL" for each
# certificate the hook installed and uploaded, and the hook's own lines;
# exits 1 when the hook failed or refused any.
# With --check it runs no install and prints "sync-certificates: would
# install LABEL" instead (also where the package, and so the hook, is not
# installed yet). With --status it ends with `HOOK status`, the hook's own
# check of the host, and exits 1 when that finds something CRITICAL (its
# status 2) or cannot run (3); its WARNING lines (status 1) fail nothing.
#
# The role runs it as root with `sh -s`, the script on standard input, so it
# needs no copy on the host; the hook gets /dev/null for its input.
#
# Files (read only, by the hook; the role writes them):
#   STAGING/LABEL.pem, LABEL.key

# shellcheck shell=dash # Debian's /bin/sh; `local` is in bash and busybox sh too
set -eu
set -f
umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL

# `HOOK current`'s status for a certificate that is not installed as handed over.
NOT_CURRENT=3

# One certificate: runs the hook unless the host has it already.
sync_certificate() {  # HOOK STAGING LABEL [NAME...]
    local hook staging label chain key answer
    hook=$1 staging=$2 label=$3
    shift 3
    chain=$staging/$label.pem key=''
    if [ -f "$staging/$label.key" ]; then key=$staging/$label.key; fi
    # In check mode the package may not be installed yet, or be an older
    # one without `current` (usage, status 2), which the run replaces first.
    if [ -n "$check" ] && [ ! -x "$hook" ]; then
        echo "sync-certificates: would install $label"
        return 0
    fi
    answer=0
    "$hook" current ${key:+--key "$key"} "$chain" "$@" </dev/null || answer=$?
    case $answer in
        0) return 0 ;;
        "$NOT_CURRENT") ;;
        2) [ -n "$check" ] || return 1 ;;
        *) return 1 ;;
    esac
    if [ -n "$check" ]; then
        echo "sync-certificates: would install $label"
        return 0
    fi
    "$hook" install ${key:+--key "$key"} "$chain" "$@" </dev/null || return 1
    echo "sync-certificates: installed $label"
}

main() {
    local hook staging certificate failed verdict
    check='' status=''
    if [ "$1" = --check ]; then
        check=1
        shift
    fi
    if [ "$1" = --status ]; then
        status=1
        shift
    fi
    hook=$1 staging=$2
    shift 2
    failed=0
    for certificate in "$@"; do
        # shellcheck disable=SC2086 # LABEL and NAMEs, blank-separated; set -f is on
        sync_certificate "$hook" "$staging" $certificate || failed=1
    done
    if [ -n "$status" ]; then
        verdict=0
        "$hook" status </dev/null || verdict=$?
        if [ "$verdict" -ge 2 ]; then failed=1; fi
    fi
    exit "$failed"
}

main "$@"

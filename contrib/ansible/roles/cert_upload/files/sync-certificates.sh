#!/bin/sh
# Usage: sync-certificates.sh [--check] [--force] [--status] HOOK STAGING 'LABEL [NAME...]'...
#
# Each operand after STAGING is one certificate: its label and the names to
# install it under, separated by blanks (neither holds one). For each
# certificate handed over as STAGING/LABEL.pem (the chain) and
# STAGING/LABEL.key (its key, when there is one), asks the hook whether the
# host has it already, `HOOK current [--key KEY] CHAIN [NAME...]`, and runs
# `HOOK install [--key KEY] CHAIN [NAME...]` when the hook says it does not
# (status 3), or with --force whenever `current` does not refuse the pair.
# The hook decides, with its own checks of the certificate directory and
# the pending names; this script reads none of their files.
#
# Prints one line for each certificate, and the hook's own lines:
#   sync-certificates: current LABEL        the host has it; nothing done
#   sync-certificates: installed LABEL      installed and uploaded
#   sync-certificates: would install LABEL  (--check) not current
#   sync-certificates: pending LABEL        installed (or recorded) but not
#                                           uploaded: its names are pending,
#                                           for the host's own retry
#   sync-certificates: failed LABEL         the host refused it for a reason
#                                           of its own (a directory another
#                                           user can write, say); nothing done
#   sync-certificates: refused LABEL        the hook refuses the pair itself,
#                                           as every host would
# then, last, "sync-certificates: outcome: " and those words on one line,
# with the SHA-256 fingerprint that each name is served with when status
# checks that (check_served).
#
# Exit status: 0 all current or installed; 2 a pair is refused (stop the
# rollout: every host refuses it); 1 any other failure, the host's own.
# With --check it runs no install (also where the package, and so the hook,
# is not installed yet). With --status it ends with `HOOK status`, the
# hook's own check of the host, and exits 1 when that finds something
# CRITICAL (its status 2) or cannot run (3); its WARNING lines (status 1)
# fail nothing.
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

# `HOOK current`'s status for a certificate that is not installed as handed
# over, and the line it ends a refusal of the pair's own content with.
NOT_CURRENT=3
PAIR_REFUSED="current: the chain, key or names given are refused, on any host alike"
# This script's exit status for a pair that every host refuses.
REFUSED=2

# One certificate: runs the hook unless the host has it already; prints its
# word (see the usage above) and returns 0, 1 for the host's own failure or
# REFUSED.
sync_certificate() {  # HOOK STAGING LABEL [NAME...]
    local hook staging label chain key answer errors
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
    # The hook's error lines, kept to tell a refused pair by its last line.
    errors=$(mktemp)
    answer=0
    "$hook" current ${key:+--key "$key"} "$chain" "$@" </dev/null 2>"$errors" || answer=$?
    cat -- "$errors" >&2
    if [ "$answer" -eq 1 ] && [ "$(tail -n 1 -- "$errors")" = "${hook##*/}: $PAIR_REFUSED" ]; then
        answer=refused
    fi
    rm -f -- "$errors"
    case $answer in
        0) if [ -z "$force" ]; then
               echo "sync-certificates: current $label"
               return 0
           fi ;;
        "$NOT_CURRENT") ;;
        refused)
            echo "sync-certificates: refused $label"
            return "$REFUSED" ;;
        2) if [ -z "$check" ]; then
               echo "sync-certificates: failed $label"
               return 1
           fi ;;
        *)
            echo "sync-certificates: failed $label"
            return 1 ;;
    esac
    if [ -n "$check" ]; then
        echo "sync-certificates: would install $label"
        return 0
    fi
    if ! "$hook" install ${key:+--key "$key"} "$chain" "$@" </dev/null; then
        echo "sync-certificates: pending $label"
        return 1
    fi
    echo "sync-certificates: installed $label"
}

# The outcome line: each certificate's word, and each served fingerprint
# with its names, from the lines on standard input.
outcome() {
    awk '
        /^sync-certificates: / {
            line = $0; sub(/^sync-certificates: /, "", line)
            words = words (words == "" ? "" : ", ") line
        }
        /^OK: .* served as installed \(served SHA256 [0-9A-F:]+\)$/ {
            fingerprint = $NF; sub(/\)$/, "", fingerprint)
            if (!(fingerprint in names)) order[++count] = fingerprint
            names[fingerprint] = names[fingerprint] " " $2
        }
        END {
            served = ""
            for (i = 1; i <= count; i++)
                served = served (i > 1 ? "," : "") " SHA256 " order[i] " for" names[order[i]]
            print "sync-certificates: outcome: " words (served == "" ? "" : "; served" served)
        }'
}

main() {
    local hook staging certificate failed verdict answer report
    check='' force='' status=''
    if [ "$1" = --check ]; then
        check=1
        shift
    fi
    if [ "$1" = --force ]; then
        force=1
        shift
    fi
    if [ "$1" = --status ]; then
        status=1
        shift
    fi
    hook=$1 staging=$2
    shift 2
    report=$(mktemp)
    trap 'rm -f -- "$report"' EXIT
    failed=0
    for certificate in "$@"; do
        answer=0
        # shellcheck disable=SC2086 # LABEL and NAMEs, blank-separated; set -f is on
        sync_certificate "$hook" "$staging" $certificate >>"$report" || answer=$?
        if [ "$answer" -eq "$REFUSED" ]; then
            failed=$REFUSED
        elif [ "$answer" -ne 0 ] && [ "$failed" -eq 0 ]; then
            failed=1
        fi
    done
    if [ -n "$status" ] && [ "$failed" -ne "$REFUSED" ]; then
        verdict=0
        "$hook" status </dev/null >>"$report" || verdict=$?
        if [ "$verdict" -ge 2 ] && [ "$failed" -eq 0 ]; then failed=1; fi
    fi
    cat -- "$report"
    outcome <"$report"
    exit "$failed"
}

main "$@"

#!/bin/sh
# Usage: sync-certificates.sh [--check] [--status] HOOK STAGING 'LABEL [NAME...]'...
#
# Each operand after STAGING is one certificate: its label and the names to
# install it under, separated by blanks (neither holds one). For each
# certificate handed over as STAGING/LABEL.pem (the chain) and
# STAGING/LABEL.key (its key, when there is one), runs
# `HOOK install [--key KEY] CHAIN [NAME...]` unless the host already has it:
# every name (the NAME operands, else the certificate's DNS names) has an
# installed NAME.pem whose certificate has the same SHA-256 fingerprint,
# when a key is handed over a NAME.key that is that certificate's key, and no
# pending upload. A key that does not match the certificate handed over
# always goes to the hook, which refuses it. Prints "sync-certificates:
# installed LABEL" for each certificate the hook installed and uploaded, and
# the hook's own lines; exits 1 when the hook failed for any.
# With --check it runs no hook and prints "sync-certificates: would install
# LABEL" instead. With --status it ends with `HOOK status`, the hook's own
# check of the host, and exits 1 when that finds something CRITICAL (its
# status 2) or cannot run (3); its WARNING lines (status 1) fail nothing.
#
# The role runs it as root with `sh -s`, the script on standard input, so it
# needs no copy on the host; the hook gets /dev/null for its input.
#
# Files (read only; the role writes the first, the hook the others):
#   STAGING/LABEL.pem, LABEL.key
#   /opt/quorvane/config/webadmin/conf/certs/NAME.pem, NAME.key
#   /var/lib/cert-upload/deploy/pending/NAME

# shellcheck shell=dash # Debian's /bin/sh; `local` is in bash and busybox sh too
set -eu
set -f
umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL

CERT_DIR=/opt/quorvane/config/webadmin/conf/certs
PENDING_DIR=/var/lib/cert-upload/deploy/pending

fingerprint() {  # FILE
    openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null
}

# The public key of the private key in FILE; of the certificate with -x509.
public_key() {  # [-x509] FILE
    if [ "$1" = -x509 ]; then
        openssl x509 -in "$2" -noout -pubkey 2>/dev/null
    else
        openssl pkey -in "$1" -passin pass: -pubout 2>/dev/null
    fi
}

# The certificate's DNS names, one a line.
certificate_names() {  # CHAIN
    openssl x509 -in "$1" -noout -ext subjectAltName 2>/dev/null |
        sed 1d | tr ',' '\n' | sed -n 's/^[[:space:]]*DNS://p'
}

# Whether every name already has this chain's certificate and key installed
# and nothing pending. Installed files with the bytes handed over are the
# pair the hook accepted; others are compared by fingerprint and public key.
installed() {  # CHAIN KEY [NAME...]
    local chain key wanted name public
    chain=$1 key=$2 wanted='' public=''
    shift 2
    if [ $# -eq 0 ]; then
        # shellcheck disable=SC2046 # one name a line; DNS names hold no blanks and set -f is on
        set -- $(certificate_names "$chain")
        [ $# -gt 0 ] || return 1
    fi
    for name in "$@"; do
        if [ -e "$PENDING_DIR/$name" ] || [ ! -f "$CERT_DIR/$name.pem" ]; then return 1; fi
        if cmp -s -- "$chain" "$CERT_DIR/$name.pem" &&
            { [ -z "$key" ] || cmp -s -- "$key" "$CERT_DIR/$name.key"; }; then
            continue
        fi
        if [ -z "$wanted" ]; then
            wanted=$(fingerprint "$chain") || return 1
            public=$(public_key -x509 "$chain") || return 1
            # A key that is not the certificate's goes to the hook, which refuses it.
            if [ -n "$key" ] && [ "$(public_key "$key")" != "$public" ]; then return 1; fi
        fi
        [ "$(fingerprint "$CERT_DIR/$name.pem")" = "$wanted" ] || return 1
        if [ -n "$key" ] && [ "$(public_key "$CERT_DIR/$name.key")" != "$public" ]; then return 1; fi
    done
}

# One certificate: runs the hook unless the host has it already.
sync_certificate() {  # HOOK STAGING LABEL [NAME...]
    local hook staging label chain key
    hook=$1 staging=$2 label=$3
    shift 3
    chain=$staging/$label.pem key=''
    if [ -f "$staging/$label.key" ]; then key=$staging/$label.key; fi
    if installed "$chain" "$key" "$@"; then return 0; fi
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

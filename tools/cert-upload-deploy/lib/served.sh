# cert-upload-deploy: whether the service serves what was installed (the
# check_served setting): a TLS handshake to HOST:PORT with each name as SNI,
# and the served certificate's SHA-256 fingerprint against the installed one.
# shellcheck shell=dash

# A service may load an upload a moment after answering it: the names are
# tried SERVED_TRIES times, SERVED_PAUSE seconds apart, each handshake bounded
# by SERVED_LIMIT seconds.
SERVED_TRIES=5
SERVED_PAUSE=2
SERVED_LIMIT=5
# What a wildcard name's `*` becomes in the server name sent.
WILDCARD_LABEL=cert-upload-check

# Prints the fingerprint of the certificate ADDRESS (HOST:PORT) serves for
# NAME, or nothing when the handshake fails. No verification: the
# fingerprint is the check.
served_fingerprint() {  # ADDRESS NAME
    local server
    case $2 in
        \*.*) server=$WILDCARD_LABEL.${2#\*.} ;;
        *) server=$2 ;;
    esac
    timeout -k 1 "$SERVED_LIMIT" openssl s_client -connect "$1" \
        -servername "$server" </dev/null 2>/dev/null | certificate_fingerprint - || :
}

# Prints, for each name of EXPECTED (lines of NAME, a tab and the
# fingerprint of the certificate installed for it, from the run's own copy,
# never from the folder again) that ADDRESS does not serve that
# certificate, the fingerprint served (none without a handshake), the name
# and the expected fingerprint, separated by tabs.
not_served() {  # ADDRESS EXPECTED
    local name expected fingerprint
    printf '%s\n' "$2" | while IFS="$TAB" read -r name expected; do
        [ -n "$name" ] || continue
        fingerprint=$(served_fingerprint "$1" "$name")
        if [ "$fingerprint" != "${expected:-none}" ]; then
            printf '%s\t%s\t%s\n' "${fingerprint:-none}" "$name" "$expected"
        fi
    done
}

# Checks EXPECTED (as not_served takes it; uploaded just now) against what
# ADDRESS serves, a few times over about ten seconds; prints what not_served
# prints for the names still served another certificate at the last try.
check_served_names() {  # ADDRESS EXPECTED
    local expected left tries
    expected=$2 tries=1
    while left=$(not_served "$1" "$expected") && [ -n "$left" ] && [ "$tries" -lt "$SERVED_TRIES" ]; do
        expected=$(printf '%s\n' "$left" | cut -f 2-)
        sleep "$SERVED_PAUSE"
        tries=$((tries + 1))
    done
    printf '%s\n' "$left"
}

# Writes NAME's WARN line (FINGERPRINT served) to standard output and the log.
warn_not_served() {  # FINGERPRINT NAME
    relay user.warning "$(printable "WARN: $2 served certificate is not the new one (served SHA256 $1)")"
}

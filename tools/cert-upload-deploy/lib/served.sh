# cert-upload-deploy: whether the service serves what was installed (the
# check_served setting): a TLS handshake to HOST:PORT with each name as SNI,
# and the served certificate's SHA-256 fingerprint against the installed one.
# Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# A service may load an upload a moment after answering it: the names are
# tried SERVED_TRIES times, SERVED_PAUSE seconds apart, each handshake bounded
# by SERVED_LIMIT seconds.
SERVED_TRIES=5
SERVED_PAUSE=2
SERVED_LIMIT=5
# What a wildcard name's `*` becomes in the server name sent.
WILDCARD_LABEL=cert-upload-check

# Prints the SHA-256 fingerprint (colon-separated hex) of the certificate in
# FILE, or of the one on standard input when FILE is -.
certificate_fingerprint() {  # FILE
    local text
    if [ "$1" = - ]; then
        text=$(openssl x509 -noout -fingerprint -sha256 2>/dev/null) || return 1
    else
        text=$(openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null) || return 1
    fi
    printf '%s\n' "${text#*=}"
}

# Prints the fingerprint of the certificate HOST:PORT serves for NAME, or
# nothing when the handshake fails. No verification: the fingerprint is the
# check.
served_fingerprint() {  # NAME
    local server
    case $1 in
        \*.*) server=$WILDCARD_LABEL.${1#\*.} ;;
        *) server=$1 ;;
    esac
    timeout -k 1 "$SERVED_LIMIT" openssl s_client -connect "$check_served" \
        -servername "$server" </dev/null 2>/dev/null | certificate_fingerprint - || :
}

# Prints, for each of the NAMEs (one a line) that is not served the
# certificate this run installed for it (expected_fingerprint: from the
# run's own copy, never from the folder again), the fingerprint served (none without
# a handshake), a tab and the name.
not_served() {  # NAMES
    local name expected fingerprint
    printf '%s\n' "$1" | while IFS= read -r name; do
        [ -n "$name" ] || continue
        expected=$(expected_fingerprint "$name")
        expected=${expected:-none}
        fingerprint=$(served_fingerprint "$name")
        if [ "$fingerprint" != "$expected" ]; then
            printf '%s\t%s\n' "${fingerprint:-none}" "$name"
        fi
    done
}

# Checks the NAMES (one a line, uploaded just now) against what HOST:PORT
# serves, a few times over about ten seconds; prints what not_served prints
# for the names still served another certificate at the last try.
check_served_names() {  # NAMES
    local names left tries
    names=$1 tries=1
    while left=$(not_served "$names") && [ -n "$left" ] && [ "$tries" -lt "$SERVED_TRIES" ]; do
        names=$(printf '%s\n' "$left" | cut -f 2-)
        sleep "$SERVED_PAUSE"
        tries=$((tries + 1))
    done
    printf '%s\n' "$left"
}

# Writes NAME's WARN line (FINGERPRINT served) to standard output and the log.
warn_not_served() {  # FINGERPRINT NAME
    local line
    line="WARN: $2 served certificate is not the new one (served SHA256 $1)"
    printf '%s\n' "$line" || :
    logger -t "$LOG_TAG" -p user.warning -- "$line" 2>/dev/null || :
}

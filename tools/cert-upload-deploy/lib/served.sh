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

# The line put after s_client's output when it ended with status 0.
HANDSHAKE_DONE=cert-upload-deploy:handshake-completed

# Prints the fingerprint of the certificate HOST:PORT serves for NAME, only
# from a handshake that completed: its server proved that it holds the key of
# the certificate it sent (its signature, or its Finished message, verified).
# The fingerprint is the check: the chain is not verified. Prints nothing when
# no handshake completed within SERVED_LIMIT seconds. s_client prints the
# certificate it was sent even when the handshake then fails, so only the
# block after its first "Server certificate" line counts, and only when
# s_client ended with status 0 (bytes of the server's own, which it prints
# only after a completed handshake, cannot change that); they go no further
# than awk. A server that drops the connection without close_notify right
# after the handshake fails the try.
served_fingerprint() {  # NAME
    local server
    case $1 in
        \*.*) server=$WILDCARD_LABEL.${1#\*.} ;;
        *) server=$1 ;;
    esac
    {
        timeout -k 1 "$SERVED_LIMIT" openssl s_client -connect "$check_served" \
            -servername "$server" </dev/null 2>/dev/null && echo "$HANDSHAKE_DONE"
    } | head -c 1048576 | awk -v done="$HANDSHAKE_DONE" '
        /^Server certificate$/ && !seen { seen = inside = 1; next }
        inside { leaf = leaf $0 "\n" }
        inside && /^-----END CERTIFICATE-----$/ { inside = 0 }
        { last = $0 }
        END { if (last == done && leaf != "") printf "%s", leaf }' |
        certificate_fingerprint - || :
}

# Prints what HOST:PORT serves for NAME: the fingerprint that
# served_fingerprint prints, none without a completed handshake, or uid:UID
# when a socket that listens on that port here is not service_user's (then
# nothing is tried: whatever it serves is not the service's), and unlisted
# when ss cannot list the sockets.
served_by() {  # NAME
    local sockets uid holder fingerprint
    sockets=$(listening_sockets) || { echo unlisted; return 0; }
    uid=$(id -u -- "$service_user" 2>/dev/null) || uid=
    holder=$(printf '%s\n' "$sockets" | awk -v port="${check_served##*:}" -v uid="$uid" '
        { n = split($1, part, ":") }
        n > 1 && part[n] == port && $2 != uid { print $2; exit }')
    if [ -n "$holder" ]; then
        printf 'uid:%s\n' "$holder"
        return 0
    fi
    fingerprint=$(served_fingerprint "$1")
    printf '%s\n' "${fingerprint:-none}"
}

# The text of the WARN line for NAME not served as expected: SERVED as
# served_by prints it, WHICH the certificate expected (new, installed).
not_served_text() {  # SERVED NAME WHICH
    case $1 in
        uid:*) printf '%s\n' "$2 not checked: port ${check_served##*:} is held by a socket of uid ${1#uid:}, not of service_user $service_user; what it serves does not count" ;;
        unlisted) printf '%s\n' "$2 not checked: ss cannot list the listening sockets" ;;
        *) printf '%s\n' "$2 served certificate is not the $3 one (served SHA256 $1)" ;;
    esac
}

# Prints, for each of the NAMEs (one a line) that is not served the
# certificate this run installed for it (expected_fingerprint: from the
# run's own copy, never from the folder again), what served_by prints, a tab
# and the name.
not_served() {  # NAMES
    local name expected served
    printf '%s\n' "$1" | while IFS= read -r name; do
        [ -n "$name" ] || continue
        expected=$(expected_fingerprint "$name")
        served=$(served_by "$name")
        if [ -z "$expected" ] || [ "$served" != "$expected" ]; then
            printf '%s\t%s\n' "$served" "$name"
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

# Writes NAME's WARN line (SERVED as served_by prints it) to standard output
# and the log.
warn_not_served() {  # SERVED NAME
    local line
    line="WARN: $(not_served_text "$1" "$2" new)"
    printf '%s\n' "$line" || :
    logger -t "$LOG_TAG" -p user.warning -- "$line" 2>/dev/null || :
}

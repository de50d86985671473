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

# The line put after s_client's output when it ended with status 0.
HANDSHAKE_DONE=cert-upload-deploy:handshake-completed

# Prints the fingerprint of the certificate ADDRESS (HOST:PORT) serves for
# NAME, only from a handshake that completed: its server proved that it
# holds the key of the certificate it sent (its signature, or its Finished
# message, verified). The fingerprint is the check: the chain is not
# verified. Prints nothing when no handshake completed within SERVED_LIMIT
# seconds. s_client prints the certificate it was sent even when the
# handshake then fails, so only the block after its first "Server
# certificate" line counts, and only when s_client ended with status 0
# (bytes of the server's own, which it prints only after a completed
# handshake, cannot change that); they go no further than awk.
served_fingerprint() {  # ADDRESS NAME
    local server
    case $2 in
        \*.*) server=$WILDCARD_LABEL.${2#\*.} ;;
        *) server=$2 ;;
    esac
    {
        timeout -k 1 "$SERVED_LIMIT" openssl s_client -connect "$1" \
            -servername "$server" </dev/null 2>/dev/null && echo "$HANDSHAKE_DONE"
    } | head -c 1048576 | awk -v done="$HANDSHAKE_DONE" '
        /^Server certificate$/ && !seen { seen = inside = 1; next }
        inside { leaf = leaf $0 "\n" }
        inside && /^-----END CERTIFICATE-----$/ { inside = 0 }
        { last = $0 }
        END { if (last == done && leaf != "") printf "%s", leaf }' |
        certificate_fingerprint - || :
}

# Prints what ADDRESS serves for NAME: the fingerprint that
# served_fingerprint prints, none without a completed handshake, or what
# check_served_port prints (uid:UID, unlisted) when the port is not
# SERVICE_USER's alone: then nothing is tried.
served_by() {  # ADDRESS SERVICE_USER NAME
    local holder fingerprint
    if ! holder=$(check_served_port "$1" "$2"); then
        printf '%s\n' "$holder"
        return 0
    fi
    fingerprint=$(served_fingerprint "$1" "$3")
    printf '%s\n' "${fingerprint:-none}"
}

# Prints why NAME does not count as served: SERVED as served_by prints it,
# WHICH the certificate expected (new, installed).
not_served_text() {  # SERVED NAME WHICH ADDRESS SERVICE_USER
    case $1 in
        uid:*) printf '%s\n' "$2 not checked: port ${4##*:} is held by a socket of uid ${1#uid:}, not of service_user $5; what it serves does not count" ;;
        unlisted) printf '%s\n' "$2 not checked: ss cannot list the listening sockets" ;;
        *) printf '%s\n' "$2 served certificate is not the $3 one (served SHA256 $1)" ;;
    esac
}

# Prints, for each name of EXPECTED (lines of NAME, a tab and the
# fingerprint of the certificate installed for it, from the run's own copy,
# never from the folder again) that ADDRESS does not serve that
# certificate, what served_by prints, the name and the expected fingerprint,
# separated by tabs.
not_served() {  # ADDRESS SERVICE_USER EXPECTED
    local name expected served
    printf '%s\n' "$3" | while IFS="$TAB" read -r name expected; do
        [ -n "$name" ] || continue
        served=$(served_by "$1" "$2" "$name")
        if [ -z "$expected" ] || [ "$served" != "$expected" ]; then
            printf '%s\t%s\t%s\n' "$served" "$name" "$expected"
        fi
    done
}

# Checks EXPECTED (as not_served takes it; uploaded just now) against what
# ADDRESS serves, a few times over about ten seconds; prints what not_served
# prints for the names still not served at the last try.
check_served_names() {  # ADDRESS SERVICE_USER EXPECTED
    local expected left tries
    expected=$3 tries=1
    while left=$(not_served "$1" "$2" "$expected") && [ -n "$left" ] && [ "$tries" -lt "$SERVED_TRIES" ]; do
        expected=$(printf '%s\n' "$left" | cut -f 2-)
        sleep "$SERVED_PAUSE"
        tries=$((tries + 1))
    done
    printf '%s\n' "$left"
}

# Writes NAME's WARN line (SERVED as served_by prints it) to standard output
# and the log.
warn_not_served() {  # SERVED NAME ADDRESS SERVICE_USER
    relay user.warning "$(printable "WARN: $(not_served_text "$1" "$2" new "$3" "$4")")"
}

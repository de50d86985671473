# cert-upload-deploy: the run of cert-upload, its report, and each name's
# outcome. Sourced by cert-upload-deploy after settings.sh and pending.sh.
# shellcheck shell=dash

# Runs cert-upload for the names, bounded in time, and passes each report
# line to standard output and the system log. The password reaches it through
# a pipe and a shell that runs it, so it is on no command line but the tool's.
# Sets upload_status and keeps the report in $scratch.
upload() {  # NAME...
    local tool line priority
    tool=$(find_cert_upload)
    scratch=$(mktemp "$state_dir/.report.XXXXXX") || die "$state_dir: cannot create a file"
    upload_status=0
    # shellcheck disable=SC2016 # the inner shell expands its own operands
    printf '%s\n' "$account_password" |
        timeout -k 10 "$timeout_seconds" /bin/sh -c '
            user=$1; shift
            IFS= read -r password || exit 125
            exec "$0" "$user" "$password" "$@" </dev/null 9>&-
        ' "$tool" "$account_user" "$@" >"$scratch" 2>&1 || upload_status=$?
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s\n' "$line"
        case $line in
            OK:*) priority=user.info ;;
            *) priority=user.warning ;;
        esac
        logger -t "$LOG_TAG" -p "$priority" -- "$line" 2>/dev/null || :
    done <"$scratch"
    case $upload_status in
        124 | 137) say "cert-upload stopped after $timeout_seconds s; no name counts as uploaded" ;;
        126 | 127) say "$tool could not be run" ;;
    esac
}

# This script's own prefix first (sbin/../bin), never the caller's PATH.
find_cert_upload() {
    local self
    self=$(readlink -f -- "$0")
    for tool in "${self%/*/*}/bin/cert-upload" /usr/local/bin/cert-upload /usr/bin/cert-upload; do
        if [ -x "$tool" ]; then
            printf '%s\n' "$tool"
            return 0
        fi
    done
    die "cert-upload not found beside $self nor in /usr/local/bin or /usr/bin"
}

# Clears the record of each name the report in $scratch has as uploaded (and,
# with check_served, that the service then serves), records the others, and
# exits: with cert-upload's status when it failed, else 1 when a name was not
# uploaded or not served or FAILED is 1. A run that was stopped counts as
# failed for every name. CHAIN_FILE empty: each name's installed file.
finish() {  # FAILED CHAIN_FILE NAME...
    local failed chain name uploaded unserved fingerprint
    failed=$1 chain=$2
    shift 2
    uploaded=
    for name in "$@"; do
        if [ "$upload_status" -ne 124 ] && [ "$upload_status" -ne 137 ] &&
            grep -Fxq -- "OK: $name cert uploaded" "$scratch"; then
            uploaded=$uploaded$name$NL
        else
            record_pending "${chain:-$CERT_DIR/$name.pem}" "$name"
            failed=1
        fi
    done
    if [ -n "$check_served" ] && [ -n "$uploaded" ]; then
        # shellcheck disable=SC2086 # one name a line, and set -f is on
        unserved=$(IFS=$NL; check_served_names $uploaded)
        while IFS="$TAB" read -r fingerprint name; do
            [ -n "$name" ] || continue
            warn_not_served "$fingerprint" "$name"
            record_pending "$CERT_DIR/$name.pem" "$name" "not served"
            failed=1
            uploaded=$(printf '%s' "$uploaded" | grep -Fxv -- "$name" || :)$NL
        done <<EOF
$unserved
EOF
    fi
    printf '%s' "$uploaded" | while IFS= read -r name; do
        if [ -n "$name" ]; then rm -f -- "$state_dir/pending/$name"; fi
    done
    if [ "$upload_status" -ne 0 ]; then exit "$upload_status"; fi
    exit "$failed"
}

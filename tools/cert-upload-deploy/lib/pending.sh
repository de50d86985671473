# cert-upload-deploy: the pending records, the lock that makes runs take
# turns, and the retry command. Sourced by cert-upload-deploy after
# settings.sh; retry uses upload.sh.
# shellcheck shell=dash

# Records a name as pending: since when, and which certificate (CHAIN_FILE).
# A record of the same certificate keeps its time. Says why: REASON, else
# that it was not uploaded.
record_pending() {  # CHAIN_FILE NAME [REASON]
    local record fingerprint since
    record=$state_dir/pending/$2
    fingerprint=$(openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null) || fingerprint=''
    since=$(date -u '+%Y-%m-%dT%H:%M:%SZ')
    if [ -f "$record" ] && [ -n "$fingerprint" ] &&
        grep -Fxq -- "certificate ${fingerprint#*=}" "$record"; then
        since=$(sed -n '1s/^since //p' "$record")
    fi
    if ! printf 'since %s\ncertificate %s\n' "$since" "${fingerprint#*=}" >"$state_dir/.record" ||
        ! mv -fT -- "$state_dir/.record" "$record"; then
        say "$record: cannot record $2 as pending"
    fi
    say "$2: ${3:-not uploaded}; kept as pending for '$PROG retry'"
}

# Takes the lock (waits for a run that holds it) and makes the state folders.
# Then no other run is at work: what temporary files a killed run left in the
# certificate and state directories are removed.
lock_state() {
    mkdir -p -- "$state_dir/pending" || die "$state_dir: cannot be created"
    exec 9>>"$state_dir/lock"
    flock 9 || die "$state_dir/lock: cannot be locked"
    set +f
    rm -f -- "$CERT_DIR"/.cert-upload-deploy.?????? "$state_dir"/.report.?????? \
        "$state_dir"/.key.?????? "$state_dir/.record"
    set -f
}

# Uploads pending names again from their installed files: every one, or only
# the NAMEs given, each of which must be pending. A name that the `names`
# setting leaves out stays pending and is not uploaded.
retry() {  # [NAME...]
    local record name failed
    read_settings
    [ -d "$state_dir/pending" ] || [ $# -gt 0 ] || return 0
    lock_state
    failed=0
    for name in "$@"; do
        if [ ! -f "$state_dir/pending/$name" ] || ! (check_name "$name") 2>/dev/null; then
            say "$name: not pending; nothing to retry"
            failed=1
        fi
    done
    if [ $# -eq 0 ]; then
        set +f
        for record in "$state_dir"/pending/* "$state_dir"/pending/.[!.]* "$state_dir"/pending/..?*; do
            if [ -f "$record" ]; then set -- "$@" "${record##*/}"; fi
        done
        set -f
    fi
    for name in "$@"; do
        shift
        [ -f "$state_dir/pending/$name" ] || continue
        # shellcheck disable=SC2086 # the setting is a blank-separated list; set -f is on
        if [ -n "$allowed_names" ] && ! listed "$name" $allowed_names; then continue; fi
        set -- "$@" "$name"
    done
    [ $# -gt 0 ] || exit "$failed"
    read_account
    note "retrying $# pending name(s): $*"
    upload "$@"
    finish "$failed" "" "$@"
}

# cert-upload-deploy: the pending records, the lock that makes runs take
# turns, and the retry command. Sourced by cert-upload-deploy after
# settings.sh; retry uses upload.sh.
# shellcheck shell=dash

# Records a name as pending: when, and which certificate (CHAIN_FILE).
record_pending() {  # CHAIN_FILE NAME
    local record fingerprint
    record=$state_dir/pending/$2
    fingerprint=$(openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null) || fingerprint=''
    if ! printf 'since %s\ncertificate %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" \
        "${fingerprint#*=}" >"$state_dir/.record" ||
        ! mv -fT -- "$state_dir/.record" "$record"; then
        say "$record: cannot record $2 as pending"
    fi
    say "$2: not uploaded; kept as pending for '$PROG retry'"
}

# Takes the lock (waits for a run that holds it) and makes the state folders.
lock_state() {
    mkdir -p -- "$state_dir/pending" || die "$state_dir: cannot be created"
    exec 9>>"$state_dir/lock"
    flock 9 || die "$state_dir/lock: cannot be locked"
}

# Uploads every pending name again from its installed file.
retry() {
    local record
    read_settings
    [ -d "$state_dir/pending" ] || return 0
    lock_state
    set --
    set +f
    for record in "$state_dir"/pending/* "$state_dir"/pending/.[!.]* "$state_dir"/pending/..?*; do
        if [ -f "$record" ]; then set -- "$@" "${record##*/}"; fi
    done
    set -f
    [ $# -gt 0 ] || return 0
    read_account
    echo "$PROG: retrying $# pending name(s): $*"
    upload "$@"
    finish 0 "" "$@"
}

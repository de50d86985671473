# cert-upload-deploy: the state folder, the lock that makes runs take turns,
# the pending records and the retry command. Sourced by cert-upload-deploy
# after settings.sh; retry uses the other files.
# shellcheck shell=dash

# The names this run recorded as pending and has not cleared, one a line;
# the exit trap says that each of them was not uploaded, or, for those in
# unserved_names, not served.
pending_names=
unserved_names=

# Checks the state folder, or the nearest folder above it that exists (the
# first run makes it).
check_state_parent() {
    local existing
    existing=$state_dir
    while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do
        existing=${existing%/*}
        existing=${existing:-/}
    done
    check_trusted "$existing"
}

# Makes the state folders, in a checked folder only, and checks them and
# every folder above them (path_trust), takes the lock without following a link (waits for a run that
# holds it), and removes the temporary files a killed run left there.
lock_state() {
    check_state_parent
    mkdir -p -- "$state_dir/pending" || die "$state_dir: cannot be created"
    check_trusted "$state_dir"
    check_trusted "$state_dir/pending"
    if [ -L "$state_dir/lock" ]; then die "$state_dir/lock: is a symbolic link; fix: remove it"; fi
    exec 9>>"$state_dir/lock"
    flock 9 || die "$state_dir/lock: cannot be locked"
    set +f
    rm -f -- "$state_dir"/.chain.?????? "$state_dir"/.key.?????? "$state_dir"/.record.?????? \
        "$state_dir"/.report.??????
    set -f
}

# Records a name as pending: when, and which certificate (CHAIN_FILE).
record_pending() {  # CHAIN_FILE NAME
    local record fingerprint
    record=$state_dir/pending/$2
    fingerprint=$(openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null) || fingerprint=''
    if ! scratch=$(mktemp "$state_dir/.record.XXXXXX") ||
        ! printf 'since %s\ncertificate %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" \
            "${fingerprint#*=}" >"$scratch" ||
        ! mv -fT -- "$scratch" "$record"; then
        say "$record: cannot record $2 as pending"
    fi
    scratch=''
    pending_names="$pending_names$2
"
}

# Removes the record of a name that counts as uploaded.
clear_pending() {  # NAME
    rm -f -- "$state_dir/pending/$1"
    pending_names=$(printf '%s' "$pending_names" | grep -Fxv -- "$1" || :)
    if [ -n "$pending_names" ]; then pending_names="$pending_names
"; fi
}

# Says which names of this run stay pending; the exit trap calls it.
report_pending() {
    local name
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        if printf '%s' "$unserved_names" | grep -Fxq -- "$name"; then
            say "$name: uploaded, but not served; kept as pending for '$PROG retry'"
        else
            say "$name: not uploaded; kept as pending for '$PROG retry'"
        fi
    done <<EOF
$pending_names
EOF
}

# Uploads pending names again from their installed files: every one, or only
# the NAMEs given, each of which must be pending. A name that the `names`
# setting leaves out stays pending and is not uploaded. A record whose name
# is no host name, or whose file is no longer a regular file, is left.
retry() {  # [NAME...]
    local record name failed
    read_settings
    [ -d "$state_dir/pending" ] || [ $# -gt 0 ] || return 0
    lock_state
    failed=0
    for name in "$@"; do
        shift
        if (check_name "$name") 2>/dev/null && [ -f "$state_dir/pending/$name" ]; then
            set -- "$@" "$name"
        else
            say "$name: not pending; nothing to retry"
            failed=1
        fi
    done
    if [ $# -eq 0 ] && [ "$failed" -eq 0 ]; then
        set +f
        for record in "$state_dir"/pending/* "$state_dir"/pending/.[!.]* "$state_dir"/pending/..?*; do
            if [ -f "$record" ]; then set -- "$@" "${record##*/}"; fi
        done
        set -f
        [ $# -gt 0 ] || return 0
    fi
    for name in "$@"; do
        shift
        # shellcheck disable=SC2086 # the setting is a blank-separated list; set -f is on
        if [ -n "$allowed_names" ] && ! listed "$name" $allowed_names; then
            continue
        elif (check_name "$name"); then
            set -- "$@" "$name"
            pending_names="$pending_names$name
"
        else
            failed=1
        fi
    done
    [ $# -gt 0 ] || exit "$failed"
    note "retrying $# pending name(s): $*"
    read_account
    check_cert_dir
    for name in "$@"; do
        shift
        if [ -L "$CERT_DIR/$name.pem" ] || [ ! -f "$CERT_DIR/$name.pem" ]; then
            say "$CERT_DIR/$name.pem: no longer a regular file; install the certificate again"
            failed=1
        else
            set -- "$@" "$name"
        fi
    done
    finish "$failed" "$@"
}

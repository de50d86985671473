# cert-upload-deploy retry: the pending names uploaded again, each with the
# chain and key saved when it was recorded.
# Usage: cert-upload-deploy retry [NAME...]
# shellcheck shell=dash

# Uploads pending names again: every one, or only the NAMEs given, each of
# which must be pending and left in by the `names` setting (a NAME it leaves
# out is said and makes the exit status 1). Without NAMEs, a name that the
# setting leaves out stays pending and is not uploaded. A record whose name is
# no host name is left, and said (pending_list). Each name's saved chain and key are installed again
# first, with the same checks as a deploy. Then, with nothing pending too
# (the hourly timer runs it), writes the metrics file (metrics.sh). Returns
# the exit status.
command_retry() {  # [NAME...]
    local status
    status=0
    retry "$@" || status=$?
    after_run_metrics
    return "$status"
}

# The uploads of command_retry, as it says above, before its metrics file.
retry() {  # [NAME...]
    local settings state allowed failed given name names account owner expected fingerprint
    # The settings, the state directory and the lock, as a deploy takes them.
    settings=$(read_settings) || return 1
    state=$(setting state_dir "$settings")
    [ -d "$state/pending" ] || [ $# -gt 0 ] || return 0
    take_lock "$state" || return 1
    # The names: those given, else every pending one; the names setting.
    failed=0 given=$#
    for name in "$@"; do
        shift
        if check_name "$name" 2>/dev/null && is_pending "$state" "$name"; then
            set -- "$@" "$name"
        else
            say "$name: not pending; nothing to retry"
            failed=1
        fi
    done
    if [ "$given" -eq 0 ]; then
        names=$(pending_list "$state") || failed=1
        [ -n "$names" ] || return "$failed"
        while IFS= read -r name; do set -- "$@" "$name"; done <<EOF
$names
EOF
    fi
    allowed=$(setting names "$settings")
    for name in "$@"; do
        shift
        if ! allowed "$name" "$allowed"; then
            if [ "$given" -gt 0 ]; then
                say "$name: left out by the names setting in $CONFIG_FILE; not retried"
                failed=1
            fi
        elif check_name "$name"; then
            set -- "$@" "$name"
        else
            failed=1
        fi
    done
    [ $# -gt 0 ] || return "$failed"
    note "retrying $# pending name(s): $*"
    # The account; the certificate directory; each saved pair installed.
    if ! account=$(read_account); then
        say_pending "$@"
        return 1
    fi
    if ! owner=$(check_cert_dir "$CERT_DIR" "$(setting service_user "$settings")" \
        "$(setting timeout "$settings")") || ! remove_cert_leftovers "$owner"; then
        say_pending "$@"
        return 1
    fi
    expected=
    for name in "$@"; do
        if fingerprint=$(reinstall "$state" "$owner" "$name"); then
            expected="$expected$name$TAB$fingerprint
"
        else
            failed=1
            say_pending "$name"
        fi
    done
    # Each name uploaded and checked, as a deploy does.
    upload_step "$settings" "$owner" "$state" "$account" "$expected" "$failed" "$@"
}

# Puts pending NAME's saved chain (and saved key) in place again, with the
# pair checks of a deploy, and prints the fingerprint of the certificate
# recorded. Says why and returns 1 when the saved chain is not the
# certificate recorded, or the saved key is not its key (then both copies
# are removed: no retry installs them).
reinstall() {  # STATE OWNER NAME
    local saved key recorded facts public
    saved=$1/saved/$3.pem key=$1/saved/$3.key facts=''
    recorded=$(recorded_fingerprint "$1" "$3")
    if [ -f "$saved" ]; then facts=$(certificate_facts "$saved") || facts=''; fi
    if [ -z "$facts" ] || [ -z "$recorded" ] ||
        [ "$(certificate_fact "$facts" fingerprint)" != "$recorded" ]; then
        say "$saved: not the certificate recorded as pending; install the certificate again"
        return 1
    fi
    public=$(certificate_fact "$facts" public_key)
    if ! saved_pair_fits "$1" "$3" "$public"; then
        rm -f -- "$saved" "$key"
        say "$key: not the private key of $saved; both removed, nothing of $3 installed (fix: install the certificate again)"
        return 1
    fi
    if [ ! -f "$key" ]; then
        key=''
        installed_key_fits "$2" "$3" "$public" "$saved" || return 1
    fi
    install_pair "$2" "$saved" "$key" "$3" || return 1
    printf '%s\n' "$recorded"
}

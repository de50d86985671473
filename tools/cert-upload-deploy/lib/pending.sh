# cert-upload-deploy: the state folder, the lock that makes runs take turns,
# the pending records and the retry command. Sourced by cert-upload-deploy
# after settings.sh; retry uses the other files.
# shellcheck shell=dash

# The names this run recorded as pending and has not cleared, one a line;
# the exit trap says that each of them was not uploaded, or, for those in
# unserved_names, not served.
pending_names=
unserved_names=

# The background flock that waits for the lock, while it waits, and the
# process of root's that holds the lock for this run (hold_lock); the exit
# trap ends them.
lock_waiter=
lock_holder=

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

# Refuses the state folder and its pending/ and saved/ folders, each that
# exists (path_trust), or, before the first run made it, the nearest folder
# above it: nothing there is read or written before this check passed.
check_state_dir() {
    local dir
    check_state_parent
    for dir in "$state_dir" "$state_dir/pending" "$state_dir/saved"; do
        if [ -e "$dir" ] || [ -L "$dir" ]; then check_trusted "$dir"; fi
    done
}

# Makes the state folders, in a checked folder only, and checks them and
# every folder above them (path_trust), takes the lock without following a
# link (waits for a run that holds it), and removes the temporary files a
# killed run left there. The lock is taken by a flock in the background on
# this shell's open lock file (the lock belongs to that open file), so that
# a signal ends the wait at once: the shell runs no trap while a command
# runs in the foreground. Then only hold_lock's process keeps the file open.
lock_state() {
    local status
    check_state_parent
    mkdir -p -- "$state_dir/pending" "$state_dir/saved" || die "$state_dir: cannot be created"
    check_state_dir
    if [ -L "$state_dir/lock" ]; then die "$state_dir/lock: is a symbolic link; fix: remove it"; fi
    exec 9>>"$state_dir/lock"
    hold_lock
    flock 9 &
    lock_waiter=$!
    status=0
    wait "$lock_waiter" || status=$?
    lock_waiter=
    exec 9>&-
    [ "$status" -eq 0 ] || die "$state_dir/lock: cannot be locked"
    set +f
    rm -f -- "$state_dir"/.chain.?????? "$state_dir"/.key.?????? "$state_dir"/.record.?????? \
        "$state_dir"/.report.??????
    set -f
}

# Starts the process that holds the lock for this run: a sleep of root's that
# shares the open lock file (descriptor 9), so that the shell can close that
# descriptor and no command it runs inherits it (the service user could copy
# it from one of theirs, and hold every later run). Its parent-death signal
# ends it with the hook however the hook ends; the exit trap ends it too. It
# returns once that signal is set, which setpriv does before it runs sleep.
hold_lock() {
    local name state
    setpriv --pdeathsig KILL -- sleep infinity </dev/null >/dev/null 2>&1 &
    lock_holder=$!
    name=
    while [ "$name" != "(sleep)" ]; do
        if ! read -r _ name state _ <"/proc/$lock_holder/stat" || [ "$state" = Z ]; then
            die "$state_dir/lock: cannot be held (setpriv --pdeathsig KILL -- sleep infinity failed)"
        fi
    done
}

# Records a name as pending: when, and which certificate (CHAIN_FILE). The
# chain, and the key when KEY_FILE is not empty, are kept beside the record
# as saved/NAME.pem and saved/NAME.key (owner-only), so that retry installs
# what the record names even when this run stops before it installs them.
# Returns 1 when the saved copies or the record cannot be written (a full
# state folder) or are not the pair the record names: then neither copy is
# kept, so no retry can put a chain beside another's key.
record_pending() {  # CHAIN_FILE KEY_FILE NAME
    local record fingerprint
    record=$state_dir/pending/$3
    fingerprint=$(certificate_fingerprint "$1") || fingerprint=''
    pending_names="$pending_names$3
"
    expect "$3" "$fingerprint"
    if save_pair "$1" "$2" "$3" "$fingerprint" &&
        scratch=$(mktemp "$state_dir/.record.XXXXXX") &&
        printf 'since %s\ncertificate %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" \
            "$fingerprint" >"$scratch" &&
        mv -fT -- "$scratch" "$record"; then
        scratch=''
        return 0
    fi
    if [ -n "$scratch" ]; then rm -f -- "$scratch"; fi
    scratch=''
    rm -f -- "$state_dir/saved/$3.pem" "$state_dir/saved/$3.key"
    return 1
}

# Keeps NAME's chain (CHAIN_FILE) and key (KEY_FILE, or none) as its saved
# copies, and checks what was kept: the chain's certificate is FINGERPRINT's
# and the key is its private key (saved_pair_fits). Returns 1 otherwise.
save_pair() {  # CHAIN_FILE KEY_FILE NAME FINGERPRINT
    save_copy "$1" "$state_dir/saved/$3.pem" || return 1
    if [ -n "$2" ]; then
        save_copy "$2" "$state_dir/saved/$3.key" || return 1
    else
        rm -f -- "$state_dir/saved/$3.key" || return 1
    fi
    [ -n "$4" ] && [ "$(certificate_fingerprint "$state_dir/saved/$3.pem")" = "$4" ] &&
        saved_pair_fits "$3"
}

# Whether NAME's saved key, when there is one, is the private key of its
# saved chain: what a fresh install checks of a given key.
saved_pair_fits() {  # NAME
    [ ! -e "$state_dir/saved/$1.key" ] ||
        key_matches "$state_dir/saved/$1.key" "$state_dir/saved/$1.pem"
}

# Refuses the run, before anything is installed, when record_pending could
# not keep a pending name's pair: retry could not install it.
state_full() {  # NAME
    die "$state_dir: full, or cannot be written: the chain and key of $1 cannot be kept for '$PROG retry'; nothing installed (fix: free space there, then install the certificate again)"
}

# The SHA-256 fingerprint of the certificate this run installs (and uploads)
# for each name: lines of NAME, a tab and the fingerprint.
fingerprints=

# Notes FINGERPRINT as the certificate this run installs for NAME.
expect() {  # NAME FINGERPRINT
    fingerprints="$fingerprints$1$TAB$2
"
}

# The fingerprint expect noted last for NAME.
expected_fingerprint() {  # NAME
    printf '%s' "$fingerprints" | awk -F "$TAB" -v name="$1" '$1 == name { fp = $2 } END { print fp }'
}

# Copies FILE to TARGET in the state folder through a temporary file there
# and a rename (owner-only: umask 077).
save_copy() {  # FILE TARGET
    scratch=$(mktemp "$state_dir/.record.XXXXXX") || return 1
    if ! cat -- "$1" >"$scratch" || ! mv -fT -- "$scratch" "$2"; then
        rm -f -- "$scratch"
        scratch=''
        return 1
    fi
    scratch=''
}

# The certificate fingerprint recorded for NAME, empty without a record.
recorded_fingerprint() {  # NAME
    sed -n 's/^certificate //p' "$state_dir/pending/$1" 2>/dev/null | head -n 1
}

# Removes the record of a name that counts as uploaded, and its saved files;
# but only when the record names the certificate this run uploaded: a record
# of another certificate stays.
clear_pending() {  # NAME
    local recorded
    if [ -e "$state_dir/pending/$1" ]; then
        recorded=$(recorded_fingerprint "$1")
        if [ -z "$recorded" ] || [ "$recorded" != "$(expected_fingerprint "$1")" ]; then
            say "$1: its record names another certificate than the one uploaded; kept as pending"
            return 1
        fi
    fi
    rm -f -- "$state_dir/pending/$1" "$state_dir/saved/$1.pem" "$state_dir/saved/$1.key"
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

# Uploads pending names again: every one, or only the NAMEs given, each of
# which must be pending and left in by the `names` setting (a NAME it leaves
# out is said and makes the exit status 1). Without NAMEs, a name that the
# setting leaves out stays pending and is not uploaded. A record whose name is
# no host name is left. Each name's saved chain and key (kept when it was
# recorded) are installed again first, with the same checks as a deploy;
# without a saved chain (a record of an older run), the installed NAME.pem is
# uploaded only when it is the certificate the record names.
retry() {  # [NAME...]
    local record name failed given
    read_settings
    [ -d "$state_dir/pending" ] || [ $# -gt 0 ] || return 0
    lock_state
    failed=0 given=$#
    for name in "$@"; do
        shift
        if (check_name "$name") 2>/dev/null && [ -f "$state_dir/pending/$name" ]; then
            set -- "$@" "$name"
        else
            say "$name: not pending; nothing to retry"
            failed=1
        fi
    done
    if [ "$given" -eq 0 ]; then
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
            if [ "$given" -gt 0 ]; then
                say "$name: left out by the names setting in $CONFIG_FILE; not retried"
                failed=1
            fi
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
        if reinstall "$name"; then
            set -- "$@" "$name"
        else
            failed=1
        fi
    done
    finish "$failed" "$@"
}

# Puts pending NAME's saved chain (and saved key) in place again, and notes
# the certificate that is then uploaded; else checks that the installed
# NAME.pem is the one recorded. Says why and returns 1 when neither holds.
reinstall() {  # NAME
    local saved key recorded installed
    saved=$state_dir/saved/$1.pem key=$state_dir/saved/$1.key
    recorded=$(recorded_fingerprint "$1")
    if [ -f "$saved" ] && [ "$(certificate_fingerprint "$saved")" = "$recorded" ]; then
        if ! saved_pair_fits "$1"; then
            rm -f -- "$saved" "$key"
            say "$key: not the private key of $saved; both removed, nothing of $1 installed (fix: install the certificate again)"
            return 1
        fi
        if [ ! -f "$key" ]; then
            key=''
            installed_key_fits "$1" "$saved" "$saved" || return 1
        fi
        install_pair "$saved" "$key" "$1" || return 1
        expect "$1" "$recorded"
        return 0
    fi
    if ! plain_file "$CERT_DIR/$1.pem"; then
        say "$CERT_DIR/$1.pem: no longer a regular file, and no saved copy of it; install the certificate again"
        return 1
    fi
    installed=$(read_cert_file "$1.pem" | certificate_fingerprint -) || installed=''
    if [ -z "$installed" ] || [ "$installed" != "$recorded" ]; then
        say "$CERT_DIR/$1.pem: not the certificate recorded as pending, and no saved copy of it; install the certificate again"
        return 1
    fi
    expect "$1" "$recorded"
}

# cert-upload-deploy: the state folder, which check_state_dir (trust.sh) has
# checked: the lock that makes runs take turns, and the pending records, each
# with the chain and key that retry installs.
# STATE/pending/NAME        since TIME, certificate FINGERPRINT
# STATE/saved/NAME.pem, NAME.key   the chain and key of a pending name
# STATE/uploaded/NAME       at TIME: the last upload that cleared a record
# shellcheck shell=dash

# Takes STATE/lock without following a link, waiting for a run that holds
# it, and removes the temporary files a killed run left in STATE. The lock
# is taken by a flock in the background on this shell's open lock file (the
# lock belongs to that open file), so that a signal ends the wait at once:
# the shell runs no trap while a command runs in the foreground. Then a
# sleep of root's that shares the open file holds the lock for the run, and
# the shell closes its descriptor, so that no command it runs inherits it
# (the service user could copy it from one of theirs, and hold every later
# run). Parent-death signals end the flock and the sleep with the hook
# however it ends. The sleep is the last background job: $! once this
# returns, for the exit trap to end it.
lock_state() {  # STATE
    local status holder name state
    if ! exec 9>>"$1/lock"; then
        say "$1/lock: cannot be opened"
        return 1
    fi
    status=0
    setpriv --pdeathsig KILL -- flock 9 </dev/null >/dev/null &
    wait "$!" || status=$?
    if [ "$status" -ne 0 ]; then
        say "$1/lock: cannot be locked"
        return 1
    fi
    setpriv --pdeathsig KILL -- sleep infinity </dev/null >/dev/null 2>&1 &
    holder=$! name=
    # Once it runs sleep, setpriv has set the parent-death signal.
    while [ "$name" != "(sleep)" ]; do
        if ! read -r _ name state _ <"/proc/$holder/stat" || [ "$state" = Z ]; then
            say "$1/lock: cannot be held (setpriv --pdeathsig KILL -- sleep infinity failed)"
            return 1
        fi
    done
    exec 9>&-
    remove_state_leftovers "$1"
}

# Removes the run's temporary files from STATE: those of a killed run when
# the lock is taken, this run's own at its exit.
remove_state_leftovers() {  # STATE
    set +f
    rm -f -- "$1"/.chain.?????? "$1"/.key.?????? "$1"/.record.?????? "$1"/.report.??????
    set -f
}

# Prints the names that have a record, one a line. A record whose name is
# no host name (check_name) is left, and said: returns 1 then.
pending_list() {  # STATE
    local record name status
    status=0
    set +f
    for record in "$1"/pending/* "$1"/pending/.[!.]* "$1"/pending/..?*; do
        [ -f "$record" ] || continue
        name=${record##*/}
        if check_name "$name"; then printf '%s\n' "$name"; else status=1; fi
    done
    set -f
    return "$status"
}

# Whether NAME has a record.
is_pending() {  # STATE NAME
    [ -f "$1/pending/$2" ]
}

# Prints the path of a new owner-only copy of FILE in STATE, or says nothing
# and returns 1 when it cannot be written (the copy is then removed).
scratch_copy() {  # STATE FILE
    local scratch
    scratch=$(mktemp "$1/.record.XXXXXX") || return 1
    if ! cat -- "$2" >"$scratch"; then
        rm -f -- "$scratch"
        return 1
    fi
    printf '%s\n' "$scratch"
}

# Records NAME as pending: when, and which certificate (FINGERPRINT, of
# CHAIN_FILE, whose private key KEY_FILE is: the caller has checked both).
# The chain, and the key when KEY_FILE is not empty, are kept beside the
# record as saved/NAME.pem and saved/NAME.key, so that retry installs what
# the record names even when this run stops before it installs them. All
# three are written to temporary files first and the copies checked (each
# the same bytes as the file it copies, so the chain's certificate is
# FINGERPRINT's and the key its private key), and only then renamed into
# place. Returns 1 when they cannot
# be written (a full state folder) or are not that pair: then nothing of
# NAME's record or saved pair has changed, so no retry puts a chain beside
# another's key.
record_pending() {  # STATE CHAIN_FILE KEY_FILE NAME FINGERPRINT
    local chain key record
    chain='' key='' record=''
    if chain=$(scratch_copy "$1" "$2") &&
        { [ -z "$3" ] || key=$(scratch_copy "$1" "$3"); } &&
        record=$(mktemp "$1/.record.XXXXXX") &&
        printf 'since %s\ncertificate %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$5" \
            >"$record" &&
        [ -n "$5" ] && cmp -s -- "$2" "$chain" && { [ -z "$key" ] || cmp -s -- "$3" "$key"; } &&
        if [ -n "$key" ]; then mv -fT -- "$key" "$1/saved/$4.key"; else rm -f -- "$1/saved/$4.key"; fi &&
        mv -fT -- "$chain" "$1/saved/$4.pem" &&
        mv -fT -- "$record" "$1/pending/$4"; then
        return 0
    fi
    rm -f -- ${chain:+"$chain"} ${key:+"$key"} ${record:+"$record"}
    return 1
}

# Whether NAME's saved key, when there is one, is the private key of its
# saved chain, whose public key is CHAIN_PUBLIC (certificate_facts): what a
# fresh install checks of a given key.
saved_pair_fits() {  # STATE NAME CHAIN_PUBLIC
    [ ! -e "$1/saved/$2.key" ] || key_fits "$3" <"$1/saved/$2.key"
}

# The certificate fingerprint recorded for NAME, empty without a record.
recorded_fingerprint() {  # STATE NAME
    sed -n 's/^certificate //p' "$1/pending/$2" 2>/dev/null | head -n 1
}

# When NAME was recorded (as the record says: YYYY-MM-DDTHH:MM:SSZ).
pending_since() {  # STATE NAME
    sed -n '1s/^since //p' "$1/pending/$2" 2>/dev/null
}

# Removes the record of NAME, which counts as uploaded with the certificate
# FINGERPRINT, and its saved files; but only when the record names that
# certificate: a record of another one stays, and returns 1.
clear_pending() {  # STATE NAME FINGERPRINT
    local recorded
    if [ -e "$1/pending/$2" ]; then
        recorded=$(recorded_fingerprint "$1" "$2")
        if [ -z "$recorded" ] || [ "$recorded" != "$3" ]; then
            say "$2: its record names another certificate than the one uploaded; kept as pending"
            return 1
        fi
    fi
    rm -f -- "$1/pending/$2" "$1/saved/$2.pem" "$1/saved/$2.key"
    record_upload "$1" "$2"
}

# Keeps the time of NAME's counted upload in STATE/uploaded/NAME, for the
# metrics; one that cannot be kept is said, and changes no outcome: returns
# 0 all the same. The folder is made here, with the first upload, checked
# then, and by every run with the others (check_state_dir).
record_upload() {  # STATE NAME
    local record
    record=''
    if { [ -d "$1/uploaded" ] || mkdir -- "$1/uploaded"; } &&
        path_trust "$1/uploaded" >/dev/null &&
        record=$(mktemp "$1/.record.XXXXXX") &&
        printf 'at %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" >"$record" &&
        mv -fT -- "$record" "$1/uploaded/$2"; then
        return 0
    fi
    rm -f -- ${record:+"$record"}
    say "$1/uploaded/$2: the time of this upload cannot be kept (the metrics show the one before)"
}

# The time of NAME's last counted upload (record_upload), as Unix time;
# nothing when there is none.
last_upload() {  # STATE NAME
    local at
    at=$(sed -n '1s/^at //p' "$1/uploaded/$2" 2>/dev/null) || at=
    [ -n "$at" ] || return 0
    date -u -d "$at" '+%s' 2>/dev/null || :
}

# Says, for each NAME, that it stays pending.
say_pending() {  # NAME...
    local name
    for name in "$@"; do
        say "$name: not uploaded; kept as pending for '$PROG retry'"
    done
}

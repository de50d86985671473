# cert-upload-deploy: the status command. What is installed and pending, and
# every check that would make the next run refuse; nothing is sent, written
# or locked. Sourced by cert-upload-deploy after the other steps it runs.
# shellcheck shell=dash

# Prints a line for each name installed in the certificate directory (and
# each pending name without a file), with check_served a line for what the
# service serves for it, then one for each check, and a WARN line when /proc
# shows every process (which alone does not change the exit status); exits 0
# when all is well, nothing is pending, no certificate expires within
# warn_days or is not valid yet, and each is served as installed, else 1.
status() {
    local bad file name warning state_trusted
    bad=0 state_trusted=''
    # The names' lines use the settings; their own line comes with the checks.
    if (read_settings) 2>/dev/null; then read_settings; fi
    # Nothing in the state folder is read before it passed the check that
    # deploy makes, and nothing in the certificate folder before its own.
    if (check_state_dir) 2>/dev/null; then state_trusted=1; fi
    if (trust_cert_dir) 2>/dev/null; then
        trust_cert_dir
        set +f
        for file in "$CERT_DIR"/*.pem; do
            if ! plain_file "$file"; then continue; fi
            name=${file##*/}
            name_status "${name%.pem}" || bad=1
        done
        set -f
    fi
    if [ -n "$state_trusted" ]; then
        set +f
        for file in "$state_dir"/pending/* "$state_dir"/pending/.[!.]* "$state_dir"/pending/..?*; do
            if [ ! -f "$file" ] || [ -e "$CERT_DIR/${file##*/}.pem" ]; then continue; fi
            printable "WARN: ${file##*/} pending since $(pending_since "${file##*/}"), and no $CERT_DIR/${file##*/}.pem installed"
            bad=1
        done
        set -f
    fi
    status_check "settings $CONFIG_FILE" read_settings || bad=1
    status_check "account $ACCOUNT_FILE" read_account || bad=1
    status_check "certificate directory $CERT_DIR" trust_cert_dir || bad=1
    status_check "state directory $state_dir" check_state_dir || bad=1
    status_check "openssl $(command -v openssl || :)" command -v openssl || bad=1
    status_check "ss $(command -v ss || :), for the listener check" command -v ss || bad=1
    status_check "listener on $SERVICE_ADDRESS, service_user $service_user's" test_listener || bad=1
    status_check "cert-upload" find_cert_upload || bad=1
    warning=$(visible_processes)
    if [ -n "$warning" ]; then printf 'WARN: %s\n' "$warning"; fi
    exit "$bad"
}

# Prints NAME's line: expiry, a start still ahead, fingerprint, key, pending;
# then, with check_served, its served line. Returns 1 when the name needs
# attention: it expires within warn_days or is not valid yet, its key does
# not match, it is pending (its record read only from a state folder that
# passed its check), it is not served as installed, or its file is no
# certificate. NAME.pem is read once (read_cert_file), and every check uses
# that content; NAME.key likewise.
name_status() {  # NAME
    local file pem end days start fingerprint line word
    file=$CERT_DIR/$1.pem
    word=OK
    pem=$(read_cert_file "$1.pem") || pem=''
    if ! end=$(printf '%s\n' "$pem" | openssl x509 -noout -enddate 2>/dev/null) ||
        ! end=$(date -u -d "${end#*=}" '+%s' 2>/dev/null); then
        printable "WARN: $1: $file holds no certificate that openssl can read"
        return 1
    fi
    days=$(((end - $(date -u '+%s')) / 86400))
    line="$1 expires $(date -u -d "@$end" '+%Y-%m-%dT%H:%M:%SZ')"
    if [ "$end" -le "$(date -u '+%s')" ]; then
        line="$line (expired)" word=WARN
    else
        line="$line ($days days left)"
        [ "$days" -ge "$warn_days" ] || word=WARN
    fi
    start=$(printf '%s\n' "$pem" | not_valid_yet)
    if [ -n "$start" ]; then line="$line, not valid before $start" word=WARN; fi
    fingerprint=$(printf '%s\n' "$pem" | certificate_fingerprint -)
    line="$line, SHA256 $fingerprint"
    if [ ! -e "$CERT_DIR/$1.key" ] && [ ! -L "$CERT_DIR/$1.key" ]; then
        line="$line, no key"
    elif ! plain_file "$CERT_DIR/$1.key"; then
        line="$line, key $CERT_DIR/$1.key is a symbolic link or no regular file" word=WARN
    elif installed_key_matches "$1" "$pem"; then
        line="$line, key matches"
    else
        line="$line, key $CERT_DIR/$1.key does not match" word=WARN
    fi
    if [ -n "$state_trusted" ] && [ -f "$state_dir/pending/$1" ]; then
        line="$line, pending since $(pending_since "$1")" word=WARN
    fi
    printable "$word: $line"
    if [ -n "$check_served" ]; then served_status "$1" "$fingerprint" || word=WARN; fi
    [ "$word" = OK ]
}

# Prints NAME's line for what HOST:PORT serves for it, the handshake deploy
# makes once; returns 1 when that is not the certificate with FINGERPRINT.
served_status() {  # NAME FINGERPRINT
    local served
    served=$(served_by "$1")
    if [ -n "$2" ] && [ "$served" = "$2" ]; then
        printable "OK: $1 served as installed (served SHA256 $served)"
    else
        printable "WARN: $(not_served_text "$served" "$1" installed)"
        return 1
    fi
}

# Whether NAME.key, read once and straight into openssl (nothing is written
# or kept), is the private key of the certificate PEM (its text).
installed_key_matches() {  # NAME PEM
    read_cert_file "$1.key" $((KEY_LIMIT + 1)) |
        key_fits "$(printf '%s\n' "$2" | openssl x509 -noout -pubkey 2>/dev/null)"
}

# What finish's check_listener checks before each upload; nothing is sent.
test_listener() {
    service_uid=$(id -u -- "$service_user" 2>/dev/null) ||
        die "$CONFIG_FILE: service_user '$service_user' is no user of this host"
    check_listener || exit 1
}

pending_since() {  # NAME
    sed -n '1s/^since //p' "$state_dir/pending/$1"
}

# Runs a check in a subshell of its own (a failing check exits there) and
# prints OK or FAIL with the check's own line.
status_check() {  # WHAT COMMAND...
    local what problem
    what=$1
    shift
    if problem=$( ("$@") 2>&1 >/dev/null); then
        printf 'OK: %s\n' "$what"
    else
        printf 'FAIL: %s\n' "${problem#"$PROG: "}"  # say made it printable
        return 1
    fi
}

# cert-upload-deploy status: a check for a monitoring system, by the
# monitoring-plugins convention. A line for each name installed or expected
# and for each check that would make the next run refuse, each saying why
# and what to do; then a one-line summary. Nothing is sent to the service's
# 127.0.0.1:8000 (only check_served's handshake goes out), and nothing is
# written, made or locked; nothing in a folder is read before it passed its
# check.
# With --metrics, the same checks in the Prometheus text format instead
# (metrics.sh), for node_exporter's textfile collector.
# Usage: cert-upload-deploy status [--metrics]
# Exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (status cannot run).
# shellcheck shell=dash

# A pending name is normal for one missed hourly retry, while a service
# restarts: WARNING for so many seconds, CRITICAL after.
PENDING_WARNING=7200
INSTALL_FIX="run: $PROG install --key KEY_FILE CHAIN_FILE"

# Each check prints records of VERDICT (OK, WARNING, CRITICAL), the summary
# that names the problem, and the line, separated by tabs, then what the
# metrics show of it: `check` and the check's label; `certificate`, the name
# (as printable shows it), its start and end (Unix time), whether its key
# matches (1, 0, or empty without a key) and its last counted upload (Unix
# time, or empty); `pending`, the name and since when; `served`, the name
# and 1 or 0; nothing for a record that is no series. command_status prints
# the lines and ends with the summary of the worst, or with --metrics
# prints the records as metrics.
command_status() {  # [--metrics]
    local settings problem records summary status
    if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$1" != --metrics ]; }; then
        usage
        return
    fi
    # Read once: when it refuses, the last line is what it said.
    if ! settings=$(read_settings 2>&1); then
        problem=${settings##*"$NL"}
        problem=${problem#"$PROG: "}
        if [ $# -eq 1 ]; then
            metrics_text '' 3 || :
        else
            printf 'UNKNOWN: %s\n%s status: UNKNOWN: the settings cannot be read: %s\n' \
                "$problem" "$PROG" "$problem" || :
        fi
        return 3
    fi
    records=$(status_records "$settings")
    status=0
    summary=$(status_summary "$records") || status=$?
    if [ $# -eq 1 ]; then
        metrics_text "$records" "$status" || :
        return "$status"
    fi
    printf '%s\n' "$records" | cut -f 3
    # A note that changes no verdict: on nearly every host it would be a
    # WARNING for good, which teaches operators to ignore the check.
    problem=$(visible_processes)
    if [ -n "$problem" ]; then printf 'NOTE: %s\n' "$problem" || :; fi
    printf '%s\n' "$summary" || :
    return "$status"
}

# Prints the summary line of RECORDS and returns the exit status.
status_summary() {  # RECORDS
    printf '%s\n' "$1" | awk -F '\t' -v prog="$PROG" '
        { count[$1]++
          if ($1 == "CRITICAL" && critical == "") critical = $2
          if ($1 == "WARNING" && warning == "") warning = $2 }
        END {
            w = count["WARNING"] + 0
            tally = sprintf("%d critical, %d warning%s, %d ok", count["CRITICAL"], w,
                            w == 1 ? "" : "s", count["OK"])
            if (critical != "") { verdict = "CRITICAL"; why = critical; status = 2 }
            else if (warning != "") { verdict = "WARNING"; why = warning; status = 1 }
            else { verdict = "OK"; why = "all well"; status = 0 }
            printf "%s status: %s: %s; %s\n", prog, verdict, why, tally
            exit status }'
}

# Prints the OK record of check CHECK (its label in the metrics), whose
# line says WHAT.
ok_record() {  # CHECK WHAT
    printf 'OK\t%s\tOK: %s\tcheck\t%s\n' "$2" "$2" "$1"
}

# Prints the record of check CHECK (its label in the metrics) for what
# COMMAND said (on standard error) when it refused, else the OK line WHAT.
# A check whose output status uses too runs once as that, and only when it
# refuses again through check_record, for what it says.
check_record() {  # CHECK WHAT COMMAND...
    local check what problem
    check=$1 what=$2
    shift 2
    if problem=$("$@" 2>&1 >/dev/null); then
        ok_record "$check" "$what"
    else
        problem=${problem#"$PROG: "}   # say made it printable
        printf 'CRITICAL\t%s\tCRITICAL: %s\tcheck\t%s\n' "$problem" "$problem" "$check"
    fi
}

# The records of every check, in the order of the page's SECURITY section,
# then one for each name.
status_records() {  # SETTINGS
    local state service_user owner state_ok cert_ok tool file name names installed expect problem
    state=$(setting state_dir "$1") service_user=$(setting service_user "$1")
    if [ -e "$CONFIG_FILE" ] || [ -L "$CONFIG_FILE" ]; then
        printf 'OK\tsettings\tOK: settings %s\tcheck\tsettings\n' "$CONFIG_FILE"
    else
        printf 'OK\tsettings\tOK: settings: no %s, the defaults hold\tcheck\tsettings\n' \
            "$CONFIG_FILE"
    fi
    state_ok=0 cert_ok=0
    if check_state_dir "$state" 2>/dev/null; then
        state_ok=1
        ok_record state_directory "state directory $state"
    else
        check_record state_directory "state directory $state" check_state_dir "$state"
    fi
    if owner=$(check_cert_dir "$CERT_DIR" "$service_user" "$(setting timeout "$1")" 2>/dev/null)
    then
        cert_ok=1
        ok_record certificate_directory "certificate directory $CERT_DIR"
    else
        owner=
        check_record certificate_directory "certificate directory $CERT_DIR" check_cert_dir \
            "$CERT_DIR" "$service_user" "$(setting timeout "$1")"
    fi
    if tool=$(check_tool 2>/dev/null); then
        ok_record cert_upload "cert-upload $tool"
    else
        check_record cert_upload "cert-upload " check_tool
    fi
    check_record account "account $ACCOUNT_FILE" read_account
    check_record openssl "openssl $(command -v openssl || :)" command_present openssl openssl
    check_record listener "listener on $SERVICE_ADDRESS, service_user $service_user's" \
        check_listener "$service_user"
    names=
    if [ "$cert_ok" -eq 1 ]; then
        set +f
        for file in "$CERT_DIR"/*.pem; do
            if [ ! -f "$file" ] || [ -L "$file" ]; then continue; fi
            name=${file##*/}
            names="$names${name%.pem}$NL"
        done
        set -f
        while IFS= read -r name; do
            [ -n "$name" ] || continue
            name_record "$1" "$owner" "$state" "$state_ok" "$name"
        done <<EOF
$names
EOF
    fi
    if [ "$state_ok" -eq 1 ]; then
        pending_list "$state" 2>&1 >/dev/null | while IFS= read -r problem; do
            problem=${problem#"$PROG: "}
            printf 'CRITICAL\t%s\tCRITICAL: %s\n' "a pending record of no host name" \
                "a pending record in $state/pending is of no host name: $problem; remove it"
        done
        pending_list "$state" 2>/dev/null | while IFS= read -r name; do
            if ! printf '%s' "$names" | grep -Fxq -- "$name"; then
                pending_record "$state" "$name" "$name pending since $(pending_since "$state" "$name"), and no $CERT_DIR/$name.pem installed"
            fi
        done
    fi
    if [ "$cert_ok" -eq 1 ]; then
        installed=$names expect=$(setting expect_names "$1")
        # shellcheck disable=SC2086 # the setting is a blank-separated list; set -f is on
        for name in $expect; do
            if ! printf '%s' "$installed" | grep -Fxq -- "$name"; then
                printf 'CRITICAL\t%s\tCRITICAL: %s\n' "$name not installed" \
                    "$name not installed in $CERT_DIR, though expect_names lists it; $INSTALL_FIX"
            fi
        done
        if [ -z "$installed" ] && [ -z "$expect" ]; then
            printf 'WARNING\tno certificate installed\tWARNING: no certificate installed in %s; %s\n' \
                "$CERT_DIR" "$INSTALL_FIX"
        fi
    fi
}

# Returns 1, saying how to install it, when COMMAND is not installed.
command_present() {  # COMMAND PACKAGE
    command -v "$1" >/dev/null && return 0
    say "$1 is not installed; fix: apt install $2"
    return 1
}

# Prints the record of pending NAME: WARNING for a record younger than
# PENDING_WARNING, else CRITICAL; LINE says what is pending.
pending_record() {  # STATE NAME LINE
    local since age
    since=$(date -u -d "$(pending_since "$1" "$2")" '+%s' 2>/dev/null) || since=0
    age=$(($(date -u '+%s') - since))
    if [ "$age" -lt "$PENDING_WARNING" ]; then
        printf 'WARNING\t%s\tWARNING: %s; the hourly retry uploads it (%s retry)\tpending\t%s\t%s\n' \
            "$2 pending" "$(printable "$3")" "$PROG" "$2" "$since"
    else
        printf 'CRITICAL\t%s\tCRITICAL: %s; for %d hours; run: %s retry %s, and see its lines\tpending\t%s\t%s\n' \
            "$2 pending" "$(printable "$3")" $((age / 3600)) "$PROG" "$2" "$2" "$since"
    fi
}

# Prints NAME's records: its line (expiry, fingerprint, key, pending) with
# the worst of what it finds, and with check_served in SETTINGS, whether
# the service serves it. NAME.pem is read once (read_cert_file), and every
# check uses that content; NAME.key likewise.
name_record() {  # SETTINGS OWNER STATE STATE_OK NAME
    local file pem certificate validity start end now days facts verdict reasons warn critical \
        key fingerprint address served why matches series
    file=$CERT_DIR/$5.pem
    pem=$(read_cert_file "$2" "$5.pem") || pem=''
    if ! certificate=$(printf '%s\n' "$pem" | certificate_facts -); then
        printf 'CRITICAL\t%s\tCRITICAL: %s\n' "$5 holds no certificate" \
            "$(printable "$5: $file holds no certificate that openssl can read; $INSTALL_FIX")"
        return 0
    fi
    validity=$(certificate_fact "$certificate" validity)
    start=${validity% *} end=${validity#* } now=$(date -u '+%s')
    warn=$(setting warn_days "$1") critical=$(setting critical_days "$1")
    days=$(((end - now) / 86400))
    fingerprint=$(certificate_fact "$certificate" fingerprint)
    verdict=OK reasons=
    facts="expires $(date -u -d "@$end" '+%Y-%m-%dT%H:%M:%SZ')"
    if [ "$end" -le "$now" ]; then
        facts="$facts (expired)" verdict=CRITICAL
        reasons="expired; renew it with the renewal client"
    else
        facts="$facts ($days days left)"
        if [ "$days" -lt "$critical" ]; then
            verdict=CRITICAL reasons="expires in $days days, within critical_days $critical; renew it with the renewal client"
        elif [ "$days" -lt "$warn" ]; then
            verdict=WARNING reasons="expires in $days days, within warn_days $warn; renew it with the renewal client"
        fi
    fi
    if [ "$start" -gt "$now" ]; then
        verdict=CRITICAL
        reasons="not valid before $(date -u -d "@$start" '+%Y-%m-%dT%H:%M:%SZ') (check this host's clock)${reasons:+; $reasons}"
    fi
    facts="$facts, SHA256 $fingerprint"
    key=$CERT_DIR/$5.key matches=0
    if [ ! -e "$key" ] && [ ! -L "$key" ]; then
        facts="$facts, no key" matches=
    elif [ ! -f "$key" ] || [ -L "$key" ]; then
        facts="$facts, key $key is a symbolic link or no regular file" verdict=CRITICAL
        reasons="key $key is a symbolic link or no regular file; remove it, then $INSTALL_FIX${reasons:+; $reasons}"
    elif read_cert_file "$2" "$5.key" $((KEY_LIMIT + 1)) |
        key_fits "$(certificate_fact "$certificate" public_key)"; then
        facts="$facts, key matches" matches=1
    else
        facts="$facts, key $key does not match" verdict=CRITICAL
        reasons="key $key does not match the certificate; $INSTALL_FIX${reasons:+; $reasons}"
    fi
    if [ "$4" -eq 1 ] && is_pending "$3" "$5"; then
        pending_record "$3" "$5" "$5 pending since $(pending_since "$3" "$5")"
    fi
    series="certificate$TAB$(printable "$5")$TAB$start$TAB$end$TAB$matches$TAB"
    if [ "$4" -eq 1 ]; then series=$series$(last_upload "$3" "$5"); fi
    if [ "$verdict" = OK ]; then
        printf 'OK\t%s\tOK: %s\t%s\n' "$5" "$(printable "$5 $facts")" "$series"
    else
        why=${reasons%%;*}
        printf '%s\t%s\t%s: %s\t%s\n' "$verdict" "$(printable "$5 $why")" "$verdict" \
            "$(printable "$5 $reasons; $facts")" "$series"
    fi
    address=$(setting check_served "$1")
    [ -n "$address" ] || return 0
    served=$(served_by "$address" "$(setting service_user "$1")" "$5")
    if [ "$served" = "$fingerprint" ]; then
        printf 'OK\t%s\tOK: %s\tserved\t%s\t1\n' "$5 served" \
            "$(printable "$5 served as installed (served SHA256 $served)")" "$(printable "$5")"
    else
        printf 'CRITICAL\t%s\tCRITICAL: %s\tserved\t%s\t0\n' "$(printable "$5 not served as installed")" \
            "$(printable "$5 not served as installed: $(not_served_text "$served" "$5" installed "$address" "$(setting service_user "$1")"); check the service at $address, then $INSTALL_FIX")" \
            "$(printable "$5")"
    fi
}

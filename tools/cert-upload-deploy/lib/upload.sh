# cert-upload-deploy: the runs of cert-upload, one a name, and their reports;
# then, for the names uploaded, the served check and their records.
# shellcheck shell=dash

TAB='	'
NL='
'

# Writes each line of REPORT, a run's report for NAME, to standard output and
# the system log, as an entry of its own, with PASSWORD, as it is and
# form-encoded as the tool sends it, shown as ***: a refusal's body may echo
# the login form. Only the first line, and the second after an accepted
# login as USER, are the tool's report lines; any other is a line of an
# answer body and is marked "| ". Returns 0 when the second is NAME's OK
# line.
relay_report() {  # REPORT USER NAME PASSWORD
    local line number login uploaded priority encoded
    number=0 login='' uploaded=1
    encoded=$(form_encoded "$4")
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        if [ "$number" -eq 1 ]; then
            login=$line
        elif [ "$number" -eq 2 ] && [ "$login" = "OK: Logged in as $2" ]; then
            if [ "$line" = "OK: $3 cert uploaded" ]; then uploaded=0; fi
        else
            line="| $line"
        fi
        line=$(printable "$(masked "$(masked "$line" "$4")" "$encoded")")
        case $line in
            OK:*) priority=user.info ;;
            *) priority=user.warning ;;
        esac
        relay "$priority" "$line"
    done <"$1"
    return "$uploaded"
}

# Prints TEXT with each SECRET in it replaced by ***.
masked() {  # TEXT SECRET
    local text shown
    text=$1 shown=''
    if [ -n "$2" ]; then
        while :; do
            case $text in
                *"$2"*) shown=$shown${text%%"$2"*}'***' text=${text#*"$2"} ;;
                *) break ;;
            esac
        done
    fi
    printf '%s\n' "$shown$text"
}

# Prints TEXT as an application/x-www-form-urlencoded value, as cert-upload
# encodes it: letters, digits and -_.~ as they are, a space as +, any other
# byte as %XX. TEXT goes to od on a pipe, never on a command line.
form_encoded() {  # TEXT
    printf '%s' "$1" | od -An -v -tu1 | awk '
        BEGIN { for (i = 0; i < 256; i++) hex[i] = sprintf("%%%02X", i) }
        { for (i = 1; i <= NF; i++) {
              c = $i + 0
              if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) ||
                  c == 45 || c == 95 || c == 46 || c == 126) printf "%c", c
              else if (c == 32) printf "+"
              else printf "%s", hex[c] } }
        END { print "" }'
}

# Runs TOOL for NAME alone, as OWNER when it is not empty (certdir.sh), and
# relays its report, kept in STATE meanwhile. The password reaches it on a
# pipe whose descriptor CERT_UPLOAD_PASSWORD_FD names, never on a command
# line or in the environment, which is CLEAN_PATH, LC_ALL and that variable
# alone. The run is waited for in the background, so a signal ends the hook
# at once; setpriv's parent-death signals end timeout and the tool with it.
# timeout, root's, ends the tool after TIMEOUT seconds, and kills it 10 s
# later, stopped or not. Returns 0 when NAME counts as uploaded (status 0
# and its OK line), else the run's status, or 1.
upload() {  # OWNER TOOL STATE USER PASSWORD TIMEOUT NAME
    local owner tool user password seconds name report status
    owner=$1 tool=$2 user=$4 password=$5 seconds=$6 name=$7
    if ! report=$(mktemp "$3/.report.XXXXXX"); then
        say "$3: cannot create a file"
        return 1
    fi
    set -- setpriv --pdeathsig KILL -- env CERT_UPLOAD_PASSWORD_FD=3 "$tool" "$user" - "$name"
    # shellcheck disable=SC2046 # owner_ids prints fixed words of digits; set -f is on
    if [ -n "$owner" ]; then set -- setpriv $(owner_ids "$owner") -- "$@"; fi
    status=0
    printf '%s\n' "$password" |
        setpriv --pdeathsig KILL -- timeout -k 10 "$seconds" \
            env -i PATH="$CLEAN_PATH" LC_ALL=C "$@" 3<&0 </dev/null >"$report" 2>&1 &
    wait "$!" || status=$?
    if relay_report "$report" "$user" "$name" "$password" && [ "$status" -eq 0 ]; then
        rm -f -- "$report"
        return 0
    fi
    rm -f -- "$report"
    case $status in
        0) return 1 ;;
        124 | 137) say "cert-upload stopped after $seconds s; no name counts as uploaded" ;;
        126 | 127) say "$tool could not be run" ;;
    esac
    return "$status"
}

# Uploads each name of EXPECTED (lines of NAME, a tab, and the fingerprint
# of the certificate installed for it) in a run of its own, each after the
# listener check (check_listener, for SERVICE_USER); with CHECK_SERVED
# (HOST:PORT, or empty) checks that the service then serves each one
# uploaded; clears the record of each that counts as uploaded and served,
# and says which stay pending. Returns the status of the first run that
# failed, else 1 when a name was not uploaded or not served, else 0.
upload_names() {  # OWNER TOOL STATE ACCOUNT TIMEOUT SERVICE_USER CHECK_SERVED EXPECTED
    local user password name fingerprint status first failed uploaded unserved
    user=${4%%"$NL"*}
    password=${4#"$user"}
    password=${password#"$NL"}
    first=0 failed=0 uploaded=
    while IFS="$TAB" read -r name fingerprint; do
        [ -n "$name" ] || continue
        status=0
        if check_listener "$6"; then
            upload "$1" "$2" "$3" "$user" "$password" "$5" "$name" </dev/null || status=$?
        else
            status=1
        fi
        if [ "$status" -eq 0 ]; then
            uploaded="$uploaded$name$TAB$fingerprint
"
        else
            failed=1
            if [ "$first" -eq 0 ]; then first=$status; fi
            say_pending "$name"
        fi
    done <<EOF
$8
EOF
    unserved=
    if [ -n "$7" ] && [ -n "$uploaded" ]; then
        unserved=$(check_served_names "$7" "$6" "$uploaded")
        while IFS="$TAB" read -r fingerprint name _; do
            [ -n "$name" ] || continue
            warn_not_served "$fingerprint" "$name" "$7" "$6"
            say "$name: uploaded, but not served; kept as pending for '$PROG retry'"
            failed=1
        done <<EOF
$unserved
EOF
    fi
    while IFS="$TAB" read -r name fingerprint; do
        [ -n "$name" ] || continue
        if printf '%s\n' "$unserved" | cut -f 2 | grep -Fxq -- "$name"; then continue; fi
        if ! clear_pending "$3" "$name" "$fingerprint"; then
            say_pending "$name"
            failed=1
        fi
    done <<EOF
$uploaded
EOF
    if [ "$first" -ne 0 ]; then return "$first"; fi
    return "$failed"
}

# The last step of deploy and retry, for the names of EXPECTED (as
# upload_names takes it): finds the tool (check_tool), then upload_names with
# SETTINGS (what read_settings printed). FAILED is 1 when
# the command already left a name out; NAMEs are those recorded, which stay
# pending when the tool is missing. Returns the exit status.
upload_step() {  # SETTINGS OWNER STATE ACCOUNT EXPECTED FAILED NAME...
    local settings owner state account expected failed tool status
    settings=$1 owner=$2 state=$3 account=$4 expected=$5 failed=$6
    shift 6
    [ -n "$expected" ] || return "$failed"
    if ! tool=$(check_tool); then
        say_pending "$@"
        return 1
    fi
    status=0
    upload_names "$owner" "$tool" "$state" "$account" "$(setting timeout "$settings")" \
        "$(setting service_user "$settings")" "$(setting check_served "$settings")" \
        "$expected" || status=$?
    [ "$status" -ne 0 ] && return "$status"
    return "$failed"
}

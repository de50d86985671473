# cert-upload-deploy: the runs of cert-upload, one a name, their reports and
# each name's outcome. Sourced by cert-upload-deploy after settings.sh,
# install.sh and pending.sh.
# shellcheck shell=dash

SERVICE_ADDRESS=127.0.0.1:8000

# The status of the last run of cert-upload.
upload_status=0

# Returns 0 when every socket that would take a connection to the service's
# address belongs to the service user; otherwise says whose it is, or that
# none listens, and returns 1: the password goes to the service only.
check_listener() {
    local listing uid
    command -v ss >/dev/null || die "ss is not installed; fix: apt install iproute2"
    listing=$(listening_sockets) || die "ss cannot list the listening sockets"
    # A v6only socket on [::] takes no IPv4 connection.
    listing=$(printf '%s\n' "$listing" | awk '
        $1 ~ /^(127\.0\.0\.1|0\.0\.0\.0|\*|\[::\]|\[::ffff:127\.0\.0\.1\])(%[^:]*)?:8000$/ &&
        !($1 ~ /^\[::\]/ && $3 == "v6only:1") { print $2 }')
    if [ -z "$listing" ]; then
        say "nothing listens on $SERVICE_ADDRESS; nothing sent"
        return 1
    fi
    for uid in $listing; do
        if [ "$uid" != "$service_uid" ]; then
            say "$SERVICE_ADDRESS is held by a socket of uid $uid, not of service_user $service_user (uid $service_uid); nothing sent"
            return 1
        fi
    done
}

# Prints a line for each socket that listens on TCP here: its local address
# as ss shows it (ADDRESS:PORT), the uid of its owner, and v6only:1 for a
# socket on [::] that takes no IPv4 connection (else v6only:0).
listening_sockets() {
    local listing
    listing=$(ss -Hltne 2>/dev/null) || return 1
    # ss leaves out uid:0.
    printf '%s\n' "$listing" | awk 'NF >= 4 {
        uid = 0; v6only = "v6only:0"
        for (i = 5; i <= NF; i++) {
            if ($i ~ /^uid:[0-9]+$/) uid = substr($i, 5)
            if ($i == "v6only:1") v6only = $i
        }
        print $4, uid, v6only }'
}

# Writes each line of a report of a run for one name to standard output and
# the system log, as an entry of its own, with the password, as it is and
# form-encoded as the tool sends it, shown as ***: a refusal's body may echo
# the login form. Only the first line, and the second after an accepted
# login, are the tool's report lines; any other is a line of an answer body
# and is marked "| ". Sets report_line to the second.
relay_report() {  # REPORT
    local line number login priority encoded
    number=0 login='' report_line=''
    encoded=$(form_encoded "$account_password")
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        if [ "$number" -eq 1 ]; then
            login=$line
        elif [ "$number" -eq 2 ] && [ "$login" = "OK: Logged in as $account_user" ]; then
            report_line=$line
        else
            line="| $line"
        fi
        line=$(masked "$(masked "$line" "$account_password")" "$encoded")
        line=$(printable "$line")
        printf '%s\n' "$line" || :
        case $line in
            OK:*) priority=user.info ;;
            *) priority=user.warning ;;
        esac
        logger -t "$LOG_TAG" -p "$priority" -- "$line" 2>/dev/null || :
    done <"$1"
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

# Runs TOOL for NAME alone, bounded in time, and relays its report.
# The password reaches it on a pipe whose descriptor CERT_UPLOAD_PASSWORD_FD
# names, never on a command line or in the environment, which is CLEAN_ENV's
# and that variable's alone. The run is waited for in the background, so a
# signal ends the hook at once; setpriv's parent-death signal ends timeout
# and the tool with it. timeout, root's, ends the tool at the timeout
# setting, and kills it 10 s later, stopped or not. No command the hook runs
# holds the lock (hold_lock).
# Returns 0 when NAME counts as uploaded: status 0 and its OK line.
upload() {  # NAME TOOL
    local tool
    tool=$2
    check_listener || return 1
    scratch=$(mktemp "$state_dir/.report.XXXXXX") || die "$state_dir: cannot create a file"
    upload_status=0
    # shellcheck disable=SC2086 # CLEAN_ENV and run_as are fixed words; set -f is on
    printf '%s\n' "$account_password" |
        setpriv --pdeathsig KILL -- timeout -k 10 "$timeout_seconds" \
            $CLEAN_ENV CERT_UPLOAD_PASSWORD_FD=3 $run_as setpriv --pdeathsig KILL -- \
            "$tool" "$account_user" - "$1" 3<&0 </dev/null >"$scratch" 2>&1 &
    wait "$!" || upload_status=$?
    relay_report "$scratch"
    rm -f -- "$scratch"
    scratch=''
    case $upload_status in
        0) [ "$report_line" = "OK: $1 cert uploaded" ] && return 0 ;;
        124 | 137) say "cert-upload stopped after $timeout_seconds s; no name counts as uploaded" ;;
        126 | 127) say "$tool could not be run" ;;
    esac
    return 1
}

# Prints the tool the hook runs: this script's own prefix first (sbin/../bin),
# never the caller's PATH. It runs as root with the password, so it is
# refused, with why and the fix and exit 1, when it or a folder above it is
# a symbolic link, or is not root's, or others than root may write it
# (path_trust); another candidate is never tried in its place.
find_cert_upload() {
    local self tool
    self=$(readlink -f -- "$0")
    for tool in "${self%/*/*}/bin/cert-upload" /usr/local/bin/cert-upload /usr/bin/cert-upload; do
        if [ -L "$tool" ] || { [ -f "$tool" ] && [ -x "$tool" ]; }; then
            check_trusted "$tool"
            printf '%s\n' "$tool"
            return 0
        fi
    done
    die "cert-upload not found beside $self nor in /usr/local/bin or /usr/bin"
}

# Uploads each name in a run of its own and clears the record of each one
# that counts as uploaded (and, with check_served, that the service then
# serves); the others stay pending. Exits with the status of the first run
# that failed, else 1 when a name was not uploaded or not served or FAILED
# is 1.
finish() {  # FAILED NAME...
    local failed status name uploaded unserved fingerprint tool
    failed=$1 status=0 uploaded=
    shift
    if [ $# -gt 0 ]; then
        tool=$(find_cert_upload) || exit 1
    fi
    for name in "$@"; do
        if upload "$name" "$tool"; then
            uploaded="$uploaded$name
"
        else
            failed=1
            if [ "$status" -eq 0 ]; then status=$upload_status; fi
        fi
    done
    if [ -n "$check_served" ] && [ -n "$uploaded" ]; then
        unserved=$(check_served_names "$uploaded")
        while IFS="$TAB" read -r fingerprint name; do
            [ -n "$name" ] || continue
            warn_not_served "$fingerprint" "$name"
            unserved_names="$unserved_names$name
"
            failed=1
        done <<EOF
$unserved
EOF
    fi
    while IFS= read -r name; do
        if [ -n "$name" ] && ! printf '%s' "$unserved_names" | grep -Fxq -- "$name"; then
            clear_pending "$name" || failed=1
        fi
    done <<EOF
$uploaded
EOF
    if [ "$status" -ne 0 ]; then exit "$status"; fi
    exit "$failed"
}

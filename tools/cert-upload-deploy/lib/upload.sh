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

# The most of a report the hook reads, and the most lines of an answer body
# it relays; one line counts the body lines left out.
REPORT_LIMIT=65536
BODY_LINES=20

# Writes each line of a report of a run for one name (its first REPORT_LIMIT
# bytes) to standard output and the system log, as an entry of its own.
# Only the first line, and the second after an accepted login, are the
# tool's report lines; any other is a line of an answer body and is marked
# "| ", and after BODY_LINES of them one line counts the rest. The service's
# text (a FAIL line's body, after "(status=N): ", and the marked lines) has
# the password shown as *** (masked_lines): a refusal's body may echo the
# login form. The tool's own words are never masked, and a line's priority
# is judged from it unmasked. Sets report_line to the second line.
relay_report() {  # REPORT
    local relayed
    report_line=$(head -c "$REPORT_LIMIT" <"$1" | RELAY_LOGIN="OK: Logged in as $account_user" awk '
        NR == 1 && $0 != ENVIRON["RELAY_LOGIN"] { exit }
        NR == 2 { print; exit }')
    relayed=$(mktemp "$state_dir/.report.XXXXXX") || die "$state_dir: cannot create a file"
    head -c "$REPORT_LIMIT" <"$1" | tr -d '\000' | masked_lines "$relayed" || :
    cat -- "$relayed" || :
    rm -f -- "$relayed"
}

# Relays the report lines on standard input as relay_report says, in one awk
# pass, into the file OUTPUT (so that an output that cannot be written stops
# no log entry): the password reaches awk in its environment, which root
# alone may read, and each line reaches logger on a pipe, never on a command
# line.
# Masked are the password as it is, form-encoded as the tool sends it,
# percent-encoded as RFC 3986 and encodeURIComponent do (hex digits in upper
# and lower case), HTML-escaped and JSON-escaped (\/ or /, \uXXXX or the
# UTF-8 bytes). Each byte that is no printable character, and then each
# backslash, is shown as \OOO, as printable does.
masked_lines() {  # OUTPUT
    RELAY_OUTPUT=$1 RELAY_PASSWORD=$account_password RELAY_LOGIN="OK: Logged in as $account_user" \
        awk -v tag="$LOG_TAG" -v keep="$BODY_LINES" '
        function hex(c, lower) { return sprintf(lower ? "%%%02x" : "%%%02X", c) }
        function add(form,   i) {
            if (form == "" || form in known) return
            known[form] = 1
            for (i = ++forms; i > 1 && length(form) > length(form_at[i - 1]); i--)
                form_at[i] = form_at[i - 1]
            form_at[i] = form
        }
        # The password percent-encoded: letters, digits and SAFE as they
        # are, a space as SPACE, hex digits in LOWER case or not.
        function percent(safe, space, lower,   i, c, out) {
            for (i = 1; i <= n; i++) {
                c = byte[i]
                if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) ||
                    index(safe, sprintf("%c", c))) out = out sprintf("%c", c)
                else if (c == 32) out = out space
                else out = out hex(c, lower)
            }
            return out
        }
        function html(apostrophe,   i, c, out) {
            for (i = 1; i <= n; i++) {
                c = sprintf("%c", byte[i])
                if (c == "&") c = "&amp;"; else if (c == "<") c = "&lt;"
                else if (c == ">") c = "&gt;"; else if (c == "\"") c = "&quot;"
                else if (c == "\047") c = apostrophe
                out = out c
            }
            return out
        }
        function u(code, lower) { return sprintf(lower ? "\\u%04x" : "\\u%04X", code) }
        # The password JSON-escaped, / as \/ when SLASH; UNICODE 0 leaves
        # the UTF-8 bytes as they are, 1 writes \uxxxx, 2 \uXXXX.
        function json(slash, unicode,   i, c, out, code, more) {
            for (i = 1; i <= n; i++) {
                c = byte[i]
                if (c == 34) out = out "\\\""
                else if (c == 92) out = out "\\\\"
                else if (c == 47) out = out (slash ? "\\/" : "/")
                else if (c == 8) out = out "\\b"
                else if (c == 9) out = out "\\t"
                else if (c == 10) out = out "\\n"
                else if (c == 12) out = out "\\f"
                else if (c == 13) out = out "\\r"
                else if (c < 32) out = out u(c, unicode != 2)
                else if (c < 128 || !unicode) out = out sprintf("%c", c)
                else {
                    if (c >= 240) { code = c - 240; more = 3 }
                    else if (c >= 224) { code = c - 224; more = 2 }
                    else { code = c % 32; more = 1 }
                    for (; more > 0 && i < n; more--) code = code * 64 + byte[++i] % 64
                    if (code >= 65536) {
                        code -= 65536
                        out = out u(55296 + int(code / 1024), unicode == 1) u(56320 + code % 1024, unicode == 1)
                    } else out = out u(code, unicode == 1)
                }
            }
            return out
        }
        # TEXT with each form of the password, the longest first, as ***.
        function mask(text,   i, at, out) {
            for (i = 1; i <= forms; i++) {
                out = ""
                while ((at = index(text, form_at[i])) > 0) {
                    out = out substr(text, 1, at - 1) "***"
                    text = substr(text, at + length(form_at[i]))
                }
                text = out text
            }
            return text
        }
        function shown(text,   i, out, c) {
            if (text !~ /[^ -~]/) return text
            for (i = 1; i <= length(text); i++) {
                c = substr(text, i, 1)
                out = out ((c ~ /[^ -~]/ || c == "\\") ? sprintf("\\%03o", code_of[c]) : c)
            }
            return out
        }
        # Writes LINE to standard output and to logger at PRIORITY; lines of
        # one priority in a row go to one logger, which logs each line.
        function relay(line, priority,   command) {
            print line > ENVIRON["RELAY_OUTPUT"]
            command = "logger -t " tag " -p user." priority " 2>/dev/null"
            if (command != logging) {
                if (logging != "") close(logging)
                logging = command
            }
            print line | logging
        }
        BEGIN {
            for (i = 1; i < 256; i++) code_of[sprintf("%c", i)] = i
            password = ENVIRON["RELAY_PASSWORD"]
            n = length(password)
            for (i = 1; i <= n; i++) byte[i] = code_of[substr(password, i, 1)]
            if (n) {
                add(password)
                for (lower = 0; lower <= 1; lower++) {
                    add(percent("-_.~", "+", lower))
                    add(percent("-_.~", "%20", lower))
                    add(percent("-_.~!*\047()", "%20", lower))
                }
                add(html("&#x27;"))
                add(html("&#39;"))
                for (slash = 0; slash <= 1; slash++)
                    for (unicode = 0; unicode <= 2; unicode++) add(json(slash, unicode))
            }
        }
        NR == 1 || (NR == 2 && login == ENVIRON["RELAY_LOGIN"]) {
            if (NR == 1) login = $0
            text = $0
            if (match(text, /\(status=[0-9]+\): /))
                text = substr(text, 1, RSTART + RLENGTH - 1) mask(substr(text, RSTART + RLENGTH))
            relay(shown(text), $0 ~ /^OK:/ ? "info" : "warning")
            next
        }
        { body++ }
        body <= keep { relay(shown("| " mask($0)), "warning") }
        END {
            if (body > keep) relay("| [" body - keep " more lines not shown]", "warning")
            if (logging != "") close(logging)
        }'
}

# Runs TOOL for NAME alone, bounded in time, and relays its report.
# The password reaches it on a pipe whose descriptor CERT_UPLOAD_PASSWORD_FD
# names, never on a command line or in the environment, which is CLEAN_ENV's
# and that variable's alone. The run is waited for in the background, so a
# signal ends the hook at once; setpriv's parent-death signal ends timeout
# and the tool with it. timeout, root's, ends the tool at the timeout
# setting, and kills it 10 s later, stopped or not. No command the hook runs
# holds the lock (hold_lock). The report file grows to REPORT_LIMIT bytes at
# most: a tool that writes more is ended (SIGXFSZ, the file size limit).
# Returns 0 when NAME counts as uploaded: status 0 and its OK line.
upload() {  # NAME TOOL
    local tool
    tool=$2
    check_listener || return 1
    scratch=$(mktemp "$state_dir/.report.XXXXXX") || die "$state_dir: cannot create a file"
    upload_status=0
    # shellcheck disable=SC2086 # CLEAN_ENV and run_as are fixed words; set -f is on
    printf '%s\n' "$account_password" | (
        ulimit -f $((REPORT_LIMIT / 512)) &&
            exec setpriv --pdeathsig KILL -- timeout -k 10 "$timeout_seconds" \
                $CLEAN_ENV CERT_UPLOAD_PASSWORD_FD=3 $run_as setpriv --pdeathsig KILL -- \
                "$tool" "$account_user" - "$1" 3<&0 </dev/null >"$scratch" 2>&1) &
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

# cert-upload-deploy: the runs of cert-upload, one a name, and their reports;
# then, for the names uploaded, the served check and their records.
# shellcheck shell=dash

TAB='	'
NL='
'

# The most of a report the hook reads, and the most lines of an answer body
# it relays; one line counts the body lines left out.
REPORT_LIMIT=65536
BODY_LINES=20

# Writes each line of REPORT (its first REPORT_LIMIT bytes), a run's report
# for NAME, to standard output and the system log, as an entry of its own.
# Only the first line, and the second after an accepted login as USER, are
# the tool's report lines; any other is a line of an answer body and is
# marked "| ", and after BODY_LINES of them one line counts the rest. The
# service's text (a FAIL line's body, after "(status=N): ", and the marked
# lines) has PASSWORD shown as *** (masked_lines): a refusal's body may echo
# the login form. The tool's own words are never masked, and a line's
# priority is judged from it unmasked. The lines go to a private file beside
# REPORT first, then to standard output. Returns 0 when the second line is
# NAME's OK line.
relay_report() {  # REPORT USER NAME PASSWORD
    local second relayed
    second=$(head -c "$REPORT_LIMIT" <"$1" | RELAY_LOGIN="OK: Logged in as $2" awk '
        NR == 1 && $0 != ENVIRON["RELAY_LOGIN"] { exit }
        NR == 2 { print; exit }') || second=''
    if relayed=$(mktemp "${1%/*}/.report.XXXXXX"); then
        head -c "$REPORT_LIMIT" <"$1" | tr -d '\000' | masked_lines "$relayed" "$2" "$4" || :
        cat -- "$relayed" || :
        rm -f -- "$relayed"
    else
        say "${1%/*}: cannot create a file"
    fi
    [ "$second" = "OK: $3 cert uploaded" ]
}

# Relays the report lines on standard input as relay_report says, for an
# account of USER and PASSWORD, in one awk pass, into the file OUTPUT (so
# that an output that cannot be written stops no log entry): the password
# reaches awk in its environment, which root alone may read, and each line
# reaches logger on a pipe, never on a command line.
# Masked are the password as it is, form-encoded as the tool sends it,
# percent-encoded as RFC 3986 and encodeURIComponent do (hex digits in upper
# and lower case), HTML-escaped and JSON-escaped (\/ or /, \uXXXX or the
# UTF-8 bytes). Each byte that is no printable character, and then each
# backslash, is shown as \OOO, as printable does.
masked_lines() {  # OUTPUT USER PASSWORD
    RELAY_OUTPUT=$1 RELAY_PASSWORD=$3 RELAY_LOGIN="OK: Logged in as $2" \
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

# Runs TOOL for NAME alone, as OWNER when it is not empty (certdir.sh), and
# relays its report, kept in STATE meanwhile. The password reaches it on a
# pipe whose descriptor CERT_UPLOAD_PASSWORD_FD names, never on a command
# line or in the environment, which is CLEAN_PATH, LC_ALL and that variable
# alone. The run is waited for in the background, so a signal ends the hook
# at once; setpriv's parent-death signals end timeout and the tool with it.
# timeout, root's, ends the tool after TIMEOUT seconds, and kills it 10 s
# later, stopped or not. The report file grows to REPORT_LIMIT bytes at
# most: a tool that writes more is ended (SIGXFSZ, the file size limit).
# Returns 0 when NAME counts as uploaded (status 0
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
    printf '%s\n' "$password" | (
        ulimit -f $((REPORT_LIMIT / 512)) &&
            exec setpriv --pdeathsig KILL -- timeout -k 10 "$seconds" \
                env -i PATH="$CLEAN_PATH" LC_ALL=C "$@" 3<&0 </dev/null >"$report" 2>&1) &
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

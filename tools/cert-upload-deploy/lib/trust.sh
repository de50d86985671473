# cert-upload-deploy: every check that can refuse a run for what it trusts,
# in the order of SECURITY in cert-upload-deploy(8); each "Refusal:" line
# names the page's paragraph and the words there that describe the check. Each says why, with the
# fix, on standard error and in the log, and returns 1; deploy, retry and
# status call these same functions. path_trust, the check of the entry
# script, comes from it: the entry checks this file with it before it
# sources it.
# shellcheck shell=dash

SERVICE_ADDRESS=127.0.0.1:8000

# Says what path_trust says about PATH and returns 1, unless PATH and every
# folder above it are root's (PATH itself may be user OWNER's) and writable
# by their owner alone.
check_trusted() {  # PATH [OWNER]
    check_all_trusted "${2:-0}" "$1"
}

# check_trusted for each PATH in turn, with one stat for them all
# (paths_trust): says the first problem.
check_all_trusted() {  # OWNER PATH...
    local problem
    if ! problem=$(paths_trust "$@"); then
        say "$problem"
        return 1
    fi
}

# Prints the uid of USER; says so and returns 1 when USER is no user of this
# host (SETTING names where it was set).
user_id() {  # USER SETTING
    id -u -- "$1" 2>/dev/null && return 0
    say "$2: service_user '$1' is no user of this host"
    return 1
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

# Refusal: Trusted paths: /etc/cert-upload.
# When it exists, others than root must not be able to change what it
# holds: the settings and the account are read from it by name.
check_settings_dir() {  # DIR
    if [ -e "$1" ] || [ -L "$1" ]; then check_trusted "$1"; fi
}

# Refusal: Trusted paths: the settings file.
# Refuses a FILE that is not a regular file owned by this user, or that
# others may write (MASK 022) or read or write (MASK 077); FIX says what to
# do. The account file is checked with MASK 077 below.
check_private_file() {  # FILE MASK FIX
    local info kind owner mode
    if [ ! -e "$1" ] && [ ! -L "$1" ]; then
        say "$1: missing; $3"
        return 1
    fi
    if ! info=$(stat -c '%u %a %F' -- "$1"); then
        say "$1: cannot be read; $3"
        return 1
    fi
    owner=${info%% *} mode=${info#* }
    kind=${mode#* } mode=${mode%% *}
    if [ "$kind" != "regular file" ] && [ "$kind" != "regular empty file" ]; then
        say "$1: is a $kind, not a regular file; $3"
        return 1
    fi
    if [ "$owner" != "$RUN_UID" ]; then
        say "$1: owned by user $owner, not by $RUN_USER; fix: chown $RUN_USER $1"
        return 1
    fi
    if [ $((0$mode & $2)) -ne 0 ]; then
        say "$1: mode $mode lets others in; fix: chmod $(printf '%o' $((0$mode & 0777 & ~$2))) $1"
        return 1
    fi
}

# Refusal: Trusted paths: the state directory.
# Checks the state folder STATE, or the nearest folder above it that exists;
# with `make` (a deploy or a retry), makes STATE/pending and STATE/saved
# there, then checks them and STATE/uploaded (made by the first counted
# upload), and that STATE/lock is no symbolic link.
# Without it (status), makes nothing and checks those that exist.
check_state_dir() {  # STATE [make]
    local state existing folder
    state=$1 existing=$1
    while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do
        existing=${existing%/*}
        existing=${existing:-/}
    done
    check_trusted "$existing" || return 1
    if [ "${2:-}" = make ] && ! mkdir -p -- "$1/pending" "$1/saved"; then
        say "$1: cannot be created"
        return 1
    fi
    set --
    for folder in "$state" "$state/pending" "$state/saved" "$state/uploaded"; do
        if [ -e "$folder" ] || [ -L "$folder" ]; then set -- "$@" "$folder"; fi
    done
    if [ $# -gt 0 ]; then check_all_trusted 0 "$@" || return 1; fi
    if [ -L "$state/lock" ]; then
        say "$state/lock: is a symbolic link; fix: remove it"
        return 1
    fi
}

# Refusal: Trusted paths: the certificate directory.
# DIR and every folder above it pass path_trust; DIR itself may be
# SERVICE_USER's. When it is, prints the owner that every read and write
# there and every run of cert-upload take on (certdir.sh's OWNER:
# uid:gid:SECONDS:user, SECONDS the longest each may run), else nothing.
check_cert_dir() {  # DIR SERVICE_USER SECONDS
    local uid gid owner
    if [ ! -d "$1" ]; then
        say "$1: no such directory (is the service installed?)"
        return 1
    fi
    uid=$(user_id "$2" "$CONFIG_FILE") || return 1
    check_trusted "$1" "$uid" || return 1
    if ! owner=$(stat -c %u -- "$1"); then
        say "$1: cannot be read"
        return 1
    fi
    if [ "$owner" != 0 ] && [ "$owner" != "$RUN_UID" ]; then
        if ! gid=$(id -g -- "$2"); then
            say "$2: no group"
            return 1
        fi
        printf '%s:%s:%s:%s\n' "$uid" "$gid" "$3" "$2"
    fi
}

# Refusal: Trusted paths: no symbolic link in place of NAME.pem.
# TARGET, a file the hook is about to replace, is not followed.
check_not_link() {  # TARGET
    if [ -L "$1" ]; then
        say "$1: is a symbolic link, not replaced; fix: remove it"
        return 1
    fi
}

# Refusal: Trusted paths: files read in the certificate directory.
# PATH, which the hook reads as root in a folder another user may own, must
# be a regular file and no symbolic link: a FIFO would hold it for good.
# WHY, after the problem, says what then happens and what to do.
check_plain_file() {  # PATH WHY
    if [ ! -f "$1" ] || [ -L "$1" ]; then
        say "$1: is a symbolic link or no regular file$2"
        return 1
    fi
}

# Refusal: Trusted paths: the tool cert-upload.
# Prints the tool to run: this script's own prefix first (sbin/../bin),
# never the caller's PATH. It runs as root with the password, so the first
# one found must pass path_trust, or it is refused; another is never tried
# in its place.
check_tool() {
    local self tool
    self=$(readlink -f -- "$0")
    for tool in "${self%/*/*}/bin/cert-upload" /usr/local/bin/cert-upload /usr/bin/cert-upload; do
        if [ -L "$tool" ] || { [ -f "$tool" ] && [ -x "$tool" ]; }; then
            check_trusted "$tool" || return 1
            printf '%s\n' "$tool"
            return 0
        fi
    done
    say "cert-upload not found beside $self nor in /usr/local/bin or /usr/bin"
    return 1
}

# Refusal: Trusted paths: the directory of metrics_file.
# Root writes the metrics file there (a temporary file, then a rename), so
# no other user may be able to change which directory that is or what it
# holds: DIR and every folder above it pass path_trust. Debian's
# /var/lib/prometheus is the prometheus user's: see the page for the fix.
check_metrics_dir() {  # DIR
    if [ ! -d "$1" ]; then
        say "$1: no such directory (is node_exporter's textfile directory elsewhere?)"
        return 1
    fi
    check_trusted "$1"
}

# Refusal: The password: the account file.
# The same as the settings file, but no one else may even read it.
check_account_file() {  # FILE FIX
    check_private_file "$1" 077 "$2"
}

# Refusal: The password: the open file is the one checked.
# OPENED (a /dev/fd path) must be the file CHECKED (its dev:inode) of PATH.
check_same_file() {  # PATH OPENED CHECKED FIX
    if [ "$(stat -L -c '%d:%i' -- "$2")" != "$3" ]; then
        say "$1: replaced while it was read; $4"
        return 1
    fi
}

# Refusal: The password goes only to the service: the listener check.
# Every socket that would take a connection to SERVICE_ADDRESS belongs to
# SERVICE_USER; otherwise says whose it is, or that none listens.
check_listener() {  # SERVICE_USER
    local uid listing owner
    uid=$(user_id "$1" "$CONFIG_FILE") || return 1
    if ! command -v ss >/dev/null; then
        say "ss is not installed; fix: apt install iproute2"
        return 1
    fi
    if ! listing=$(listening_sockets); then
        say "ss cannot list the listening sockets"
        return 1
    fi
    # A v6only socket on [::] takes no IPv4 connection.
    listing=$(printf '%s\n' "$listing" | awk '
        $1 ~ /^(127\.0\.0\.1|0\.0\.0\.0|\*|\[::\]|\[::ffff:127\.0\.0\.1\])(%[^:]*)?:8000$/ &&
        !($1 ~ /^\[::\]/ && $3 == "v6only:1") { print $2 }')
    if [ -z "$listing" ]; then
        say "nothing listens on $SERVICE_ADDRESS; nothing sent"
        return 1
    fi
    for owner in $listing; do
        if [ "$owner" != "$uid" ]; then
            say "$SERVICE_ADDRESS is held by a socket of uid $owner, not of service_user $1 (uid $uid); nothing sent"
            return 1
        fi
    done
}

# Refusal: Names: only host names become file names.
# Dot-separated labels of letters, digits and hyphens (no hyphen first or
# last, 63 bytes at most), with an optional leading *., and 251 bytes at
# most, so that NAME.pem fits in a file name. The messages show other bytes
# escaped.
check_name() {  # NAME
    local shown label problem
    shown=$(printable "$1") problem=
    case $1 in
        '') problem="an empty name cannot be installed" ;;
        */*) problem="name '$shown' holds a slash: not installed" ;;
        . | ..) problem="name '$shown' is a path component: not installed" ;;
        *[[:cntrl:]]*) problem="name '$shown' holds a control byte: not installed" ;;
        *) [ "${#1}" -le 251 ] || problem="name '$shown' is longer than 251 bytes: not installed" ;;
    esac
    if [ -z "$problem" ]; then
        set -- "${1#\*.}"
        case $1 in
            *[!A-Za-z0-9.-]* | .* | *. | *..* | '')
                problem="name '$shown' is not a host name (letters, digits, hyphens and dots, a leading *. at most): not installed" ;;
        esac
    fi
    if [ -z "$problem" ]; then
        local IFS=.
        # shellcheck disable=SC2086 # split into labels on dots; set -f is on
        set -- $1
        for label in "$@"; do
            case $label in
                -* | *-) problem="name '$shown' has a label that starts or ends with a hyphen: not installed" ;;
            esac
            [ "${#label}" -le 63 ] || problem="name '$shown' has a label longer than 63 bytes: not installed"
            [ -z "$problem" ] || break
        done
    fi
    [ -z "$problem" ] && return 0
    say "$problem"
    return 1
}

# Refusal: A served check an attacker cannot pass: every socket that listens on the check port.
# Whatever a socket of another user serves does not count: prints uid:UID of
# the first socket that listens on ADDRESS's port here and is not
# SERVICE_USER's, or unlisted when ss cannot list them, and returns 1; its
# caller says so (served.sh). Prints nothing when all are SERVICE_USER's.
check_served_port() {  # ADDRESS SERVICE_USER
    local sockets uid holder
    if ! sockets=$(listening_sockets); then
        echo unlisted
        return 1
    fi
    uid=$(id -u -- "$2" 2>/dev/null) || uid=
    holder=$(printf '%s\n' "$sockets" | awk -v port="${1##*:}" -v uid="$uid" '
        { n = split($1, part, ":") }
        n > 1 && part[n] == port && $2 != uid { print $2; exit }')
    [ -z "$holder" ] && return 0
    printf 'uid:%s\n' "$holder"
    return 1
}

# Warning: /proc: hidepid=2.
# Prints why other users can see this host's processes (see SECURITY in the
# manual page), or nothing when /proc is mounted with hidepid. It refuses
# nothing, and only status says it.
visible_processes() {
    local options
    options=$(awk '$2 == "/proc" && $3 == "proc" { o = $4 } END { print o }' /proc/mounts 2>/dev/null) || options=
    case ,$options, in
        *,hidepid=[12],* | *,hidepid=invisible,* | *,hidepid=noaccess,*) ;;
        *) echo "/proc is mounted without hidepid=2, so every user sees the hook's processes and the names it uploads; see SECURITY in cert-upload-deploy(8)" ;;
    esac
}

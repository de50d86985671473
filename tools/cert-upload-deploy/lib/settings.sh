# cert-upload-deploy: the files it uses, its messages, and the settings and
# account it reads, each from a directory checked first. Sourced by
# cert-upload-deploy, which sets the shell's options, PATH and umask and
# defines path_trust.
# shellcheck shell=dash

PROG=cert-upload-deploy
SETTINGS_DIR=/etc/cert-upload
ACCOUNT_FILE=$SETTINGS_DIR/account
CONFIG_FILE=$SETTINGS_DIR/deploy.conf
CERT_DIR=/opt/quorvane/config/webadmin/conf/certs
LOG_TAG=cert-upload
TAB='	'

# Settings; deploy.conf may change them.
timeout_seconds=300
state_dir=/var/lib/cert-upload/deploy
allowed_names=
service_user=root
check_served=
warn_days=14

# Prints TEXT with every byte that is not printable ASCII as \ooo, so that no
# name, path or answer can send control sequences to a terminal or the log.
printable() {  # TEXT
    case $1 in
        *[![:print:]]*)
            printf '%s' "$1" | od -An -v -tu1 | awk '
                { for (i = 1; i <= NF; i++)
                      if ($i < 32 || $i > 126 || $i == 92) printf "\\%03o", $i
                      else printf "%c", $i }
                END { print "" }' ;;
        *) printf '%s\n' "$1" ;;
    esac
}

# Writes a message to standard error and to the system log. A host without a
# log socket, or an error output that cannot be written (a full disk, a
# closed pipe), is no reason to fail: the log still gets the message.
say() {
    local message
    message=$(printable "$*")
    printf '%s: %s\n' "$PROG" "$message" >&2 || :
    logger -t "$LOG_TAG" -p user.err -- "$PROG: $message" 2>/dev/null || :
}

# Writes a message to standard output and to the system log at info.
note() {
    local message
    message=$(printable "$*")
    printf '%s: %s\n' "$PROG" "$message" || :
    logger -t "$LOG_TAG" -p user.info -- "$PROG: $message" 2>/dev/null || :
}

die() {
    say "$*"
    exit 1
}

# Refuses a path that others than root could have changed (path_trust).
check_trusted() {  # PATH [OWNER]
    local problem
    problem=$(path_trust "$@") || die "$problem"
}

# Refuses /etc/cert-upload, when it exists, if others than root could change
# what it holds: the settings and the account are read from it by name.
check_settings_dir() {
    if [ -e "$SETTINGS_DIR" ] || [ -L "$SETTINGS_DIR" ]; then check_trusted "$SETTINGS_DIR"; fi
}

# Refuses a file that is not a regular file owned by this user, or that
# others may write (MASK 022) or read or write (MASK 077).
check_private_file() {  # FILE MASK FIX
    local file mask fix info kind owner mode
    file=$1 mask=$2 fix=$3
    if [ ! -e "$file" ] && [ ! -L "$file" ]; then
        die "$file: missing; $fix"
    fi
    info=$(stat -c '%u %a %F' -- "$file") || die "$file: cannot be read; $fix"
    owner=${info%% *}
    mode=${info#* }
    kind=${mode#* }
    mode=${mode%% *}
    [ "$kind" = "regular file" ] || [ "$kind" = "regular empty file" ] ||
        die "$file: is a $kind, not a regular file; $fix"
    [ "$owner" = "$(id -u)" ] ||
        die "$file: owned by user $owner, not by $(id -un); fix: chown $(id -un) $file"
    [ $((0$mode & mask)) -eq 0 ] ||
        die "$file: mode $mode lets others in; fix: chmod $(printf '%o' $((0$mode & 0777 & ~mask))) $file"
}

# Reads the optional settings: `key = value` lines, # comments. The folder
# is checked first, even without settings.
read_settings() {
    local line key value
    check_settings_dir
    [ -e "$CONFIG_FILE" ] || [ -L "$CONFIG_FILE" ] || return 0
    check_private_file "$CONFIG_FILE" 022 "fix: make it a file that only $(id -un) can write"
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        case $line in *[![:space:]]*) ;; *) continue ;; esac
        case $line in *=*) ;; *) die "$CONFIG_FILE: not a 'key = value' line: $line" ;; esac
        key=$(printf '%s' "${line%%=*}" | tr -d '[:space:]')
        value=$(printf '%s\n' "${line#*=}" | sed 's/^[[:space:]]*//;s/[[:space:]]*$//')
        case $key in
            timeout)
                case $value in
                    # 0 would mean no limit to timeout(1); no leading zeros.
                    '' | *[!0-9]* | 0*) die "$CONFIG_FILE: timeout must be a whole number of seconds above 0" ;;
                esac
                timeout_seconds=$value ;;
            names) allowed_names=$value ;;
            state_dir)
                case $value in
                    /?*) state_dir=$value ;;
                    *) die "$CONFIG_FILE: state_dir must be an absolute path" ;;
                esac ;;
            service_user)
                case $value in
                    '' | -* | *[!A-Za-z0-9._-]*) die "$CONFIG_FILE: service_user must be a user name" ;;
                esac
                service_user=$value ;;
            check_served)
                # It goes to openssl as one operand.
                valid_address "$value" ||
                    die "$CONFIG_FILE: check_served must be HOST:PORT, for instance 127.0.0.1:8443"
                check_served=$value ;;
            warn_days)
                case $value in
                    '' | *[!0-9]* | 0?*) die "$CONFIG_FILE: warn_days must be a whole number of days" ;;
                esac
                warn_days=$value ;;
            *) die "$CONFIG_FILE: unknown setting '$key' (timeout, names, state_dir, service_user, check_served, warn_days)" ;;
        esac
    done <"$CONFIG_FILE"
}

# Whether ADDRESS is HOST:PORT (a host name or IPv4 address, or an IPv6
# address in brackets) with a port of 1 to 65535.
valid_address() {  # ADDRESS
    local host port
    host=${1%:*} port=${1##*:}
    case $port in '' | *[!0-9]* | 0*) return 1 ;; esac
    [ "$port" -le 65535 ] || return 1
    case $host in
        \[*[!0-9A-Fa-f:.]*\] | \[\]) return 1 ;;
        \[*\]) return 0 ;;
        '' | -* | .* | *[!A-Za-z0-9.-]*) return 1 ;;
    esac
}

# Sets account_user and account_password from the account file. The file is
# checked, opened, and the open file must be the one checked.
read_account() {
    local fix checked
    fix="fix: put the user name on line 1 and the password on line 2 of $ACCOUNT_FILE, owned by $(id -un), mode 0600"
    check_settings_dir
    check_private_file "$ACCOUNT_FILE" 077 "$fix"
    checked=$(stat -c '%d:%i' -- "$ACCOUNT_FILE") || die "$ACCOUNT_FILE: cannot be read; $fix"
    exec 3<"$ACCOUNT_FILE" || die "$ACCOUNT_FILE: cannot be opened; $fix"
    [ "$(stat -L -c '%d:%i' /dev/fd/3)" = "$checked" ] ||
        die "$ACCOUNT_FILE: replaced while it was read; $fix"
    account_user='' account_password=''
    {
        IFS= read -r account_user &&
            { IFS= read -r account_password || [ -n "$account_password" ]; }
    } <&3 || die "$ACCOUNT_FILE: fewer than two lines; $fix"
    exec 3<&-
}

# Prints why other users can see this host's processes (see SECURITY in the
# manual page), or nothing when /proc is mounted with hidepid.
visible_processes() {
    local options
    options=$(awk '$2 == "/proc" && $3 == "proc" { o = $4 } END { print o }' /proc/mounts 2>/dev/null) || options=
    case ,$options, in
        *,hidepid=[12],* | *,hidepid=invisible,* | *,hidepid=noaccess,*) ;;
        *) echo "/proc is mounted without hidepid=2, so every user sees the hook's processes and the names it uploads; see SECURITY in cert-upload-deploy(8)" ;;
    esac
}

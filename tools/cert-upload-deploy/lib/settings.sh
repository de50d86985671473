# cert-upload-deploy: the settings and the account, each read from a file
# that trust.sh has checked first, parsed and never run.
# shellcheck shell=dash

SETTINGS_DIR=/etc/cert-upload
ACCOUNT_FILE=$SETTINGS_DIR/account
CONFIG_FILE=$SETTINGS_DIR/deploy.conf

# Each setting and its default, as read_settings prints them.
SETTING_DEFAULTS='timeout=300
names=
state_dir=/var/lib/cert-upload/deploy
service_user=root
check_served=
warn_days=28
critical_days=14
expect_names=
metrics_file='

# Prints every setting, one `key=value` a line, defaults first and then the
# values of deploy.conf: `key = value` lines, # comments. The folder and the
# file are checked first, even when there is no file. Says why and returns 1
# for a file it cannot trust or a line it cannot use.
read_settings() {
    local line key value
    check_settings_dir "$SETTINGS_DIR" || return 1
    printf '%s\n' "$SETTING_DEFAULTS"
    [ -e "$CONFIG_FILE" ] || [ -L "$CONFIG_FILE" ] || return 0
    check_private_file "$CONFIG_FILE" 022 "fix: make it a file that only $RUN_USER can write" ||
        return 1
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        case $line in *[![:space:]]*) ;; *) continue ;; esac
        case $line in
            *=*) ;;
            *) say "$CONFIG_FILE: not a 'key = value' line: $line"; return 1 ;;
        esac
        # The key without any blank, the value without those around it.
        key=${line%%=*} value=${line#*=}
        while :; do
            case $key in
                *[[:space:]]*) key=${key%%[[:space:]]*}${key#*[[:space:]]} ;;
                *) break ;;
            esac
        done
        value=${value#"${value%%[![:space:]]*}"}
        value=${value%"${value##*[![:space:]]}"}
        setting_problem "$key" "$value" || return 1
        printf '%s=%s\n' "$key" "$value"
    done <"$CONFIG_FILE"
}

# Says what is wrong with setting KEY = VALUE and returns 1; returns 0 for a
# value the hook can use.
setting_problem() {  # KEY VALUE
    local problem
    problem=
    case $1 in
        timeout)
            case $2 in
                # 0 would mean no limit to timeout(1); no leading zeros.
                '' | *[!0-9]* | 0*) problem="timeout must be a whole number of seconds above 0" ;;
            esac ;;
        names | expect_names) ;;
        state_dir)
            case $2 in
                /?*) ;;
                *) problem="state_dir must be an absolute path" ;;
            esac ;;
        service_user)
            case $2 in
                '' | -* | *[!A-Za-z0-9._-]*) problem="service_user must be a user name" ;;
            esac ;;
        check_served)
            # It goes to openssl as one operand.
            valid_address "$2" ||
                problem="check_served must be HOST:PORT, for instance 127.0.0.1:8443" ;;
        metrics_file)
            # node_exporter's textfile collector reads *.prom files alone.
            case $2 in
                '' | /*?.prom) ;;
                *) problem="metrics_file must be an absolute path that ends in .prom" ;;
            esac ;;
        warn_days | critical_days)
            case $2 in
                '' | *[!0-9]* | 0?*) problem="$1 must be a whole number of days" ;;
            esac ;;
        *) problem="unknown setting '$1' (timeout, names, state_dir, service_user, check_served, warn_days, critical_days, expect_names, metrics_file)" ;;
    esac
    [ -z "$problem" ] && return 0
    say "$CONFIG_FILE: $problem"
    return 1
}

# Prints the value of setting KEY in SETTINGS (what read_settings printed):
# the last one given.
setting() {  # KEY SETTINGS
    local line value
    value=
    while IFS= read -r line; do
        case $line in "$1="*) value=${line#*=} ;; esac
    done <<EOF
$2
EOF
    printf '%s\n' "$value"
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

# Prints the account's user name and password, a line each, from the account
# file: checked (trust.sh), opened, and the open file must be the one
# checked. Says why and returns 1 when it cannot.
read_account() {
    local fix checked user password
    fix="fix: put the user name on line 1 and the password on line 2 of $ACCOUNT_FILE, owned by $RUN_USER, mode 0600"
    check_settings_dir "$SETTINGS_DIR" || return 1
    check_account_file "$ACCOUNT_FILE" "$fix" || return 1
    checked=$(stat -c '%d:%i' -- "$ACCOUNT_FILE") || { say "$ACCOUNT_FILE: cannot be read; $fix"; return 1; }
    exec 3<"$ACCOUNT_FILE" || { say "$ACCOUNT_FILE: cannot be opened; $fix"; return 1; }
    check_same_file "$ACCOUNT_FILE" /dev/fd/3 "$checked" "$fix" || return 1
    user='' password=''
    if ! { IFS= read -r user && { IFS= read -r password || [ -n "$password" ]; }; } <&3; then
        say "$ACCOUNT_FILE: fewer than two lines; $fix"
        return 1
    fi
    exec 3<&-
    printf '%s\n%s\n' "$user" "$password"
}

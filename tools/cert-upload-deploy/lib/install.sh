# cert-upload-deploy: the certificate folder, and putting the key and the
# chain in place there. Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# Empty when the certificate folder is root's; else the setpriv words that
# make a command run as the service user who owns it (that user's uid and
# group, no other group), so that nothing done there reaches beyond what that
# user may do anyway. as_service_user runs them.
run_as=
service_uid=

# What every command run as the service user starts from: an environment of
# these alone, none of the client's (it may hold a DNS provider's token, and
# that user reads the environment of its own processes).
CLEAN_ENV="env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C"

# A private folder of root's (0700, mktemp) for what the steps run as the
# service user write: made by make_step_dir, removed by the exit trap.
step_dir=

# Makes step_dir; call it in the main shell, so that the exit trap sees it.
make_step_dir() {
    step_dir=$(mktemp -d /tmp/cert-upload-deploy.XXXXXX) || die "/tmp: cannot create a folder"
}

# Runs COMMAND as the service user when the certificate folder is theirs
# (run_as), else as it is: from CLEAN_ENV, and killed by root after the
# timeout setting, so that the user, who may stop their own processes, cannot
# hold the hook. Its standard input is /dev/null and its standard output
# OUTPUT (a private file of root's, or /dev/null); its error output goes to a
# private file whose start root writes to standard error once it ended
# (relay_step_errors). So no descriptor of root's caller (a terminal, a pipe
# read to its end) and no pipe that root waits on reaches that user, who may
# copy the descriptors of their own processes. Says so when it was killed;
# returns COMMAND's status (137 when killed).
as_service_user() {  # OUTPUT COMMAND...
    local output errors status
    output=$1
    shift
    if [ -z "$run_as" ]; then
        "$@" </dev/null >"$output"
        return
    fi
    errors=$(mktemp "$step_dir/errors.XXXXXX") || die "$step_dir: cannot create a file"
    status=0
    # shellcheck disable=SC2086 # fixed words; set -f is on
    timeout -s KILL "$timeout_seconds" $CLEAN_ENV $run_as "$@" \
        </dev/null >"$output" 2>"$errors" || status=$?
    relay_step_errors "$errors"
    rm -f -- "$errors"
    if [ "$status" -eq 137 ]; then
        say "$1, run as $service_user, killed after $timeout_seconds s (the timeout setting)"
    fi
    return "$status"
}

# Writes the first 4 KiB of FILE, a step's error output, to standard error,
# each byte that is no printable character as \OOO: read from a regular file
# after the step ended, it cannot hold the hook.
relay_step_errors() {  # FILE
    [ -s "$1" ] || return 0
    head -c 4096 <"$1" | od -An -v -tu1 | awk '
        { for (i = 1; i <= NF; i++)
              if ($i == 10) { print ""; open = 0 }
              else { open = 1; if ($i < 32 || $i > 126) printf "\\%03o", $i; else printf "%c", $i } }
        END { if (open) print "" }' >&2 || :
}

# Checks the certificate folder and every folder above it (path_trust): the
# folder itself may be the service user's. Removes the temporary files a
# killed run left there; call it with the lock held.
check_cert_dir() {
    trust_cert_dir
    set +f
    set -- "$CERT_DIR"/.cert-upload-deploy.??????
    set -f
    as_service_user /dev/null rm -f -- "$@" ||
        die "$CERT_DIR: the temporary files a killed run left there cannot be removed"
}

# What check_cert_dir checks, without its clean-up; sets service_uid and
# run_as.
trust_cert_dir() {
    local service_gid owner
    [ -d "$CERT_DIR" ] || die "$CERT_DIR: no such directory (is the service installed?)"
    service_uid=$(id -u -- "$service_user" 2>/dev/null) ||
        die "$CONFIG_FILE: service_user '$service_user' is no user of this host"
    check_trusted "$CERT_DIR" "$service_uid"
    owner=$(stat -c %u -- "$CERT_DIR") || die "$CERT_DIR: cannot be read"
    if [ "$owner" != 0 ] && [ "$owner" != "$(id -u)" ]; then
        service_gid=$(id -g -- "$service_user") || die "$service_user: no group"
        run_as="setpriv --reuid=$service_uid --regid=$service_gid --clear-groups --"
    fi
}

# Puts NAME's key (when KEY_FILE is given) and its chain in place: both are
# written to temporary files in the folder first (owner-only from their first
# byte: mktemp), then renamed into place, the key first, so the service never
# finds a new chain beside an old key, and a failure before the renames (a
# full disk) changes nothing. An existing file keeps its mode, and its owner
# and group when root writes; a key never keeps read or write for others. A
# new key is 0600 with the folder's owner and group, a new chain 0644. A
# target that is a symbolic link is refused, not followed. Says why and
# returns 1 when it cannot.
install_pair() {  # CHAIN_FILE KEY_FILE NAME
    local key_target key_owner key_mode chain_target chain_owner chain_mode status
    key_target='' key_owner='' key_mode=''
    if [ -n "$2" ]; then
        key_target=$CERT_DIR/$3.key
        target_kept "$key_target" "$(stat -c %u:%g -- "$CERT_DIR")" 0600 || return 1
        key_owner=$kept_owner key_mode=$(printf '%o' $((0$kept_mode & ~07)))
    fi
    chain_target=$CERT_DIR/$3.pem
    target_kept "$chain_target" '' 0644 || return 1
    chain_owner=$kept_owner chain_mode=$kept_mode
    status=0
    # shellcheck disable=SC2016 # the inner shell expands its own operands
    as_service_user /dev/null /bin/sh -c '
        dir=$1 key=$2 chain=$5 made_key="" made_chain=""
        # Writes descriptor FD to a new temporary file (printed) with OWNER and MODE.
        make() {  # FD OWNER MODE
            made=$(mktemp "$dir/.cert-upload-deploy.XXXXXX") || return 3
            cat <&"$1" >"$made" || return 4
            if [ -n "$2" ] && ! chown -- "$2" "$made"; then return 5; fi
            chmod -- "$3" "$made" || return 5
        }
        status=0
        if [ -n "$key" ]; then
            made=""
            make 3 "$3" "$4" || status=$((10 + $?))
            made_key=$made
        fi
        if [ "$status" -eq 0 ]; then
            made=""
            make 4 "$6" "$7" || status=$?
            made_chain=$made
        fi
        if [ "$status" -eq 0 ]; then
            if [ -n "$key" ] && ! mv -fT -- "$made_key" "$key"; then status=16
            elif ! mv -fT -- "$made_chain" "$chain"; then status=6
            else exit 0
            fi
        fi
        rm -f -- "$made_key" "$made_chain"
        exit "$status"' sh "$CERT_DIR" "$key_target" "$key_owner" "$key_mode" \
            "$chain_target" "$chain_owner" "$chain_mode" 4<"$1" 3<"${2:-/dev/null}" || status=$?
    case $status in
        0) return 0 ;;
        3 | 13) say "$CERT_DIR: cannot create a file; nothing of $3 installed" ;;
        4) say "$chain_target: cannot write it; nothing of $3 installed" ;;
        14) say "$key_target: cannot write it; nothing of $3 installed" ;;
        5) say "$chain_target: cannot take over its owner and mode; nothing of $3 installed" ;;
        15) say "$key_target: cannot take over its owner and mode; nothing of $3 installed" ;;
        16) say "$key_target: cannot be replaced; nothing of $3 installed" ;;
        *) say "$chain_target: cannot be replaced" ;;
    esac
    return 1
}

# Sets kept_owner and kept_mode for TARGET: an existing file's, else OWNER
# (uid:gid, or none) and MODE; no owner when the service user writes. A
# TARGET that is a symbolic link is refused: says so and returns 1.
target_kept() {  # TARGET OWNER MODE
    local info
    kept_owner=$2 kept_mode=$3
    if [ -L "$1" ]; then
        say "$1: is a symbolic link, not replaced; fix: remove it"
        return 1
    fi
    if [ -f "$1" ]; then
        info=$(stat -c '%u:%g %a' -- "$1") || info="$kept_owner $kept_mode"
        kept_owner=${info% *} kept_mode=${info#* }
    fi
    if [ -n "$run_as" ]; then kept_owner=''; fi
}

# cert-upload-deploy: the certificate folder, and putting the key and the
# chain in place there. Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# Empty when the certificate folder is root's; else the setpriv words that
# make a command run as the service user who owns it, so that nothing done
# there reaches beyond what that user may do anyway.
run_as=
service_uid=

# Checks the certificate folder and every folder above it (path_trust): the
# folder itself may be the service user's. Removes the temporary files a
# killed run left there; call it with the lock held.
check_cert_dir() {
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
    set +f
    # shellcheck disable=SC2086 # run_as is empty or fixed words; set -f is off for the pattern only
    $run_as rm -f -- "$CERT_DIR"/.cert-upload-deploy.??????
    set -f
}

# Puts NAME's key (when KEY_FILE is given) and then its chain in place, so the
# service never finds a new chain beside an old key. Says why and returns 1
# when it cannot.
install_pair() {  # CHAIN_FILE KEY_FILE NAME
    if [ -n "$2" ]; then
        install_file "$2" "$CERT_DIR/$3.key" "$(stat -c %u:%g -- "$CERT_DIR")" 0600 || return 1
    fi
    install_file "$1" "$CERT_DIR/$3.pem" '' 0644
}

# Puts SOURCE in place as TARGET through a temporary file in the same
# directory (owner-only from its first byte: mktemp) and a rename. An
# existing file keeps its mode, and its owner and group when root writes;
# a key never keeps read or write for others. A new file gets MODE, and
# OWNER (uid:gid, or none) when root writes. A TARGET that is a symbolic
# link is refused, not followed. Says why and returns 1 when it cannot.
install_file() {  # SOURCE TARGET OWNER MODE
    local target info owner mode status
    target=$2 owner=$3 mode=$4
    if [ -L "$target" ]; then
        say "$target: is a symbolic link, not replaced; fix: remove it"
        return 1
    fi
    if [ -f "$target" ]; then
        info=$(stat -c '%u:%g %a' -- "$target") || info="$owner $mode"
        owner=${info% *} mode=${info#* }
        case $target in
            *.key) mode=$(printf '%o' $((0$mode & ~07))) ;;
        esac
    fi
    if [ -n "$run_as" ]; then owner=''; fi
    status=0
    # shellcheck disable=SC2086,SC2016 # run_as: empty or fixed words; the inner shell expands its own operands
    $run_as /bin/sh -c '
        scratch=$(mktemp "$1/.cert-upload-deploy.XXXXXX") || exit 3
        if ! cat >"$scratch"; then status=4
        elif [ -n "$3" ] && ! chown -- "$3" "$scratch"; then status=5
        elif ! chmod -- "$4" "$scratch"; then status=5
        elif ! mv -fT -- "$scratch" "$2"; then status=6
        else exit 0
        fi
        rm -f -- "$scratch"
        exit "$status"' sh "$CERT_DIR" "$target" "$owner" "$mode" <"$1" || status=$?
    case $status in
        0) return 0 ;;
        3) say "$CERT_DIR: cannot create a file" ;;
        4) say "$target: cannot write it" ;;
        5) say "$target: cannot take over its owner and mode" ;;
        *) say "$target: cannot be replaced" ;;
    esac
    return 1
}

# cert-upload-deploy: putting the key and the chain in place in the
# certificate directory. Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# Puts NAME's key (when KEY_FILE is given) and then its chain in place, so the
# service never finds a new chain beside an old key. Says why and returns 1
# when it cannot.
install_pair() {  # CHAIN_FILE KEY_FILE NAME
    if [ -n "$2" ]; then install_file "$2" "$CERT_DIR/$3.key" || return 1; fi
    install_file "$1" "$CERT_DIR/$3.pem"
}

# Puts SOURCE's bytes in place as TARGET through a temporary file in the same
# directory and a rename. An existing file keeps its owner, group and mode
# (a key never keeps read or write for others); a new chain gets mode 0644, a
# new key stays 0600, as mktemp made it, with the directory's owner and group.
# Says why and returns 1 when it cannot.
install_file() {  # SOURCE TARGET
    local target
    target=$2
    if [ -L "$target" ]; then
        say "$target: is a symbolic link; not replaced (fix: put a file in its place)"
        return 1
    fi
    if ! scratch=$(mktemp "$CERT_DIR/.cert-upload-deploy.XXXXXX"); then
        scratch=''
        say "$CERT_DIR: cannot create a file"
        return 1
    fi
    if ! cat -- "$1" >"$scratch"; then
        install_failed "$target: cannot write it"
    elif [ -e "$target" ] && { ! chown --reference="$target" -- "$scratch" ||
        ! chmod "$(kept_mode "$target")" -- "$scratch"; }; then
        install_failed "$target: cannot take over its owner and mode"
    elif [ ! -e "$target" ] && [ "${target%.key}" != "$target" ] &&
        ! chown --reference="$CERT_DIR" -- "$scratch"; then
        install_failed "$target: cannot give it the owner and group of $CERT_DIR"
    elif [ ! -e "$target" ] && [ "${target%.key}" = "$target" ] && ! chmod 0644 -- "$scratch"; then
        install_failed "$target: cannot set mode 0644"
    elif ! mv -fT -- "$scratch" "$target"; then
        install_failed "$target: cannot be replaced"
    else
        scratch=''
    fi
}

# The mode a new TARGET takes over from the one it replaces, in octal: all of
# it, but a key's read and write for others, which one chmod never grants.
kept_mode() {  # TARGET
    local mode
    mode=$(stat -c '%a' -- "$1") || return 1
    case $1 in
        *.key) printf '%o\n' $((0$mode & ~07)) ;;
        *) printf '%s\n' "$mode" ;;
    esac
}

install_failed() {  # MESSAGE
    say "$1"
    rm -f -- "$scratch"
    scratch=''
    return 1
}

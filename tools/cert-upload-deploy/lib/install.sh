# cert-upload-deploy: putting the chain in place in the certificate
# directory. Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# Puts the chain in place as NAME.pem through a temporary file in the same
# directory and a rename; an existing file keeps its owner, group and mode.
# Says why and returns 1 when it cannot.
install_chain() {  # CHAIN_FILE NAME
    local target
    target=$CERT_DIR/$2.pem
    if ! scratch=$(mktemp "$CERT_DIR/.cert-upload-deploy.XXXXXX"); then
        scratch=''
        say "$CERT_DIR: cannot create a file"
        return 1
    fi
    if ! cat -- "$1" >"$scratch"; then
        install_failed "$target: cannot write the chain"
    elif [ -e "$target" ] && { ! chown --reference="$target" -- "$scratch" ||
        ! chmod --reference="$target" -- "$scratch"; }; then
        install_failed "$target: cannot take over its owner and mode"
    elif [ ! -e "$target" ] && ! chmod 0644 -- "$scratch"; then
        install_failed "$target: cannot set mode 0644"
    elif ! mv -fT -- "$scratch" "$target"; then
        install_failed "$target: cannot be replaced"
    else
        scratch=''
    fi
}

install_failed() {  # MESSAGE
    say "$1"
    rm -f -- "$scratch"
    scratch=''
    return 1
}

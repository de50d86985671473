# cert-upload-deploy: the deploy command, a renewed chain's way from the
# client to the service. Sourced by cert-upload-deploy after the other
# files.
# shellcheck shell=dash

# Installs the chain under each selected name and uploads them in one run.
deploy() {  # CHAIN_FILE [NAME...]
    local chain names name failed
    chain=$1
    shift
    read_settings
    names=$(select_names "$chain" "$@")
    if [ -z "$names" ]; then
        say "$chain: no name of the certificate is to be uploaded (names setting)"
        exit 0
    fi
    read_account
    [ -d "$CERT_DIR" ] || die "$CERT_DIR: no such directory (is the service installed?)"
    lock_state
    # A refused name is left out; one that cannot be installed is pending.
    failed=0
    set --
    while IFS= read -r name; do
        if ! (check_name "$name"); then
            failed=1
        elif install_chain "$chain" "$name"; then
            set -- "$@" "$name"
        else
            record_pending "$chain" "$name"
            failed=1
        fi
    done <<EOF
$names
EOF
    [ $# -gt 0 ] || exit 1
    upload "$@"
    finish "$failed" "$chain" "$@"
}

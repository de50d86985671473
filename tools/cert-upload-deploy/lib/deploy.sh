# cert-upload-deploy: the deploy command, a renewed chain's way from the
# client to the service. Sourced by cert-upload-deploy after the other
# files.
# shellcheck shell=dash

# Takes the chain, records each selected name as pending before anything
# else can refuse the run, installs the chain under each name, and uploads
# them. A refused name is left out; one that cannot be installed stays
# pending.
deploy() {  # CHAIN_FILE [NAME...]
    local chain names name failed
    chain=$1
    shift
    read_settings
    lock_state
    take_chain "$chain"
    names=$(select_names "$chain_copy" "$@")
    if [ -z "$names" ]; then
        say "$chain: no name of the certificate is to be uploaded (names setting)"
        exit 0
    fi
    failed=0
    set --
    while IFS= read -r name; do
        if (check_name "$name"); then
            set -- "$@" "$name"
        else
            failed=1
        fi
    done <<EOF
$names
EOF
    [ $# -gt 0 ] || exit 1
    for name in "$@"; do
        record_pending "$chain_copy" "$name"
    done
    read_account
    check_cert_dir
    for name in "$@"; do
        shift
        if install_chain "$chain_copy" "$name"; then
            set -- "$@" "$name"
        else
            failed=1
        fi
    done
    finish "$failed" "$@"
}

# cert-upload-deploy: the deploy command, a renewed chain's way from the
# client to the service. Sourced by cert-upload-deploy after the other
# files.
# shellcheck shell=dash

# Installs the key (when KEY_FILE is not empty) and the chain under each
# selected name and uploads them in one run.
deploy() {  # CHAIN_FILE KEY_FILE [NAME...]
    local chain key names kept name failed
    chain=$1 key=$2
    shift 2
    read_settings
    names=$(select_names "$chain" "$@")
    if [ -z "$names" ]; then
        say "$chain: no name of the certificate is to be uploaded (names setting)"
        exit 0
    fi
    [ -d "$CERT_DIR" ] || die "$CERT_DIR: no such directory (is the service installed?)"
    lock_state
    # The pair is part of the input: checked before anything is recorded or
    # installed. A name whose installed key does not match is left out.
    if [ -n "$key" ]; then read_key "$key"; fi
    kept=$(check_pairs "$chain" "$key" "$names") || exit 1
    failed=0
    [ "$kept" = "$names" ] || failed=1
    names=$kept
    [ -n "$names" ] || exit 1
    read_account
    # A refused name is left out; one that cannot be installed is pending.
    set --
    while IFS= read -r name; do
        if ! (check_name "$name"); then
            failed=1
        elif install_pair "$chain" "$key_copy" "$name"; then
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

# cert-upload-deploy: the deploy command, a renewed chain's way from the
# client to the service. Sourced by cert-upload-deploy after the other
# files.
# shellcheck shell=dash

# Takes the chain and the key (when KEY_FILE is not empty) and checks that
# they are a pair, records each selected name as pending before anything
# else can refuse the run, installs the key and the chain under each name,
# and uploads them. A refused name is left out; one that cannot be installed
# stays pending.
deploy() {  # CHAIN_FILE KEY_FILE [NAME...]
    local chain key names kept name failed full start
    chain=$1 key=$2
    shift 2
    read_settings
    lock_state
    take_chain "$chain"
    if [ -n "$key" ]; then read_key "$key"; fi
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
    # The pair is part of the input: a name whose installed key is not the
    # certificate's is left out, a given key that is not refuses the run.
    kept=$(check_pairs "$key" "$(printf '%s\n' "$@")") || exit 1
    [ "$kept" = "$(printf '%s\n' "$@")" ] || failed=1
    set --
    while IFS= read -r name; do
        if [ -n "$name" ]; then set -- "$@" "$name"; fi
    done <<EOF
$kept
EOF
    [ $# -gt 0 ] || exit 1
    full=
    for name in "$@"; do
        record_pending "$chain_copy" "$key_copy" "$name" || full=${full:-$name}
    done
    if [ -n "$full" ]; then state_full "$full"; fi
    read_account
    check_cert_dir
    # Clients renew ahead of time, and clocks differ: said, not refused.
    start=$(not_valid_yet <"$chain_copy")
    if [ -n "$start" ]; then
        note "$chain_source: the certificate is not valid before $start; installed all the same"
    fi
    for name in "$@"; do
        shift
        if install_pair "$chain_copy" "$key_copy" "$name"; then
            set -- "$@" "$name"
        else
            failed=1
        fi
    done
    finish "$failed" "$@"
}

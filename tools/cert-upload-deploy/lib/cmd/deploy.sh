# cert-upload-deploy deploy: a renewed chain's way from the client to the
# service, in the order of Steps in cert-upload-deploy(8). The renewal
# clients' own invocations come here; `install` too.
# Usage: cert-upload-deploy                    (certbot, lego)
#        cert-upload-deploy deploy_cert DOMAIN KEY CERT FULLCHAIN CHAIN TIME
# shellcheck shell=dash

# Acts on the chain and key the client names: $RENEWED_LINEAGE's (certbot),
# $LEGO_CERT_PATH and $LEGO_CERT_KEY_PATH (lego), or dehydrated's operands.
# Returns 2 for none of these.
command_deploy() {  # [deploy_cert DOMAIN KEY CERT FULLCHAIN CHAIN TIME]
    if [ $# -eq 0 ]; then
        if [ -n "${RENEWED_LINEAGE:-}" ]; then
            deploy_and_metrics "$RENEWED_LINEAGE/fullchain.pem" "$RENEWED_LINEAGE/privkey.pem"
            return
        elif [ -n "${LEGO_CERT_PATH:-}" ]; then
            deploy_and_metrics "$LEGO_CERT_PATH" "${LEGO_CERT_KEY_PATH:-}"
            return
        fi
    elif [ "$1" = deploy_cert ] && [ $# -ge 5 ]; then
        deploy_and_metrics "$5" "$3"
        return
    fi
    usage
}

# Runs deploy, then writes the metrics file (metrics.sh), whatever deploy
# did; returns deploy's status.
deploy_and_metrics() {  # CHAIN_FILE KEY_FILE [NAME...]
    local status
    status=0
    deploy "$@" || status=$?
    after_run_metrics
    return "$status"
}

# Writes the metrics file of the settings, when they can be read: the run
# has said why they cannot.
after_run_metrics() {
    local settings
    if settings=$(read_settings 2>/dev/null); then write_metrics_file "$settings"; fi
}

# Takes the chain and the key (when KEY_FILE is not empty) and checks that
# they are a pair, records each selected name as pending before anything
# else can refuse the run, installs the key and the chain under each name,
# and uploads them. A refused name is left out; one that cannot be installed
# stays pending. Returns the exit status.
deploy() {  # CHAIN_FILE KEY_FILE [NAME...]
    local chain key settings state chain_copy key_copy key_public facts names name failed owner \
        fingerprint full account start expected
    chain=$1 key=$2
    shift 2
    # 1. The settings.
    settings=$(read_settings) || return 1
    state=$(setting state_dir "$settings")
    # 2. The state directory and the lock.
    take_lock "$state" || return 1
    # 3. The chain, once, and the key.
    chain_copy=$(take_chain "$state" "$chain") || return 1
    key_copy='' key_public=''
    if [ -n "$key" ]; then
        key_copy=$(read_key "$state" "$key") || return 1
        key_public=${key_copy#*"$NL"} key_copy=${key_copy%%"$NL"*}
    fi
    # 4. The names.
    names=$(select_names "$chain_copy" "$chain" "$(setting names "$settings")" "$@") || return 1
    if [ -z "$names" ]; then
        say "$chain: no name of the certificate is to be uploaded (names setting)"
        return 0
    fi
    failed=0
    set --
    while IFS= read -r name; do
        if check_name "$name"; then set -- "$@" "$name"; else failed=1; fi
    done <<EOF
$names
EOF
    [ $# -gt 0 ] || return 1
    # 5. The pair: a given key that is not the certificate's refuses the
    # run; without one, a name whose installed key is not is left out. The
    # certificate's fingerprint, validity and public key, read once, serve
    # every step.
    facts=$(certificate_facts "$chain_copy") || facts=''
    if [ -n "$key_copy" ]; then
        given_key_fits "$key_public" "$(certificate_fact "$facts" public_key)" "$key" "$chain" ||
            return 1
    elif owner=$(check_cert_dir "$CERT_DIR" "$(setting service_user "$settings")" \
        "$(setting timeout "$settings")" 2>/dev/null); then
        # Else the run is refused in step 8, once the names are recorded.
        for name in "$@"; do
            shift
            if installed_key_fits "$owner" "$name" "$(certificate_fact "$facts" public_key)" \
                "$chain"; then
                set -- "$@" "$name"
            else
                failed=1
            fi
        done
        [ $# -gt 0 ] || return 1
    fi
    # 6. Every name recorded as pending, with the pair, checked; a pair that
    # cannot be kept for retry refuses the run before anything is installed.
    fingerprint=$(certificate_fact "$facts" fingerprint)
    full=
    for name in "$@"; do
        record_pending "$state" "$chain_copy" "$key_copy" "$name" "$fingerprint" ||
            full=${full:-$name}
    done
    if [ -n "$full" ]; then
        say "$state: full, or cannot be written: the chain and key of $full cannot be kept for '$PROG retry'; nothing installed (fix: free space there, then install the certificate again)"
        say_pending "$@"
        return 1
    fi
    # 7. The account.
    if ! account=$(read_account); then
        say_pending "$@"
        return 1
    fi
    # 8. The certificate directory; the pair installed under each name.
    if ! owner=$(check_cert_dir "$CERT_DIR" "$(setting service_user "$settings")" \
        "$(setting timeout "$settings")") || ! remove_cert_leftovers "$owner"; then
        say_pending "$@"
        return 1
    fi
    # Clients renew ahead of time, and clocks differ: said, not refused.
    start=$(certificate_fact "$facts" validity)
    start=${start:-0}
    if [ "${start% *}" -gt "$(date -u '+%s')" ]; then
        note "$chain: the certificate is not valid before $(date -u -d "@${start% *}" '+%Y-%m-%dT%H:%M:%SZ'); installed all the same"
    fi
    expected=
    for name in "$@"; do
        if install_pair "$owner" "$chain_copy" "$key_copy" "$name"; then
            expected="$expected$name$TAB$fingerprint
"
        else
            failed=1
            say_pending "$name"
        fi
    done
    # 9 to 11. Each name uploaded, after the listener check, and checked
    # against what the service serves.
    upload_step "$settings" "$owner" "$state" "$account" "$expected" "$failed" "$@"
}

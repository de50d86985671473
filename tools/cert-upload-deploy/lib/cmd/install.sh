# cert-upload-deploy install: a chain (and its key) from any other client,
# or by hand; the steps are deploy's (cmd/deploy.sh).
# Usage: cert-upload-deploy install [--key KEY_FILE] CHAIN_FILE [NAME...]
# shellcheck shell=dash

command_install() {  # [--key KEY_FILE] CHAIN_FILE [NAME...]
    chain_operands deploy_and_metrics "$@"
}

# Runs COMMAND CHAIN_FILE KEY_FILE [NAME...] (KEY_FILE empty without --key)
# for install's operands, which current takes too; prints the usage line
# and returns 2 for others.
chain_operands() {  # COMMAND [--key KEY_FILE] CHAIN_FILE [NAME...]
    local command key chain
    command=$1 key=
    shift
    if [ "${1:-}" = --key ]; then
        if [ $# -lt 3 ] || [ -z "$2" ]; then
            usage
            return
        fi
        key=$2
        shift 2
    fi
    if [ $# -lt 1 ]; then
        usage
        return
    fi
    chain=$1
    shift
    "$command" "$chain" "$key" "$@"
}

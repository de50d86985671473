# cert-upload-deploy current: whether a chain and its key are what each of
# the certificate's names has installed already, so that a tool that hands
# the same pair to many hosts (the Ansible role) asks the hook instead of
# reading the certificate folder itself. Nothing is installed, sent or
# recorded.
# Usage: cert-upload-deploy current [--key KEY_FILE] CHAIN_FILE [NAME...]
# Exit status: 0 every name current, 3 one is not, 1 a refusal.
# shellcheck shell=dash

NOT_CURRENT=3

# The last line of a refusal of the pair's own content (the chain, the key,
# the names asked for), which every host refuses alike: a tool that hands
# the same pair to many hosts stops there. A refusal without it is the
# host's own (its folders, its files, its settings).
PAIR_REFUSED="current: the chain, key or names given are refused, on any host alike"

command_current() {  # [--key KEY_FILE] CHAIN_FILE [NAME...]
    chain_operands current "$@"
}

# Takes the chain and the key as a deploy takes them, with the same checks
# and refusals, the lock held, so that no run is half done, and selects the
# names as a deploy does; then checks the certificate folder and reads each
# name's files as status reads them. Returns 0 when every name is current:
# its installed NAME.pem holds the chain's certificate (the same SHA-256
# fingerprint), its NAME.key is that certificate's key (required with
# KEY_FILE, else only when there is one), and it is not pending. Otherwise
# prints a line for each name that is not, and returns NOT_CURRENT. A
# NAME.pem or NAME.key that is a symbolic link or no regular file (a FIFO,
# say) is never opened: it refuses the run (1).
current() {  # CHAIN_FILE KEY_FILE [NAME...]
    local chain key settings state chain_copy key_copy key_public facts public names name owner \
        wanted reason answer stale refused
    chain=$1 key=$2
    shift 2
    settings=$(read_settings) || return 1
    state=$(setting state_dir "$settings")
    take_lock "$state" || return 1
    answer=0 key_copy=
    chain_copy=$(take_chain "$state" "$chain") || answer=$?
    # The certificate's fingerprint and public key, read once.
    facts='' public=''
    if [ "$answer" -eq 0 ]; then
        facts=$(certificate_facts "$chain_copy") || facts=''
        public=$(certificate_fact "$facts" public_key)
        # A chain whose certificate openssl cannot read is refused alike
        # on every host, with or without a key.
        if [ -z "$facts" ]; then
            say "$chain: openssl cannot read a certificate from it"
            answer=1
        fi
    fi
    if [ "$answer" -eq 0 ] && [ -n "$key" ]; then
        key_copy=$(read_key "$state" "$key") || answer=$?
        if [ "$answer" -eq 0 ]; then
            key_public=${key_copy#*"$NL"}
            given_key_fits "$key_public" "$public" "$key" "$chain" || answer=1
        fi
    fi
    if [ "$answer" -eq 0 ]; then
        names=$(select_names "$chain_copy" "$chain" "$(setting names "$settings")" "$@") ||
            answer=1
    fi
    case $answer in
        0) ;;
        1) say "$PAIR_REFUSED"; return 1 ;;
        *) return 1 ;;
    esac
    [ -n "$names" ] || return 0
    owner=$(check_cert_dir "$CERT_DIR" "$(setting service_user "$settings")" \
        "$(setting timeout "$settings")") || return 1
    wanted=$(certificate_fact "$facts" fingerprint)
    stale=0 refused=0
    while IFS= read -r name; do
        answer=0
        reason=$(name_current "$state" "$owner" "$name" "$wanted" "$public" "$key") ||
            answer=$?
        case $answer in
            0) ;;
            2) refused=1 ;;
            *)
                printable "$PROG: $name: not current: $reason"
                stale=1 ;;
        esac
    done <<EOF
$names
EOF
    [ "$refused" -eq 0 ] || return 1
    [ "$stale" -eq 0 ] || return "$NOT_CURRENT"
}

# Prints why NAME is not current and returns 1, or says why its files refuse
# the run and returns 2; returns 0 when it is current (see current). With
# KEY_GIVEN empty, an installed NAME.key must still be the key of the
# certificate (CHAIN_PUBLIC its public key), as a deploy without a key
# requires.
name_current() {  # STATE OWNER NAME FINGERPRINT CHAIN_PUBLIC KEY_GIVEN
    local file
    if ! check_name "$3" 2>/dev/null; then
        echo "not a name that can be installed"
        return 1
    fi
    for file in "$CERT_DIR/$3.pem" "$CERT_DIR/$3.key"; do
        if [ -e "$file" ] || [ -L "$file" ]; then
            check_plain_file "$file" ", where $3's file belongs; fix: remove it" || return 2
        fi
    done
    if [ -e "$1/pending/$3" ] || [ -L "$1/pending/$3" ]; then
        echo "pending since $(pending_since "$1" "$3")"
        return 1
    fi
    file=$CERT_DIR/$3.pem
    if [ ! -e "$file" ]; then
        echo "no $file"
        return 1
    fi
    if [ "$(read_cert_file "$2" "$3.pem" | certificate_fingerprint -)" != "$4" ]; then
        echo "$file holds another certificate"
        return 1
    fi
    file=$CERT_DIR/$3.key
    if [ ! -e "$file" ]; then
        [ -z "$6" ] && return 0
        echo "no $file"
        return 1
    fi
    if ! read_cert_file "$2" "$3.key" $((KEY_LIMIT + 1)) | key_fits "$5"; then
        echo "$file is not the certificate's key"
        return 1
    fi
}

# cert-upload-deploy: the current command. Whether a chain and its key are
# what each of the certificate's names has installed already, so that a tool
# that hands the same pair to many hosts asks the hook instead of reading the
# certificate folder itself. Nothing is installed, sent or recorded. Sourced
# by cert-upload-deploy after the other steps it uses.
# shellcheck shell=dash

# The exit status of a run that found a name not current; 1 is a refusal.
NOT_CURRENT=3

# Takes the chain and the key as a deploy takes them, with the same checks
# and refusals (exit 1), the lock held, so that no run is half done; selects
# the names as a deploy does. Exits 0 when every name is current: its
# installed NAME.pem holds the chain's certificate (the same SHA-256
# fingerprint), its NAME.key is that certificate's key (required with
# KEY_FILE, else only when there is one), and it is not pending. Otherwise
# prints a line for each name that is not, and exits NOT_CURRENT. The
# certificate folder is checked before anything in it is read, and its files
# are read as status reads them (read_cert_file).
current() {  # CHAIN_FILE KEY_FILE [NAME...]
    local chain key names name wanted public reason stale
    chain=$1 key=$2
    shift 2
    read_settings
    lock_state
    take_chain "$chain"
    if [ -n "$key" ]; then
        read_key "$key"
        check_pairs "$key" '' >/dev/null
    fi
    names=$(select_names "$chain_copy" "$@")
    [ -n "$names" ] || exit 0
    trust_cert_dir
    wanted=$(certificate_fingerprint "$chain_copy") || die "$chain: openssl cannot read a certificate from it"
    public=$(openssl x509 -in "$chain_copy" -noout -pubkey 2>/dev/null) || public=''
    stale=0
    while IFS= read -r name; do
        if reason=$(name_current "$name" "$wanted" "$public" "$key"); then continue; fi
        printable "$PROG: $name: not current: $reason"
        stale=1
    done <<EOF
$names
EOF
    [ "$stale" -eq 0 ] || exit "$NOT_CURRENT"
    exit 0
}

# Prints why NAME is not current and returns 1; returns 0 when it is (see
# current). With KEY_GIVEN empty, an installed NAME.key must still be the
# certificate's key, as a deploy without a key requires.
name_current() {  # NAME FINGERPRINT PUBLIC_KEY KEY_GIVEN
    local file
    if ! (check_name "$1") 2>/dev/null; then
        echo "not a name that can be installed"
        return 1
    fi
    if [ -e "$state_dir/pending/$1" ] || [ -L "$state_dir/pending/$1" ]; then
        echo "pending since $(pending_since "$1")"
        return 1
    fi
    file=$CERT_DIR/$1.pem
    if ! plain_file "$file"; then
        echo "$file is missing, a symbolic link or no regular file"
        return 1
    fi
    if [ "$(read_cert_file "$1.pem" | certificate_fingerprint -)" != "$2" ]; then
        echo "$file holds another certificate"
        return 1
    fi
    file=$CERT_DIR/$1.key
    if [ -z "$4" ] && [ ! -e "$file" ] && [ ! -L "$file" ]; then return 0; fi
    if ! plain_file "$file"; then
        echo "$file is missing, a symbolic link or no regular file"
        return 1
    fi
    if ! read_cert_file "$1.key" $((KEY_LIMIT + 1)) | key_fits "$3"; then
        echo "$file is not the certificate's key"
        return 1
    fi
}

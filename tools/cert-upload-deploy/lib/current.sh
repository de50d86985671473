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
# prints a line for each name that is not, and exits NOT_CURRENT. A NAME.pem
# or NAME.key that is a symbolic link or no regular file (a FIFO, say) is
# never opened: it refuses the run (exit 1) with a line that says to remove
# it. The certificate folder is checked before anything in it is read, and
# its files are read as status reads them (read_cert_file).
current() {  # CHAIN_FILE KEY_FILE [NAME...]
    local chain key names name wanted public reason answer stale refused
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
    stale=0 refused=0
    while IFS= read -r name; do
        answer=0
        reason=$(name_current "$name" "$wanted" "$public" "$key") || answer=$?
        case $answer in
            0) ;;
            2)
                say "$reason"
                refused=1 ;;
            *)
                printable "$PROG: $name: not current: $reason"
                stale=1 ;;
        esac
    done <<EOF
$names
EOF
    [ "$refused" -eq 0 ] || exit 1
    [ "$stale" -eq 0 ] || exit "$NOT_CURRENT"
    exit 0
}

# Prints why NAME is not current and returns 1, or why its files refuse the
# run and returns 2; returns 0 when it is current (see current). With
# KEY_GIVEN empty, an installed NAME.key must still be the certificate's key,
# as a deploy without a key requires.
name_current() {  # NAME FINGERPRINT PUBLIC_KEY KEY_GIVEN
    local file
    if ! (check_name "$1") 2>/dev/null; then
        echo "not a name that can be installed"
        return 1
    fi
    for file in "$CERT_DIR/$1.pem" "$CERT_DIR/$1.key"; do
        if { [ -e "$file" ] || [ -L "$file" ]; } && ! plain_file "$file"; then
            echo "$file: is a symbolic link or no regular file, where $1's file belongs; fix: remove it"
            return 2
        fi
    done
    if [ -e "$state_dir/pending/$1" ] || [ -L "$state_dir/pending/$1" ]; then
        echo "pending since $(pending_since "$1")"
        return 1
    fi
    file=$CERT_DIR/$1.pem
    if [ ! -e "$file" ]; then
        echo "no $file"
        return 1
    fi
    if [ "$(read_cert_file "$1.pem" | certificate_fingerprint -)" != "$2" ]; then
        echo "$file holds another certificate"
        return 1
    fi
    file=$CERT_DIR/$1.key
    if [ ! -e "$file" ]; then
        if [ -z "$4" ]; then return 0; fi
        echo "no $file"
        return 1
    fi
    if ! read_cert_file "$1.key" $((KEY_LIMIT + 1)) | key_fits "$3"; then
        echo "$file is not the certificate's key"
        return 1
    fi
}

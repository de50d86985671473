# cert-upload-deploy: the private key that goes with the chain, as NAME.key
# beside NAME.pem, and the check that key and certificate are a pair.
# Sourced by cert-upload-deploy after settings.sh.
# Key bytes go only from file to file: never through an operand, a variable,
# the environment or a message; every file that holds them is owner-only from
# its first byte (umask 077, mktemp).
# shellcheck shell=dash

# A key file holds one key; anything larger is no key file.
KEY_LIMIT=65536

# The private copy of the key that every step after read_key uses; the exit
# trap removes it.
key_copy=

# Takes KEY_FILE, read once, into key_copy in the state directory: its one
# private key block, which openssl must read without a passphrase. Refuses
# anything else with one line and exit 1.
read_key() {  # KEY_FILE
    local blocks
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then die "$1: no readable private key file"; fi
    key_copy=$(mktemp "$state_dir/.key.XXXXXX") || die "$state_dir: cannot create a file"
    blocks=$(head -c $((KEY_LIMIT + 1)) -- "$1" | awk -v out="$key_copy" '
        { size += length($0) + 1 }
        /^-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----$/ { inside = 1; n++ }
        inside && n == 1 { print > out }
        /^-----END [A-Z0-9 ]*PRIVATE KEY-----$/ { inside = 0 }
        END { print (size > limit ? "large" : n + 0) }' limit="$KEY_LIMIT") ||
        die "$1: cannot be read"
    case $blocks in
        1) ;;
        0) die "$1: holds no private key (PEM)" ;;
        large) die "$1: larger than $KEY_LIMIT bytes, no private key file" ;;
        *) die "$1: holds $blocks private keys; give the file with this certificate's key alone" ;;
    esac
    # An encrypted key fails here as well: the service could not use it.
    openssl pkey -in "$key_copy" -passin pass: -noout 2>/dev/null ||
        die "$1: openssl cannot read the private key in it (an encrypted key cannot be served)"
}

# Whether the private key in KEY_FILE belongs to the first certificate of
# CERTIFICATE_FILE: the same public key (any key type openssl knows).
key_matches() {  # KEY_FILE CERTIFICATE_FILE
    local key certificate
    key=$(openssl pkey -in "$1" -passin pass: -pubout 2>/dev/null) || return 1
    certificate=$(openssl x509 -in "$2" -noout -pubkey 2>/dev/null) || return 1
    [ -n "$key" ] && [ "$key" = "$certificate" ]
}

# Checks the pair before anything is installed: the given key (KEY_FILE, its
# copy in key_copy) against the chain, else each name's installed NAME.key.
# A given key that does not match refuses the whole run; an installed key
# that does not match refuses that name. Prints the names that go on.
check_pairs() {  # CHAIN_FILE KEY_FILE NAMES
    local chain given name
    chain=$1 given=$2
    if [ -n "$given" ]; then
        key_matches "$key_copy" "$chain" ||
            die "$given: not the private key of the certificate in $chain; nothing installed"
        printf '%s\n' "$3"
        return 0
    fi
    printf '%s\n' "$3" | while IFS= read -r name; do
        if [ -e "$CERT_DIR/$name.key" ] && ! key_matches "$CERT_DIR/$name.key" "$chain"; then
            say "$CERT_DIR/$name.key: not the private key of the certificate in $chain; $name not installed (fix: pass the new key with --key)"
        else
            printf '%s\n' "$name"
        fi
    done
}

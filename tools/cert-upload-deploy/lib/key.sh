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

# Takes KEY_FILE, read once, into key_copy in the state directory, which
# lock_state has checked: its one private key block (CR LF line ends made
# LF), which openssl must read without a passphrase. Refuses anything else
# with one line and exit 1.
read_key() {  # KEY_FILE
    local blocks
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then die "$1: no readable private key file"; fi
    key_copy=$(mktemp "$state_dir/.key.XXXXXX") || die "$state_dir: cannot create a file"
    # By redirection, so that a path named - is a file too.
    blocks=$(head -c $((KEY_LIMIT + 1)) <"$1" | awk -v out="$key_copy" -v limit="$KEY_LIMIT" '
        { size += length($0) + 1; sub(/\r$/, "") }
        /^-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----$/ { inside = 1; n++ }
        inside && n == 1 { print > out }
        /^-----END [A-Z0-9 ]*PRIVATE KEY-----$/ { inside = 0 }
        END { print (size > limit ? "large" : n + 0) }') ||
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

# Whether PATH is a regular file and no symbolic link: what the hook reads as
# root in a folder another user may own, where a FIFO would hold it for good.
plain_file() {  # PATH
    [ -f "$1" ] && [ ! -L "$1" ]
}

# Writes FILE of the certificate folder, which trust_cert_dir has checked,
# to standard output: read once, opened without following a link and without
# waiting (a FIFO swapped in gives nothing, it holds nothing), at most LIMIT
# bytes (1 MiB). When the folder is the service user's, that user's dd
# writes it into a private file of root's (as_service_user), which root reads
# once dd ended: no pipe that user could hold open reaches root.
read_cert_file() {  # FILE [LIMIT]
    local copy status
    if [ -z "$run_as" ]; then
        dd if="$CERT_DIR/$1" iflag=nonblock,nofollow bs="${2:-1048576}" count=1 status=none \
            </dev/null 2>/dev/null
        return
    fi
    copy=$(mktemp "$step_dir/copy.XXXXXX") || die "$step_dir: cannot create a file"
    status=0
    as_service_user "$copy" dd if="$CERT_DIR/$1" iflag=nonblock,nofollow bs="${2:-1048576}" \
        count=1 status=none 2>/dev/null || status=$?
    if [ "$status" -eq 0 ]; then head -c "${2:-1048576}" <"$copy" || status=$?; fi
    rm -f -- "$copy"
    return "$status"
}

# Whether the private key in KEY_FILE belongs to the first certificate of
# CERTIFICATE_FILE: the same public key (any key type openssl knows).
key_matches() {  # KEY_FILE CERTIFICATE_FILE
    key_fits "$(openssl x509 -in "$2" -noout -pubkey 2>/dev/null)" <"$1"
}

# Whether the private key on standard input has the public key PUBLIC_KEY
# (PEM text; empty when the certificate could not be read, which nothing fits).
key_fits() {  # PUBLIC_KEY
    local key
    key=$(openssl pkey -passin pass: -pubout 2>/dev/null) || return 1
    [ -n "$key" ] && [ "$key" = "$1" ]
}

# Checks the pair before anything is recorded or installed: the given key
# (KEY_FILE, its copy in key_copy) against the chain's copy, else each name's
# installed NAME.key. A given key that does not match refuses the whole run;
# an installed key that does not match (or is a symbolic link or no regular
# file) refuses that name. Prints the names that go on.
check_pairs() {  # KEY_FILE NAMES
    local given key name
    given=$1
    if [ -n "$given" ]; then
        key_matches "$key_copy" "$chain_copy" ||
            die "$given: not the private key of the certificate in $chain_source; nothing installed"
        printf '%s\n' "$2"
        return 0
    fi
    # The certificate folder is checked before anything in it is read; when
    # it cannot be trusted, the run is refused once the names are recorded.
    if ! (trust_cert_dir) 2>/dev/null; then
        printf '%s\n' "$2"
        return 0
    fi
    trust_cert_dir
    printf '%s\n' "$2" | while IFS= read -r name; do
        if installed_key_fits "$name" "$chain_copy" "$chain_source"; then printf '%s\n' "$name"; fi
    done
}

# Whether NAME's installed NAME.key, if there is one, is the private key of
# the certificate in CHAIN_FILE (LABEL in messages). The key is read once,
# as read_cert_file reads, into a private copy that the check uses. Says why
# and returns 1 when it is not.
installed_key_fits() {  # NAME CHAIN_FILE LABEL
    local key copy fits
    key=$CERT_DIR/$1.key
    if [ ! -e "$key" ] && [ ! -L "$key" ]; then return 0; fi
    if ! plain_file "$key"; then
        say "$key: is a symbolic link or no regular file; $1 not installed (fix: remove it, or pass the key with --key)"
        return 1
    fi
    copy=$(mktemp "$state_dir/.key.XXXXXX") || die "$state_dir: cannot create a file"
    fits=0
    if read_cert_file "$1.key" $((KEY_LIMIT + 1)) >"$copy" && key_matches "$copy" "$2"; then fits=1; fi
    rm -f -- "$copy"
    if [ "$fits" -eq 0 ]; then
        say "$key: not the private key of the certificate in $3; $1 not installed (fix: pass the new key with --key)"
        return 1
    fi
}

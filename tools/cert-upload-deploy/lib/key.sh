# cert-upload-deploy: the private key that goes with the chain, as NAME.key
# beside NAME.pem, and the one check that a key and a certificate are a pair.
# Key bytes go only from file to file or through a pipe: never through an
# operand, a variable, the environment or a message; every file that holds
# them is owner-only from its first byte (umask 077, mktemp).
# shellcheck shell=dash

# A key file holds one key; anything larger is no key file.
KEY_LIMIT=65536

# Prints the path of a new owner-only copy in STATE (which check_state_dir
# has checked) of KEY_FILE, read once: its one private key block (CR LF line
# ends made LF), which openssl must read without a passphrase; then, from
# that same run, its public key (PEM). Says why and returns 1 for any other
# content, which any host would refuse alike, or 2 when this host cannot read
# or copy the file; the copy is then removed.
read_key() {  # STATE KEY_FILE
    local copy blocks problem refused public
    if [ ! -f "$2" ] || [ ! -r "$2" ]; then
        say "$2: no readable private key file"
        return 2
    fi
    if ! copy=$(mktemp "$1/.key.XXXXXX"); then
        say "$1: cannot create a file"
        return 2
    fi
    refused=1
    # By redirection, so that a path named - is a file too.
    blocks=$(head -c $((KEY_LIMIT + 1)) <"$2" | awk -v out="$copy" -v limit="$KEY_LIMIT" '
        { size += length($0) + 1; sub(/\r$/, "") }
        /^-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----$/ { inside = 1; n++ }
        inside && n == 1 { print > out }
        /^-----END [A-Z0-9 ]*PRIVATE KEY-----$/ { inside = 0 }
        END { print (size > limit ? "large" : n + 0) }') || blocks=unread
    case $blocks in
        1) problem= ;;
        unread) problem="$2: cannot be read" refused=2 ;;
        0) problem="$2: holds no private key (PEM)" ;;
        large) problem="$2: larger than $KEY_LIMIT bytes, no private key file" ;;
        *) problem="$2: holds $blocks private keys; give the file with this certificate's key alone" ;;
    esac
    # An encrypted key fails here as well: the service could not use it.
    if [ -z "$problem" ] && ! public=$(public_key <"$copy"); then
        problem="$2: openssl cannot read the private key in it (an encrypted key cannot be served)"
    fi
    if [ -n "$problem" ]; then
        rm -f -- "$copy"
        say "$problem"
        return "$refused"
    fi
    printf '%s\n%s\n' "$copy" "$public"
}

# Prints the public key (PEM) of the private key on standard input; fails
# when openssl cannot read one without a passphrase.
public_key() {
    local public
    public=$(openssl pkey -passin pass: -pubout 2>/dev/null) || return 1
    [ -n "$public" ] && printf '%s\n' "$public"
}

# Whether the private key on standard input is the one of PUBLIC_KEY, a
# certificate's public key as certificate_facts prints it: the same public
# key (any key type openssl knows). A key that openssl cannot read fits
# nothing, nor does an empty PUBLIC_KEY (a certificate it cannot read).
key_fits() {  # PUBLIC_KEY
    local key
    key=$(public_key) || return 1
    [ -n "$1" ] && [ "$key" = "$1" ]
}

# Whether KEY_PUBLIC, the public key of the key given (KEY in messages;
# read_key prints it), is CHAIN_PUBLIC, the one of the certificate in CHAIN
# (certificate_facts); says that nothing is installed, and returns 1, when
# it is not: a run with a wrong key is bad input, which no retry would mend.
given_key_fits() {  # KEY_PUBLIC CHAIN_PUBLIC KEY CHAIN
    [ -n "$1" ] && [ "$1" = "$2" ] && return 0
    say "$3: not the private key of the certificate in $4; nothing installed"
    return 1
}

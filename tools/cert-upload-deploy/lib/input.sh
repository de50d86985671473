# cert-upload-deploy: the chain, taken once into a private copy, and the names
# to install and upload, from that copy's first certificate and the operands.
# Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# The private copy of the chain that every step after take_chain uses, and
# the path it was taken from, for messages.
chain_copy=
chain_source=

# Copies CHAIN_FILE once into an owner-only file in the state folder, which
# lock_state has checked: at most 1 MiB, and only its certificate blocks,
# each of which must be a certificate. A file that holds a private key is
# refused: a key must never be installed where the service's files are
# readable, nor uploaded.
take_chain() {  # CHAIN_FILE
    local size blocks found
    chain_source=$1
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then die "$1: no readable certificate chain file"; fi
    command -v openssl >/dev/null || die "openssl is not installed; fix: apt install openssl"
    scratch=$(mktemp "$state_dir/.chain.XXXXXX") || die "$state_dir: cannot create a file"
    head -c 1048577 <"$1" >"$scratch" || die "$1: cannot be read"
    size=$(stat -c %s -- "$scratch")
    [ "$size" -le 1048576 ] || die "$1: larger than 1 MiB; a certificate chain is a few KiB"
    if grep -q -- '-----BEGIN[A-Z ]* PRIVATE KEY-----' "$scratch"; then
        die "$1: holds a private key; the chain file must hold certificates only, the key goes in a file of its own (certbot's privkey.pem, lego's NAME.key)"
    fi
    chain_copy=$(mktemp "$state_dir/.chain.XXXXXX") || die "$state_dir: cannot create a file"
    awk '/^-----BEGIN CERTIFICATE-----\r?$/ { block = "" }
         { block = block $0 "\n" }
         /^-----END CERTIFICATE-----\r?$/ && block ~ /^-----BEGIN CERTIFICATE-----\r?\n/ {
             printf "%s", block; block = "" }' "$scratch" >"$chain_copy" ||
        die "$1: cannot be copied"
    rm -f -- "$scratch"
    scratch=''
    [ -s "$chain_copy" ] || die "$1: openssl cannot read a certificate from it"
    blocks=$(grep -c -- '^-----BEGIN CERTIFICATE-----' "$chain_copy") || blocks=0
    found=$(openssl storeutl -noout -certs "$chain_copy" 2>/dev/null |
        sed -n 's/^Total found: //p') || found=
    [ "$found" = "$blocks" ] ||
        die "$1: openssl cannot read a certificate from it (${found:-0} of $blocks blocks are certificates)"
}

# Refuses a name that is not a host name: dot-separated labels of letters,
# digits and hyphens (no hyphen first or last, 63 bytes at most), with an
# optional leading *., and 251 bytes at most, so that NAME.pem fits in a file
# name. The messages show other bytes escaped.
check_name() {  # NAME
    local shown label
    shown=$(printable "$1")
    case $1 in
        '') die "an empty name cannot be installed" ;;
        */*) die "name '$shown' holds a slash: not installed" ;;
        . | ..) die "name '$shown' is a path component: not installed" ;;
        *[[:cntrl:]]*) die "name '$shown' holds a control byte: not installed" ;;
    esac
    [ "${#1}" -le 251 ] || die "name '$shown' is longer than 251 bytes: not installed"
    set -- "${1#\*.}"
    case $1 in
        *[!A-Za-z0-9.-]* | .* | *. | *..* | '')
            die "name '$shown' is not a host name (letters, digits, hyphens and dots, a leading *. at most): not installed" ;;
    esac
    local IFS=.
    # shellcheck disable=SC2086 # split into labels on dots; set -f is on
    set -- $1
    for label in "$@"; do
        case $label in
            -* | *-) die "name '$shown' has a label that starts or ends with a hyphen: not installed" ;;
        esac
        [ "${#label}" -le 63 ] || die "name '$shown' has a label longer than 63 bytes: not installed"
    done
}

# Prints the certificate's DNS names, one a line, each once. openssl prints
# the entries joined by ", ", which an entry can hold itself; so the counts
# of entries and of DNS entries in that text must be those of the
# extension's own encoding (asn1parse), or the certificate is refused.
certificate_names() {  # CHAIN_FILE
    local label text offset encoded printed
    label=${chain_source:-$1}
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then die "$1: no readable certificate chain file"; fi
    command -v openssl >/dev/null || die "openssl is not installed; fix: apt install openssl"
    offset=$(openssl asn1parse -in "$1" 2>/dev/null |
        awk '/:X509v3 Subject Alternative Name$/ { getline; sub(/:.*/, ""); print $1 }') ||
        die "$label: openssl cannot read a certificate from it"
    text=$(openssl x509 -in "$1" -noout -ext subjectAltName 2>/dev/null) ||
        die "$label: openssl cannot read a certificate from it"
    [ -n "$offset" ] || return 0
    case $offset in *[!0-9]*) die "$label: the certificate has more than one subjectAltName" ;; esac
    encoded=$(openssl asn1parse -in "$1" -strparse "$offset" 2>/dev/null |
        awk '/:d=1 / { all++; if (/prim: cont \[ 2 \]/) dns++ } END { print all + 0, dns + 0 }') ||
        die "$label: openssl cannot read the certificate's subjectAltName"
    printed=$(printf '%s\n' "$text" | sed 1d | awk '
        { sub(/^[[:space:]]+/, ""); n = split($0, part, /, /)
          for (i = 1; i <= n; i++) { all++; if (part[i] ~ /^DNS:/) dns++ } }
        END { print all + 0, dns + 0 }')
    [ "$encoded" = "$printed" ] ||
        die "$label: the certificate's subjectAltName entries hold ', ' or line feeds ($encoded entries and DNS entries encoded, $printed printed); refused"
    printf '%s\n' "$text" | sed 1d | awk '
        { sub(/^[[:space:]]+/, ""); n = split($0, part, /, /)
          for (i = 1; i <= n; i++)
              if (part[i] ~ /^DNS:/ && !seen[part[i]]++) print substr(part[i], 5) }'
}

# Whether NAME is one of the WORDs.
listed() {  # NAME WORD...
    local name word
    name=$1
    shift
    for word in "$@"; do
        if [ "$word" = "$name" ]; then return 0; fi
    done
    return 1
}

# Prints the names to upload: the certificate's names, restricted to the
# NAME operands and to the `names` setting when they are given.
select_names() {  # CHAIN_FILE [NAME...]
    local chain all name
    chain=$1
    shift
    all=$(certificate_names "$chain")
    [ -n "$all" ] || die "${chain_source:-$chain}: the certificate has no DNS names"
    for name in "$@"; do
        printf '%s\n' "$all" | grep -Fxq -- "$name" ||
            die "${chain_source:-$chain}: '$name' is not a name of the certificate"
    done
    printf '%s\n' "$all" | while IFS= read -r name; do
        if [ $# -gt 0 ] && ! listed "$name" "$@"; then continue; fi
        # shellcheck disable=SC2086 # the setting is a blank-separated list; set -f is on
        if [ -n "$allowed_names" ] && ! listed "$name" $allowed_names; then continue; fi
        printf '%s\n' "$name"
    done
}

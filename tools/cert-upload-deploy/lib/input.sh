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

# Prints when the certificate on standard input becomes valid (notBefore,
# as 2026-12-24T10:00:00Z) while that is still ahead; nothing once it is
# valid, or when openssl cannot read it.
not_valid_yet() {
    local start
    start=$(openssl x509 -noout -startdate 2>/dev/null) || return 0
    start=$(date -u -d "${start#*=}" '+%s' 2>/dev/null) || return 0
    if [ "$start" -gt "$(date -u '+%s')" ]; then date -u -d "@$start" '+%Y-%m-%dT%H:%M:%SZ'; fi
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
# extension's own encoding, or the certificate is refused. The encoding is
# walked byte by byte (san_counts), never through a printout that an
# entry's content could change.
certificate_names() {  # CHAIN_FILE
    local label text encoded printed
    label=${chain_source:-$1}
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then die "$1: no readable certificate chain file"; fi
    command -v openssl >/dev/null || die "openssl is not installed; fix: apt install openssl"
    encoded=$(san_counts "$1") || die "$label: openssl cannot read a certificate from it"
    case $encoded in
        none) return 0 ;;
        many) die "$label: the certificate has more than one subjectAltName" ;;
        bad) die "$label: the certificate's encoding is broken; refused" ;;
    esac
    text=$(openssl x509 -in "$1" -noout -ext subjectAltName 2>/dev/null) ||
        die "$label: openssl cannot read a certificate from it"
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

# Prints the number of entries and of DNS entries (dNSName, [2]) of the first
# certificate's subjectAltName, from its DER bytes: Certificate, then
# tbsCertificate, its extensions ([3]), each Extension's OID 2.5.29.17, the
# optional critical BOOLEAN, and the OCTET STRING that holds the
# GeneralNames. Prints none without the extension, many with more than one,
# bad for an encoding that does not fit.
san_counts() {  # CHAIN_FILE
    local der
    der=$(openssl x509 -in "$1" -outform DER 2>/dev/null | od -An -v -tu1) || return 1
    [ -n "$der" ] || return 1
    printf '%s\n' "$der" | awk '
        function bad() { print "bad"; failed = 1; exit }
        # Reads the header at p (a one-byte tag) below limit e: sets tag,
        # body (first content byte) and next (the byte after it).
        function header(p, e,    first, count) {
            if (p + 2 > e) bad()
            tag = b[p]
            if (tag % 32 == 31) bad()
            first = b[p + 1]
            if (first < 128) { size = first; body = p + 2 }
            else {
                count = first - 128
                if (count < 1 || count > 3 || p + 2 + count > e) bad()
                size = 0
                for (k = 0; k < count; k++) size = size * 256 + b[p + 2 + k]
                body = p + 2 + count
            }
            next_at = body + size
            if (next_at > e) bad()
        }
        { for (i = 1; i <= NF; i++) b[n++] = $i + 0 }
        END {
            if (failed) exit
            header(0, n); if (tag != 48) bad()
            header(body, next_at); if (tag != 48) bad()
            p = body; tbs_end = next_at; found = 0
            while (p < tbs_end) {
                header(p, tbs_end); p = next_at
                if (tag != 163) continue
                header(body, next_at); if (tag != 48) bad()
                q = body; list_end = next_at
                while (q < list_end) {
                    header(q, list_end); if (tag != 48) bad()
                    q = next_at; ext_end = next_at
                    header(body, ext_end); if (tag != 6) bad()
                    r = next_at
                    if (size != 3 || b[body] != 85 || b[body + 1] != 29 || b[body + 2] != 17) continue
                    if (++found > 1) { print "many"; exit }
                    header(r, ext_end)
                    if (tag == 1) { r = next_at; header(r, ext_end) }
                    if (tag != 4 || next_at != ext_end) bad()
                    header(body, next_at); if (tag != 48 || next_at != ext_end) bad()
                    s = body; names_end = next_at; all = 0; dns = 0
                    while (s < names_end) {
                        header(s, names_end); s = next_at
                        all++; if (tag == 130) dns++
                    }
                }
            }
            if (found) print all, dns
            else print "none"
        }'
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

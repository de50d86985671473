# cert-upload-deploy: the certificate chain, taken once into a private copy;
# the names to install and upload, from the DER of that copy's first
# certificate and the operands; its fingerprint and validity.
# shellcheck shell=dash

CHAIN_LIMIT=1048576

# Whether FILE is a readable file and openssl is there to read it; says why
# not. (Both are the host's own matter, not the chain's.)
readable_chain() {  # FILE
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then
        say "$1: no readable certificate chain file"
        return 1
    fi
    if ! command -v openssl >/dev/null; then
        say "openssl is not installed; fix: apt install openssl"
        return 1
    fi
}

# Prints the path of a new owner-only copy in STATE (which check_state_dir
# has checked) of CHAIN_FILE, read once: at most 1 MiB, and only its
# certificate blocks, each of which must be a certificate. A file that holds
# a private key is refused: a key must never be installed where the
# service's files are readable, nor uploaded. Says why and returns 1 when
# the chain's content is refused, which any host would refuse alike, or 2
# when this host cannot read or copy the file; the copy is then removed.
take_chain() {  # STATE CHAIN_FILE
    local raw copy problem refused blocks found
    readable_chain "$2" || return 2
    if ! raw=$(mktemp "$1/.chain.XXXXXX") || ! copy=$(mktemp "$1/.chain.XXXXXX"); then
        rm -f -- "${raw:-}"
        say "$1: cannot create a file"
        return 2
    fi
    problem='' refused=1
    if ! head -c $((CHAIN_LIMIT + 1)) <"$2" >"$raw"; then
        problem="$2: cannot be read" refused=2
    elif [ "$(stat -c %s -- "$raw")" -gt "$CHAIN_LIMIT" ]; then
        problem="$2: larger than 1 MiB; a certificate chain is a few KiB"
    elif grep -q -- '-----BEGIN[A-Z ]* PRIVATE KEY-----' "$raw"; then
        problem="$2: holds a private key; the chain file must hold certificates only, the key goes in a file of its own (certbot's privkey.pem, lego's NAME.key)"
    elif ! awk '/^-----BEGIN CERTIFICATE-----\r?$/ { block = "" }
            { block = block $0 "\n" }
            /^-----END CERTIFICATE-----\r?$/ && block ~ /^-----BEGIN CERTIFICATE-----\r?\n/ {
                printf "%s", block; block = "" }' "$raw" >"$copy"; then
        problem="$2: cannot be copied" refused=2
    elif [ ! -s "$copy" ]; then
        problem="$2: openssl cannot read a certificate from it"
    else
        blocks=$(grep -c -- '^-----BEGIN CERTIFICATE-----' "$copy") || blocks=0
        found=$(openssl storeutl -noout -certs "$copy" 2>/dev/null |
            sed -n 's/^Total found: //p') || found=
        [ "$found" = "$blocks" ] ||
            problem="$2: openssl cannot read a certificate from it (${found:-0} of $blocks blocks are certificates)"
    fi
    rm -f -- "$raw"
    if [ -n "$problem" ]; then
        rm -f -- "$copy"
        say "$problem"
        return "$refused"
    fi
    printf '%s\n' "$copy"
}

# Prints the certificate's DNS names, one a line, each once (LABEL names the
# chain in messages). openssl prints the entries joined by ", ", which an
# entry can hold itself; so the counts of entries and of DNS entries in that
# text must be those of the extension's own encoding, or the certificate is
# refused. The encoding is walked byte by byte (san_counts), never through a
# printout that an entry's content could change.
certificate_names() {  # CHAIN_FILE [LABEL]
    local label text encoded printed
    label=${2:-$1}
    readable_chain "$1" || return 1
    if ! encoded=$(san_counts "$1"); then
        say "$label: openssl cannot read a certificate from it"
        return 1
    fi
    case $encoded in
        none) return 0 ;;
        many) say "$label: the certificate has more than one subjectAltName"; return 1 ;;
        bad) say "$label: the certificate's encoding is broken; refused"; return 1 ;;
    esac
    if ! text=$(openssl x509 -in "$1" -noout -ext subjectAltName 2>/dev/null); then
        say "$label: openssl cannot read a certificate from it"
        return 1
    fi
    printed=$(printf '%s\n' "$text" | sed 1d | awk '
        { sub(/^[[:space:]]+/, ""); n = split($0, part, /, /)
          for (i = 1; i <= n; i++) { all++; if (part[i] ~ /^DNS:/) dns++ } }
        END { print all + 0, dns + 0 }')
    if [ "$encoded" != "$printed" ]; then
        say "$label: the certificate's subjectAltName entries hold ', ' or line feeds ($encoded entries and DNS entries encoded, $printed printed); refused"
        return 1
    fi
    printf '%s\n' "$text" | sed 1d | awk '
        { sub(/^[[:space:]]+/, ""); n = split($0, part, /, /)
          for (i = 1; i <= n; i++)
              if (part[i] ~ /^DNS:/ && !seen[part[i]]++) print substr(part[i], 5) }'
}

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

# Whether NAME is left in by ALLOWED, the blank-separated `names` setting
# (empty: every name).
allowed() {  # NAME ALLOWED
    # shellcheck disable=SC2086 # the setting is a blank-separated list; set -f is on
    [ -z "$2" ] || listed "$1" $2
}

# Prints the names to upload: the certificate's names (LABEL names the chain
# in messages), restricted to the NAME operands and to ALLOWED, the `names`
# setting. A NAME that is not one of the certificate's refuses the run.
select_names() {  # CHAIN_FILE LABEL ALLOWED [NAME...]
    local chain label allowed all name
    chain=$1 label=$2 allowed=$3
    shift 3
    all=$(certificate_names "$chain" "$label") || return 1
    if [ -z "$all" ]; then
        say "$label: the certificate has no DNS names"
        return 1
    fi
    for name in "$@"; do
        if ! printf '%s\n' "$all" | grep -Fxq -- "$name"; then
            say "$label: '$name' is not a name of the certificate"
            return 1
        fi
    done
    printf '%s\n' "$all" | while IFS= read -r name; do
        if [ $# -gt 0 ] && ! listed "$name" "$@"; then continue; fi
        if allowed "$name" "$allowed"; then printf '%s\n' "$name"; fi
    done
}

# Prints the SHA-256 fingerprint (colon-separated hex) of the certificate in
# FILE, or of the one on standard input when FILE is -.
certificate_fingerprint() {  # FILE
    local text
    if [ "$1" = - ]; then
        text=$(openssl x509 -noout -fingerprint -sha256 2>/dev/null) || return 1
    else
        text=$(openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null) || return 1
    fi
    printf '%s\n' "${text#*=}"
}

# Prints what the hook uses of the certificate in FILE (of the one on
# standard input when FILE is -), read by one openssl run: line 1 its SHA-256
# fingerprint, as certificate_fingerprint prints it; line 2 when it becomes
# valid and when it expires, in seconds since the epoch; then its public key
# (PEM), which key_fits takes. certificate_fact picks them out.
certificate_facts() {  # FILE
    local text fingerprint start end dates
    if [ "$1" = - ]; then set --; else set -- -in "$1"; fi
    text=$(openssl x509 "$@" -noout -fingerprint -sha256 -startdate -enddate -pubkey \
        2>/dev/null) || return 1
    fingerprint=${text%%"$NL"*} text=${text#*"$NL"}
    start=${text%%"$NL"*} text=${text#*"$NL"}
    end=${text%%"$NL"*} text=${text#*"$NL"}
    case $fingerprint$NL$start$NL$end in
        *" Fingerprint="?*"$NL"notBefore=?*"$NL"notAfter=?*) ;;
        *) return 1 ;;
    esac
    dates=$(printf '%s\n%s\n' "${start#*=}" "${end#*=}" | date -u -f - '+%s' 2>/dev/null) ||
        return 1
    printf '%s\n%s %s\n%s\n' "${fingerprint#*=}" "${dates%"$NL"*}" "${dates#*"$NL"}" "$text"
}

# Prints FACT (fingerprint, validity or public_key) of FACTS, what
# certificate_facts printed; nothing when FACTS is empty.
certificate_fact() {  # FACTS FACT
    local rest
    rest=${1#*"$NL"}
    case $2 in
        fingerprint) printf '%s\n' "${1%%"$NL"*}" ;;
        validity) printf '%s\n' "${rest%%"$NL"*}" ;;
        public_key) printf '%s\n' "${rest#*"$NL"}" ;;
    esac
}

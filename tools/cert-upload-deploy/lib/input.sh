# cert-upload-deploy: the names to install and upload, from the certificate
# and the operands. Sourced by cert-upload-deploy after settings.sh.
# shellcheck shell=dash

# Refuses a name that cannot be a file name in the certificate directory.
check_name() {  # NAME
    case $1 in
        '') die "an empty name cannot be installed" ;;
        */*) die "name '$1' holds a slash: not installed" ;;
        . | ..) die "name '$1' is a path component: not installed" ;;
        *[[:cntrl:]]*) die "name '$1' holds a control byte: not installed" ;;
    esac
}

# Prints the certificate's DNS names, one a line, each once.
certificate_names() {  # CHAIN_FILE
    local text
    if [ ! -f "$1" ] || [ ! -r "$1" ]; then die "$1: no readable certificate chain file"; fi
    command -v openssl >/dev/null || die "openssl is not installed; fix: apt install openssl"
    text=$(openssl x509 -in "$1" -noout -ext subjectAltName 2>/dev/null) ||
        die "$1: openssl cannot read a certificate from it"
    printf '%s\n' "$text" | sed 1d | awk '
        { n = split($0, part, /, /)
          for (i = 1; i <= n; i++) {
              sub(/^[[:space:]]+/, "", part[i])
              if (part[i] ~ /^DNS:/ && !seen[part[i]]++) print substr(part[i], 5)
          } }'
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
    [ -n "$all" ] || die "$chain: the certificate has no DNS names"
    for name in "$@"; do
        printf '%s\n' "$all" | grep -Fxq -- "$name" ||
            die "$chain: '$name' is not a name of the certificate"
    done
    printf '%s\n' "$all" | while IFS= read -r name; do
        if [ $# -gt 0 ] && ! listed "$name" "$@"; then continue; fi
        # shellcheck disable=SC2086 # the setting is a blank-separated list; set -f is on
        if [ -n "$allowed_names" ] && ! listed "$name" $allowed_names; then continue; fi
        printf '%s\n' "$name"
    done
}

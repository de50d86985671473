# cert-upload-deploy: messages, on the terminal and in the system log.
# Every name, path or answer shown goes through printable first.
# shellcheck shell=dash

PROG=cert-upload-deploy
LOG_TAG=cert-upload

# Prints TEXT with every byte that is not printable ASCII as \ooo, so that no
# name, path or answer can send control sequences to a terminal or the log.
printable() {  # TEXT
    case $1 in
        *[![:print:]]*)
            printf '%s' "$1" | od -An -v -tu1 | awk '
                { for (i = 1; i <= NF; i++)
                      if ($i < 32 || $i > 126 || $i == 92) printf "\\%03o", $i
                      else printf "%c", $i }
                END { print "" }' ;;
        *) printf '%s\n' "$1" ;;
    esac
}

# Writes a message to standard error and to the system log. A host without a
# log socket, or an error output that cannot be written (a full disk, a
# closed pipe), is no reason to fail: the log still gets the message.
say() {  # TEXT...
    local message
    message=$(printable "$*")
    printf '%s: %s\n' "$PROG" "$message" >&2 || :
    logger -t "$LOG_TAG" -p user.err -- "$PROG: $message" 2>/dev/null || :
}

# Writes a message to standard output and to the system log at info.
note() {  # TEXT...
    local message
    message=$(printable "$*")
    printf '%s: %s\n' "$PROG" "$message" || :
    logger -t "$LOG_TAG" -p user.info -- "$PROG: $message" 2>/dev/null || :
}

# Writes LINE as it is (already printable) to standard output and to the
# system log at PRIORITY.
relay() {  # PRIORITY LINE
    printf '%s\n' "$2" || :
    logger -t "$LOG_TAG" -p "$1" -- "$2" 2>/dev/null || :
}

#!/bin/sh
# Brings one host to the certificates handed over, in one run: the role's
# folders, the hook's settings, the service account, each chain and key
# staged, the retry, and then the hook for each certificate.
#
# The role runs it as root with `sh -s`: this file on standard input,
# followed by one line that calls
#
#   main [NAME=VALUE...] -- 'LABEL CHAIN KEY [NAME...]'...
#
# so that the account and the keys, which come in those operands, are on no
# command line of the host and in no file but their own. NAME=VALUE:
#   check=1           change nothing; say what would change
#   diff=1            show how the settings and the cron entry would change
#   force=1           install every certificate although the host has it
#   status=1          end with `HOOK status`
#   retry=1           enable cert-upload-retry.timer where systemd runs,
#                     else write CRON to /etc/cron.d/cert-upload-retry
#                     where that folder is
#   package=NAME      the package that brings the hook, and
#   version=VERSION   its version wanted (empty: any)
#   hook=PATH         the hook, cert-upload-deploy
#   staging=DIR       where the copies handed over are kept (root, 0700)
#   account=, settings=, cron=   the files' contents, base64
# Each operand after -- is one certificate: its label, its chain and its
# key base64 ("-": without a key; a key staged before is then removed), and
# the names to install it under, separated by blanks (none holds one).
#
# A file that the host has already, root's and of its mode, is not written
# again; any other is written whole (a copy, then renamed over it). Lines:
#   created=DIR, fixed=DIR   a folder made, or its owner or mode put right
#   changed=FILE, removed=FILE   a file written, or a stale key removed
#   changed=cert-upload-retry.timer   the timer enabled and started
#   diff: LINE               (diff=1) the settings' and cron entry's diff
#   package=current|wanted   whether the host has the package wanted
# With check=1 each of them says what would be done, and nothing is.
# Where the package is wanted (and not check=1) the run ends there: the
# role installs it and runs this again. Then, for each certificate, it asks
# the hook whether the host has it already, `HOOK current [--key KEY] CHAIN
# [NAME...]`, and runs `HOOK install [--key KEY] CHAIN [NAME...]` when the
# hook says it does not (status 3), or with force=1 whenever `current` does
# not refuse the pair. The hook decides, with its own checks of the
# certificate directory and the pending names; this script reads none of
# their files. A line for each certificate, and the hook's own lines:
#   sync-certificates: current LABEL        the host has it; nothing done
#   sync-certificates: installed LABEL      installed and uploaded
#   sync-certificates: would install LABEL  (check=1) not current
#   sync-certificates: pending LABEL        installed (or recorded) but not
#                                           uploaded: its names are pending,
#                                           for the host's own retry
#   sync-certificates: failed LABEL         the host refused it for a reason
#                                           of its own (a directory another
#                                           user can write, say); nothing done
#   sync-certificates: refused LABEL        the hook refuses the pair itself,
#                                           as every host would
# then, last (also where a folder or file could not be written first), "sync-certificates: outcome: " and those words on one line,
# with the SHA-256 fingerprint that each name is served with when status
# checks that (check_served).
#
# Exit status: 0 all current or installed; 2 a pair is refused (stop the
# rollout: every host refuses it); 1 any other failure, the host's own (a
# file that cannot be written among them). With check=1 it runs no install,
# and asks `current` about the pair handed over (a private copy, removed at
# the end), also where the package, and so the hook, is not installed yet:
# then each certificate would be installed. With status=1 it ends with
# `HOOK status`, the hook's own check of the host, and exits 1 when that
# finds something CRITICAL (its status 2) or cannot run (3); its WARNING
# lines (status 1) fail nothing. The hook gets /dev/null for its input.

# shellcheck shell=dash # Debian's /bin/sh; `local` is in bash and busybox sh too
set -eu
set -f
umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL

ACCOUNT=/etc/cert-upload/account
SETTINGS=/etc/cert-upload/deploy.conf
CRON=/etc/cron.d/cert-upload-retry
TIMER=cert-upload-retry.timer
# `HOOK current`'s status for a certificate that is not installed as handed
# over, and the line it ends a refusal of the pair's own content with.
NOT_CURRENT=3
PAIR_REFUSED="current: the chain, key or names given are refused, on any host alike"
# This script's exit status for a pair that every host refuses.
REFUSED=2

# A folder of root's, of MODE: made, or its owner and mode put right.
folder() {  # MODE DIR
    if [ -L "$2" ]; then
        echo "sync-certificates: $2: a symbolic link where the role's folder belongs; fix: remove it" >&2
        exit 1
    elif [ ! -d "$2" ]; then
        if [ -z "$check" ]; then
            # Folders above it as a package would make them.
            (umask 022 && mkdir -p -- "$2")
            chmod "$1" -- "$2"
        fi
        echo "created=$2"
    elif [ "$(stat -c '%a %u %g' -- "$2")" != "$1 0 0" ]; then
        if [ -z "$check" ]; then
            chown 0:0 -- "$2"
            chmod "$1" -- "$2"
        fi
        echo "fixed=$2"
    fi
}

# FILE holds what DATA (base64) decodes to, root's and of MODE; with SHOW,
# its diff is shown (never for the account or a key).
put() {  # FILE MODE DATA [SHOW]
    local file mode data old
    file=$1 mode=$2 data=$3
    # Only a regular file is read: nothing waits on a FIFO in its place.
    if [ -f "$file" ] && [ ! -L "$file" ] &&
        [ "$(stat -c '%a %u %g' -- "$file")" = "$mode 0 0" ] &&
        printf %s "$data" | base64 -d | cmp -s -- - "$file"; then
        return 0
    fi
    echo "changed=$file"
    if [ -n "$diff" ] && [ -n "${4:-}" ]; then
        if [ -f "$file" ] && [ ! -L "$file" ]; then old=$file; else old=/dev/null; fi
        printf %s "$data" | base64 -d |
            diff -u --label "$file" --label "$file" -- "$old" - | sed 's/^/diff: /' || :
    fi
    if [ -n "$check" ]; then return 0; fi
    # A private copy beside it (mktemp makes it 0600), renamed over it: the
    # file is never seen half written or with another mode.
    # (Named for finish, which removes it if a step fails.)
    temporary=$(mktemp -- "${file%/*}/.${file##*/}.XXXXXX")
    printf %s "$data" | base64 -d >"$temporary"
    chmod "$mode" -- "$temporary"
    mv -f -T -- "$temporary" "$file"
    temporary=''
}

# The package wanted, by dpkg's status.
package_current() {  # PACKAGE VERSION
    local installed
    installed=$(dpkg-query -W -f '${db:Status-Status} ${Version}' -- "$1" 2>/dev/null) ||
        return 1
    case $installed in
        "installed $2") return 0 ;;
        "installed "*) [ -z "$2" ] ;;
        *) return 1 ;;
    esac
}

# The retry: the timer where systemd runs, else cron's entry.
retry_runs() {  # CRON-DATA
    if [ -d /run/systemd/system ]; then
        if ! systemctl --quiet is-enabled "$TIMER" 2>/dev/null ||
            ! systemctl --quiet is-active "$TIMER" 2>/dev/null; then
            echo "changed=$TIMER"
            if [ -z "$check" ] && ! systemctl --quiet enable --now "$TIMER"; then
                echo "sync-certificates: $TIMER could not be enabled and started: no retry on this host" >&2
                return 1
            fi
        fi
    elif [ -d "${CRON%/*}" ]; then
        put "$CRON" 644 "$1" show
    fi
}

# One certificate: runs the hook unless the host has it already; prints its
# word (see the usage above) and returns 0, 1 for the host's own failure or
# REFUSED.
sync_certificate() {  # CHAIN KEY LABEL [NAME...]
    local chain key label answer
    chain=$1 key=$2 label=$3
    shift 3
    # In check mode the package may not be installed yet, or be an older
    # one without `current` (usage, status 2), which the run replaces first.
    if [ -n "$check" ] && [ ! -x "$hook" ]; then
        echo "sync-certificates: would install $label"
        return 0
    fi
    # The hook's error lines, kept to tell a refused pair by its last line.
    errors=$(mktemp)
    answer=0
    "$hook" current ${key:+--key "$key"} "$chain" "$@" </dev/null 2>"$errors" || answer=$?
    cat -- "$errors" >&2
    if [ "$answer" -eq 1 ] && [ "$(tail -n 1 -- "$errors")" = "${hook##*/}: $PAIR_REFUSED" ]; then
        answer=refused
    fi
    rm -f -- "$errors"
    errors=''
    case $answer in
        0) if [ -z "$force" ]; then
               echo "sync-certificates: current $label"
               return 0
           fi ;;
        "$NOT_CURRENT") ;;
        refused)
            echo "sync-certificates: refused $label"
            return "$REFUSED" ;;
        2) if [ -z "$check" ]; then
               echo "sync-certificates: failed $label"
               return 1
           fi ;;
        *)
            echo "sync-certificates: failed $label"
            return 1 ;;
    esac
    if [ -n "$check" ]; then
        echo "sync-certificates: would install $label"
        return 0
    fi
    if ! "$hook" install ${key:+--key "$key"} "$chain" "$@" </dev/null; then
        echo "sync-certificates: pending $label"
        return 1
    fi
    echo "sync-certificates: installed $label"
}

# One certificate's files staged (in check mode, compared, and copied to
# the private folder that `current` is asked about).
stage() {  # LABEL CHAIN KEY [NAME...]
    put "$staging/$1.pem" 600 "$2"
    if [ "$3" != - ]; then
        put "$staging/$1.key" 600 "$3"
    elif [ -e "$staging/$1.key" ] || [ -L "$staging/$1.key" ]; then
        # Handed over without a key now: the hook must not get the old one.
        echo "removed=$staging/$1.key"
        if [ -z "$check" ]; then rm -f -- "$staging/$1.key"; fi
    fi
    if [ -n "$check" ]; then
        printf %s "$2" | base64 -d >"$copies/$1.pem"
        if [ "$3" != - ]; then printf %s "$3" | base64 -d >"$copies/$1.key"; fi
    fi
}

# One certificate's operand, its files staged: sync_certificate.
sync_operand() {  # LABEL CHAIN KEY [NAME...]
    local label key
    label=$1 key=''
    if [ "$3" != - ]; then key=${copies:-$staging}/$1.key; fi
    shift 3
    sync_certificate "${copies:-$staging}/$label.pem" "$key" "$label" "$@"
}

# The outcome line: each certificate's word, and each served fingerprint
# with its names, from the lines on standard input.
outcome() {
    awk '
        /^sync-certificates: / {
            line = $0; sub(/^sync-certificates: /, "", line)
            words = words (words == "" ? "" : ", ") line
        }
        /^OK: .* served as installed \(served SHA256 [0-9A-F:]+\)$/ {
            fingerprint = $NF; sub(/\)$/, "", fingerprint)
            if (!(fingerprint in names)) order[++count] = fingerprint
            names[fingerprint] = names[fingerprint] " " $2
        }
        END {
            served = ""
            for (i = 1; i <= count; i++)
                served = served (i > 1 ? "," : "") " SHA256 " order[i] " for" names[order[i]]
            print "sync-certificates: outcome: " words (served == "" ? "" : "; served" served)
        }'
}

# At the exit: the scratch files removed, and an outcome where the run
# failed before the hook had the certificates.
finish() {  # STATUS
    rm -rf -- "$report" ${copies:+"$copies"} ${temporary:+"$temporary"} ${errors:+"$errors"}
    if [ "$1" -ne 0 ] && [ -z "$handed" ]; then
        echo "sync-certificates: outcome: nothing handed over: a folder or file of the role's cannot be written here"
    fi
}

main() {
    local retry status package version staging account settings cron
    local certificate failed answer verdict
    check='' diff='' force='' retry='' status='' package='' version=''
    hook='' staging='' account='' settings='' cron=''
    while [ "$1" != -- ]; do
        case $1 in
            check=*) check=${1#*=} ;;
            diff=*) diff=${1#*=} ;;
            force=*) force=${1#*=} ;;
            retry=*) retry=${1#*=} ;;
            status=*) status=${1#*=} ;;
            package=*) package=${1#*=} ;;
            version=*) version=${1#*=} ;;
            hook=*) hook=${1#*=} ;;
            staging=*) staging=${1#*=} ;;
            account=*) account=${1#*=} ;;
            settings=*) settings=${1#*=} ;;
            cron=*) cron=${1#*=} ;;
            *) echo "sync-certificates: unknown operand ${1%%=*}" >&2; exit 1 ;;
        esac
        shift
    done
    shift
    copies='' temporary='' errors='' report=$(mktemp) handed=''
    trap 'finish $?' EXIT
    # Stopped (cert_upload_host_timeout, say): the scratch files go too.
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    trap 'exit 130' INT

    folder 755 "${SETTINGS%/*}"
    folder 700 "$staging"
    put "$SETTINGS" 644 "$settings" show
    put "$ACCOUNT" 600 "$account"
    # In check mode `current` is asked about private copies of what is
    # handed over, not the staged ones it would replace: in the staging
    # folder, beside them, where it is root's alone. A real run removes
    # those that a killed one left.
    if [ -z "$check" ]; then
        set +f
        rm -rf -- "$staging"/.check.*
        set -f
    elif [ -d "$staging" ] && [ ! -L "$staging" ] &&
        [ "$(stat -c '%a %u %g' -- "$staging")" = "700 0 0" ]; then
        copies=$(mktemp -d -- "$staging/.check.XXXXXX")
    else
        copies=$(mktemp -d)
    fi
    for certificate in "$@"; do
        # shellcheck disable=SC2086 # blank-separated; set -f is on
        stage $certificate
    done
    if package_current "$package" "$version"; then
        echo "package=current"
    else
        echo "package=wanted"
        if [ -z "$check" ]; then exit 0; fi
    fi

    handed=1 failed=0
    for certificate in "$@"; do
        answer=0
        # shellcheck disable=SC2086 # blank-separated; set -f is on
        sync_operand $certificate >>"$report" || answer=$?
        if [ "$answer" -eq "$REFUSED" ]; then
            failed=$REFUSED
        elif [ "$answer" -ne 0 ] && [ "$failed" -eq 0 ]; then
            failed=1
        fi
    done
    # The retry, after the certificates: a timer that cannot start holds
    # none of them back, and fails the host.
    if [ -n "$retry" ] && ! retry_runs "$cron" >>"$report" && [ "$failed" -eq 0 ]; then
        failed=1
    fi
    if [ -n "$status" ] && [ "$failed" -ne "$REFUSED" ]; then
        verdict=0
        "$hook" status </dev/null >>"$report" || verdict=$?
        if [ "$verdict" -ge 2 ] && [ "$failed" -eq 0 ]; then failed=1; fi
    fi
    cat -- "$report"
    outcome <"$report"
    exit "$failed"
}

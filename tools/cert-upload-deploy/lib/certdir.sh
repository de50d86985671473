# cert-upload-deploy: the service's certificate folder, which check_cert_dir
# (trust.sh) has checked: what is read there, and the key and chain put in
# place. OWNER, where a function takes it, is what check_cert_dir printed:
# empty when the folder is root's, else uid:gid:seconds:user, the service
# user whom everything done there runs as, so that it reaches no further
# than that user may anyway, and how long root lets each such command run.
# shellcheck shell=dash

CERT_DIR=/opt/quorvane/config/webadmin/conf/certs
# All of the environment that a command run as the service user gets: that
# user reads the environment of its own processes, and the client's may
# hold a secret (a DNS provider's token that lego exports).
CLEAN_PATH=/usr/sbin:/usr/bin:/sbin:/bin

# Prints field N (1 uid, 2 gid, 3 seconds, 4 user) of OWNER.
owner_field() {  # OWNER N
    printf '%s\n' "$1" | cut -d : -f "$2"
}

# Prints setpriv's options that make a command OWNER's: its uid and its
# group, and no other group.
owner_ids() {  # OWNER
    printf -- '--reuid=%s --regid=%s --clear-groups\n' "$(owner_field "$1" 1)" \
        "$(owner_field "$1" 2)"
}

# Runs COMMAND in place of the calling (sub)shell: call it in a subshell, a
# pipeline or a command substitution, never in the hook's own shell. As it
# is when OWNER is empty; else as OWNER, from a clean environment (CLEAN_PATH
# and LC_ALL alone), and killed by root's timeout after OWNER's seconds, so
# that the user, who may stop their own processes, cannot hold the hook.
exec_as_owner() {  # OWNER COMMAND...
    local owner
    owner=$1
    shift
    if [ -n "$owner" ]; then
        # shellcheck disable=SC2046 # owner_ids prints fixed words of digits; set -f is on
        set -- timeout -s KILL "$(owner_field "$owner" 3)" env -i PATH="$CLEAN_PATH" LC_ALL=C \
            setpriv $(owner_ids "$owner") -- "$@"
    fi
    exec "$@"
}

# A private folder of root's (mode 0700, mktemp) for what the commands run
# as the service user write: the entry makes it (make_step_dir) before any
# command runs, and its exit trap removes it.
step_dir=

# Prints a new private folder for step_dir.
make_step_dir() {
    mktemp -d /tmp/cert-upload-deploy.XXXXXX
}

# Runs COMMAND as exec_as_owner does, in a subshell, and says so when root
# killed it; returns COMMAND's status (137 when killed). Its standard input
# is /dev/null and its standard output OUTPUT (a private file of root's, or
# /dev/null); as OWNER its error output goes to a private file in step_dir,
# whose start root writes to standard error once it ended
# (relay_step_errors). So no descriptor of root's caller (a terminal, a pipe
# read to its end) and no pipe that root waits on reaches that user, who may
# copy the descriptors of their own processes.
as_owner() {  # OWNER OUTPUT COMMAND...
    local owner output errors status
    owner=$1 output=$2
    shift 2
    status=0
    if [ -z "$owner" ]; then
        (exec_as_owner '' "$@") </dev/null >"$output" || status=$?
        return "$status"
    fi
    if ! errors=$(mktemp "$step_dir/errors.XXXXXX"); then
        say "$step_dir: cannot create a file"
        return 1
    fi
    (exec_as_owner "$owner" "$@") </dev/null >"$output" 2>"$errors" || status=$?
    relay_step_errors "$errors"
    rm -f -- "$errors"
    if [ "$status" -eq 137 ]; then
        say "$1, run as $(owner_field "$owner" 4), killed after $(owner_field "$owner" 3) s (the timeout setting)"
    fi
    return "$status"
}

# Writes the first 4 KiB of FILE, a step's error output, to standard error,
# each byte that is no printable character as \OOO: read from a regular file
# after the step ended, it cannot hold the hook.
relay_step_errors() {  # FILE
    [ -s "$1" ] || return 0
    head -c 4096 <"$1" | od -An -v -tu1 | awk '
        { for (i = 1; i <= NF; i++)
              if ($i == 10) { print ""; open = 0 }
              else { open = 1; if ($i < 32 || $i > 126) printf "\\%03o", $i; else printf "%c", $i } }
        END { if (open) print "" }' >&2 || :
}

# Removes the temporary files a killed run left in the folder; call it with
# the lock held. Says why and returns 1 when it cannot.
remove_cert_leftovers() {  # OWNER
    local owner
    owner=$1
    set +f
    set -- "$CERT_DIR"/.cert-upload-deploy.??????
    set -f
    if ! as_owner "$owner" /dev/null rm -f -- "$@"; then
        say "$CERT_DIR: the temporary files a killed run left there cannot be removed"
        return 1
    fi
}

# Writes FILE of the folder to standard output: read once, opened without
# following a link and without waiting (a FIFO swapped in gives nothing, it
# holds nothing), at most LIMIT bytes (1 MiB). As OWNER, that user's dd
# writes it into a private file in step_dir (as_owner), which root reads
# once dd ended: no pipe that user could hold open reaches root.
read_cert_file() {  # OWNER FILE [LIMIT]
    local copy status
    if [ -z "$1" ]; then
        dd if="$CERT_DIR/$2" iflag=nonblock,nofollow bs="${3:-1048576}" count=1 status=none \
            </dev/null 2>/dev/null
        return
    fi
    if ! copy=$(mktemp "$step_dir/copy.XXXXXX"); then
        say "$step_dir: cannot create a file"
        return 1
    fi
    status=0
    as_owner "$1" "$copy" dd if="$CERT_DIR/$2" iflag=nonblock,nofollow bs="${3:-1048576}" \
        count=1 status=none 2>/dev/null || status=$?
    if [ "$status" -eq 0 ]; then head -c "${3:-1048576}" <"$copy" || status=$?; fi
    rm -f -- "$copy"
    return "$status"
}

# Whether NAME's installed NAME.key, if there is one, is the private key of
# the certificate whose public key is CHAIN_PUBLIC (certificate_facts), in
# the chain LABEL; read once, as read_cert_file reads, straight into the
# pair check (key_fits). Says why and returns 1 when it is not.
installed_key_fits() {  # OWNER NAME CHAIN_PUBLIC LABEL
    local key
    key=$CERT_DIR/$2.key
    if [ ! -e "$key" ] && [ ! -L "$key" ]; then return 0; fi
    check_plain_file "$key" "; $2 not installed (fix: remove it, or pass the key with --key)" ||
        return 1
    if ! read_cert_file "$1" "$2.key" $((KEY_LIMIT + 1)) | key_fits "$3"; then
        say "$key: not the private key of the certificate in $4; $2 not installed (fix: pass the new key with --key)"
        return 1
    fi
}

# Prints the owner (uid:gid, or nothing) and the mode a new TARGET gets: an
# existing file's, else OWNER_IF_NEW and MODE; no owner when the service
# user writes (RUN_OWNER not empty). A TARGET that is a symbolic link is
# refused (check_not_link).
kept_owner_mode() {  # TARGET OWNER_IF_NEW MODE RUN_OWNER
    local owner mode info
    check_not_link "$1" || return 1
    owner=$2 mode=$3
    if [ -f "$1" ] && info=$(stat -c '%u:%g %a' -- "$1"); then
        owner=${info% *} mode=${info#* }
    fi
    if [ -n "$4" ]; then owner=''; fi
    printf '%s %s\n' "$owner" "$mode"
}

# Puts NAME's key (when KEY_FILE is not empty) and its chain in place: both
# are written to temporary files in the folder first (owner-only from their
# first byte: mktemp), then renamed into place, the key first, so the service
# never finds a new chain beside an old key, and a failure before the renames
# (a full disk) changes nothing. An existing file keeps its mode, and its
# owner and group when root writes; a key never keeps read or write for
# others. A new key is 0600 with the folder's owner and group, a new chain
# 0644. A target that is a symbolic link is refused, not followed. Says why
# and returns 1 when it cannot.
install_pair() {  # OWNER CHAIN_FILE KEY_FILE NAME
    local key_target key_owner key_mode kept chain_target chain_owner chain_mode output status \
        problem
    key_target='' key_owner='' key_mode=''
    if [ -n "$3" ]; then
        key_target=$CERT_DIR/$4.key
        kept=$(kept_owner_mode "$key_target" "$(stat -c %u:%g -- "$CERT_DIR")" 0600 "$1") ||
            return 1
        key_owner=${kept% *} key_mode=$(printf '%o' $((0${kept#* } & ~07)))
    fi
    chain_target=$CERT_DIR/$4.pem
    kept=$(kept_owner_mode "$chain_target" '' 0644 "$1") || return 1
    chain_owner=${kept% *} chain_mode=${kept#* }
    if ! output=$(mktemp "$step_dir/problem.XXXXXX"); then
        say "$step_dir: cannot create a file; nothing of $4 installed"
        return 1
    fi
    # Writes what failed into OUTPUT, and nothing when both are in place; the
    # chain comes on descriptor 4, the key on 3, standard input is /dev/null.
    status=0
    # shellcheck disable=SC2016 # the inner shell expands its own operands
    as_owner "$1" "$output" /bin/sh -c '
        dir=$1 key=$2 chain=$5 name=$8 made_key="" made_chain=""
        # Says what failed, removes what was made, and ends.
        fail() {  # TEXT
            printf "%s\n" "$1"
            rm -f -- "$made_key" "$made_chain"
            exit 1
        }
        # Writes descriptor FD to a new temporary file (printed) for TARGET
        # with OWNER and MODE.
        make() {  # FD TARGET OWNER MODE
            made=$(mktemp "$dir/.cert-upload-deploy.XXXXXX") ||
                fail "$dir: cannot create a file; nothing of $name installed"
            cat <&"$1" >"$made" || { rm -f -- "$made"; fail "$2: cannot write it; nothing of $name installed"; }
            if { [ -n "$3" ] && ! chown -- "$3" "$made"; } || ! chmod -- "$4" "$made"; then
                rm -f -- "$made"
                fail "$2: cannot take over its owner and mode; nothing of $name installed"
            fi
        }
        if [ -n "$key" ]; then
            make 3 "$key" "$3" "$4"
            made_key=$made
        fi
        make 4 "$chain" "$6" "$7"
        made_chain=$made
        if [ -n "$key" ] && ! mv -fT -- "$made_key" "$key"; then
            fail "$key: cannot be replaced; nothing of $name installed"
        fi
        mv -fT -- "$made_chain" "$chain" || fail "$chain: cannot be replaced"' sh \
        "$CERT_DIR" "$key_target" "$key_owner" "$key_mode" "$chain_target" "$chain_owner" \
        "$chain_mode" "$4" 4<"$2" 3<"${3:-/dev/null}" || status=$?
    problem=$(head -c 4096 <"$output") || problem=''
    rm -f -- "$output"
    if [ "$status" -ne 0 ]; then problem=${problem:-"$chain_target: cannot be replaced"}; fi
    [ -z "$problem" ] && return 0
    say "$problem"
    return 1
}

#!/bin/sh
# Usage: probe-host.sh PACKAGE STAGING [check]
#
# Makes the hook's settings folder /etc/cert-upload (mode 0755) and the
# staging folder STAGING (mode 0700), both root's, and prints what it did:
# "created=DIR" or "fixed=DIR" (owner or mode put right); with "check" it
# changes nothing and prints what it would do. Then prints
# "package=" with dpkg's status and version of PACKAGE ("installed 1.0.0";
# "missing" when dpkg does not know it), and "manager=systemd" where systemd
# runs; "settings=SHA1 MODE UID GID" of /etc/cert-upload/deploy.conf,
# "cron=SHA1 MODE UID GID" of /etc/cron.d/cert-upload-retry and "cron.d"
# where that folder is, and
# for each file staged "staged=FILE SHA1 MODE UID GID", so the role copies
# only what differs. The role runs it as root with `sh -s`, the
# script on standard input.

# shellcheck shell=dash
set -eu
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL

check=${3:-}
for want in "755 /etc/cert-upload" "700 $2"; do
    mode=${want%% *} dir=${want#* }
    if [ ! -d "$dir" ]; then
        if [ -z "$check" ]; then
            mkdir -p -- "$dir"
            chmod "$mode" -- "$dir"
        fi
        echo "created=$dir"
    elif [ "$(stat -c '%a %u %g' -- "$dir")" != "$mode 0 0" ]; then
        if [ -z "$check" ]; then
            chown 0:0 -- "$dir"
            chmod "$mode" -- "$dir"
        fi
        echo "fixed=$dir"
    fi
done
for known in settings=/etc/cert-upload/deploy.conf cron=/etc/cron.d/cert-upload-retry; do
    file=${known#*=}
    if [ -f "$file" ] && [ ! -L "$file" ]; then
        echo "${known%%=*}=$(sha1sum <"$file" | cut -d ' ' -f 1) $(stat -c '%a %u %g' -- "$file")"
    fi
done
status=$(dpkg-query -W -f '${db:Status-Status} ${Version}' -- "$1" 2>/dev/null) ||
    status=missing
echo "package=$status"
if [ -d /run/systemd/system ]; then echo "manager=systemd"; fi
if [ -d /etc/cron.d ]; then echo "cron.d"; fi
set +f
for file in "$2"/*; do
    if [ -f "$file" ] && [ ! -L "$file" ]; then
        echo "staged=${file##*/} $(sha1sum <"$file" | cut -d ' ' -f 1) $(stat -c '%a %u %g' -- "$file")"
    fi
done

#!/bin/bash
# Builds the install tree and the Debian package from a configured and built
# tree, and checks what a user gets: the files and their modes, the declared
# dependencies, a binary that runs from the unpacked package, and the renewal
# hook with its page and retry units (no account file, no secret). Given a
# DEB_DIR (where scripts/build-deb wrote the package), checks the package
# there instead of building one with cpack, and leaves the install tree out.
#
# Usage: package_test.sh BUILD_DIR MAN_PAGE VERSION UNIT_DIR [DEB_DIR]
#   UNIT_DIR: where the package has its systemd units.
set -u

build_dir=$1
man_page=$2
version=$3
unit_dir=$4
deb_dir=${5:-}
# The hook's sources, beside the tool's folder.
deploy_dir=${man_page%/cert-upload/man/cert-upload.1}/cert-upload-deploy

# shellcheck source=SCRIPTDIR/checks.sh
. "$(dirname "$0")/checks.sh"

for tool in cmake cpack dpkg-deb dpkg-shlibdeps file zcat; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The page that ships must be the page in the source tree.
check_man_page() {  # WHERE GZ_FILE [SOURCE]
  local source=${3:-$man_page}
  if [ ! -f "$2" ]; then
    fail "$1: no manual page at ${2#"$scratch"/}"
  elif zcat "$2" | cmp -s - "$source"; then
    pass "$1: manual page is the current ${source##*/}"
  else
    fail "$1: manual page differs from $source"
  fi
}

# The hook as written, its page, and units that run the hook where it lies.
check_deploy() {  # WHERE ROOT PREFIX UNIT_DIR
  local root=$2 prefix=$3 units=$4 unit step
  if cmp -s "$root$prefix/sbin/cert-upload-deploy" "$deploy_dir/cert-upload-deploy" &&
     [ -x "$root$prefix/sbin/cert-upload-deploy" ]; then
    pass "$1: sbin/cert-upload-deploy is the current hook"
  else
    fail "$1: no executable sbin/cert-upload-deploy matching the source"
  fi
  for step in "$deploy_dir"/lib/*.sh "$deploy_dir"/lib/cmd/*.sh; do
    step=${step#"$deploy_dir"/lib/}
    if cmp -s "$root$prefix/lib/cert-upload-deploy/$step" "$deploy_dir/lib/$step"; then
      pass "$1: lib/cert-upload-deploy/$step is the current one"
    else
      fail "$1: lib/cert-upload-deploy/$step missing or not the source's"
    fi
  done
  if grep -qx "CERT_UPLOAD_VERSION=$version" "$root$prefix/lib/cert-upload-deploy/version.sh"; then
    pass "$1: lib/cert-upload-deploy/version.sh says $version"
  else
    fail "$1: lib/cert-upload-deploy/version.sh does not say $version"
  fi
  check_man_page "$1" "$root$prefix/share/man/man8/cert-upload-deploy.8.gz" \
    "$deploy_dir/man/cert-upload-deploy.8"
  unit=$root$units/cert-upload-retry.service
  if grep -qx "ExecStart=$prefix/sbin/cert-upload-deploy retry" "$unit" 2>/dev/null; then
    pass "$1: cert-upload-retry.service runs $prefix/sbin/cert-upload-deploy retry"
  else
    fail "$1: cert-upload-retry.service missing or runs another command"
  fi
  unit=$root$units/cert-upload-retry.timer
  if grep -qx "OnCalendar=hourly" "$unit" 2>/dev/null &&
     grep -qx "Persistent=true" "$unit" && grep -q "^RandomizedDelaySec=" "$unit"; then
    pass "$1: cert-upload-retry.timer: hourly, persistent, randomized"
  else
    fail "$1: cert-upload-retry.timer missing or not hourly, persistent and randomized"
  fi
}

# --- cmake --install -------------------------------------------------------
prefix=$scratch/prefix
if [ -n "$deb_dir" ]; then
  : # the package's own build made it
elif cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  if [ -x "$prefix/bin/cert-upload" ]; then
    pass "install: bin/cert-upload"
  else
    fail "install: no executable bin/cert-upload"
  fi
  check_man_page install "$prefix/share/man/man1/cert-upload.1.gz"
  check_deploy install "" "$prefix" "$prefix/lib/systemd/system"
else
  cat "$scratch/install.log"
  fail "cmake --install failed"
fi

# --- the Debian package ----------------------------------------------------
# cpack's output into the scratch folder, so runs never see each other's
# packages.
if [ -n "$deb_dir" ]; then
  mkdir "$scratch/out"
  cp "$deb_dir"/cert-upload_*.deb "$scratch/out/"
elif ! (cd "$build_dir" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB failed"
  exit 1
fi
debs=("$scratch"/out/cert-upload_"$version"_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  ls -l "$scratch/out"
  fail "expected one cert-upload_${version}_*.deb"
  exit 1
fi
deb=${debs[0]}
pass "package: ${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
arch=$(dpkg --print-architecture)
for expected in "Package=cert-upload" "Version=$version" "Architecture=$arch"; do
  name=${expected%%=*}
  value=$(field "$name")
  if [ "$value" = "${expected#*=}" ]; then
    pass "control: $name: $value"
  else
    fail "control: $name is '$value', expected '${expected#*=}'"
  fi
done
for name in Maintainer Description; do
  if [ -n "$(field "$name")" ]; then
    pass "control: $name present"
  else
    fail "control: no $name"
  fi
done

# The C++ runtime is linked in, so the C library is all the binary may need:
# anything more would be missing on a machine that only has the package.
depends=$(field Depends)
# shellcheck disable=SC2020 # two separators, "," and "|", each made a line feed
dependency_names=$(printf '%s\n' "$depends" | tr ',|' '\n\n' |
  sed -e 's/([^)]*)//g' -e 's/:any//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u)
if [ "$dependency_names" = libc6 ]; then
  pass "control: Depends: $depends"
else
  fail "control: Depends should name libc6 only, is '$depends'"
fi

# The hook reads certificates with openssl and checks the service's listener
# with ss, which the tool does not need.
recommends=$(field Recommends)
if [ "$recommends" = "openssl, iproute2" ]; then
  pass "control: Recommends: $recommends"
else
  fail "control: Recommends should be 'openssl, iproute2', is '$recommends'"
fi

# Exactly these files, owned by root, with the modes a user expects: nothing
# under /etc (no account file, no settings), no configuration files.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $NF }' | sort)
expected_files=$(printf '%s\n' \
  "-rw-r--r-- root/root ./usr/share/man/man1/cert-upload.1.gz" \
  "-rw-r--r-- root/root ./usr/share/man/man8/cert-upload-deploy.8.gz" \
  "-rw-r--r-- root/root .$unit_dir/cert-upload-retry.service" \
  "-rw-r--r-- root/root .$unit_dir/cert-upload-retry.timer" \
  "-rw-r--r-- root/root ./usr/share/doc/cert-upload/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/cert-upload/changelog.gz" \
  "-rwxr-xr-x root/root ./usr/sbin/cert-upload-deploy" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/certdir.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/certificate.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/cmd/deploy.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/cmd/install.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/cmd/retry.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/cmd/status.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/cmd/current.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/key.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/log.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/metrics.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/pending.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/served.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/settings.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/trust.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/upload.sh" \
  "-rw-r--r-- root/root ./usr/lib/cert-upload-deploy/version.sh" \
  "-rw-r--r-- root/root ./usr/share/cert-upload/prometheus/cert-upload.rules.yml" \
  "-rwxr-xr-x root/root ./usr/bin/cert-upload" | sort)
if [ "$files" = "$expected_files" ]; then
  pass "contents: the tool, the hook and its steps, both pages, the two units, the alerting rules, copyright, changelog"
else
  fail "contents differ; got:"
  printf '  %s\n' "$files"
fi

# The hook's settings folder, root's, readable by all and empty: the
# operator writes the account file.
etc=$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/etc\// { print $1, $2, $6 }')
if [ "$etc" = "$(printf '%s\n' "drwxr-xr-x root/root ./etc/" "drwxr-xr-x root/root ./etc/cert-upload/")" ]; then
  pass "contents: /etc/cert-upload/, root's, 0755, empty"
else
  fail "contents: /etc should hold only an empty /etc/cert-upload/ (root, 0755); has:"
  printf '  %s\n' "$etc"
fi

if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q conffiles; then
  fail "package: ships configuration files"
else
  pass "package: no configuration files"
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
check_man_page package "$root/usr/share/man/man1/cert-upload.1.gz"
check_deploy package "$root" /usr "$unit_dir"

binary=$root/usr/bin/cert-upload
if file -b "$binary" | grep -q 'ELF.*, stripped'; then
  pass "package: binary is stripped"
else
  fail "package: binary is not a stripped ELF file: $(file -b "$binary")"
fi

# The unpacked binary runs: too few operands give the usage line with the
# invocation name as typed, nothing on standard output, and status 1.
usage="Usage: $binary <username> <password> <domain> [domain...]"
for operands in "" "user" "user password"; do
  # shellcheck disable=SC2086 # the operands are meant to split
  "$binary" $operands >"$scratch/out.txt" 2>"$scratch/err.txt"
  status=$?
  label="run with ${operands:-no operands}"
  if [ "$status" -ne 1 ]; then
    fail "$label: status $status, expected 1"
  elif [ -s "$scratch/out.txt" ]; then
    fail "$label: wrote to standard output: $(cat "$scratch/out.txt")"
  elif ! printf '%s\n' "$usage" | cmp -s - "$scratch/err.txt"; then
    fail "$label: standard error is '$(cat "$scratch/err.txt")', expected '$usage'"
  else
    pass "$label: usage line, status 1"
  fi
done

finish "package"

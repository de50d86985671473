#!/bin/bash
# Builds the install tree and the Debian package from a configured and built
# tree, and checks what a user gets: the files and their modes, the declared
# dependencies, and a binary that runs from the unpacked package.
#
# Usage: package_test.sh BUILD_DIR MAN_PAGE VERSION
set -u

build_dir=$1
man_page=$2
version=$3

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

for tool in cmake cpack dpkg-deb dpkg-shlibdeps file zcat; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The page that ships must be the page in the source tree.
check_man_page() {  # WHERE GZ_FILE
  if [ ! -f "$2" ]; then
    fail "$1: no manual page at ${2#"$scratch"/}"
  elif zcat "$2" | cmp -s - "$man_page"; then
    pass "$1: manual page is the current cert-upload.1"
  else
    fail "$1: manual page differs from $man_page"
  fi
}

# --- cmake --install -------------------------------------------------------
prefix=$scratch/prefix
if cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  if [ -x "$prefix/bin/cert-upload" ]; then
    pass "install: bin/cert-upload"
  else
    fail "install: no executable bin/cert-upload"
  fi
  check_man_page install "$prefix/share/man/man1/cert-upload.1.gz"
else
  cat "$scratch/install.log"
  fail "cmake --install failed"
fi

# --- cpack -G DEB ----------------------------------------------------------
# Output into the scratch folder, so runs never see each other's packages.
if ! (cd "$build_dir" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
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
dependency_names=$(printf '%s\n' "$depends" | tr ',|' '\n\n' |
  sed -e 's/([^)]*)//g' -e 's/:any//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u)
if [ "$dependency_names" = libc6 ]; then
  pass "control: Depends: $depends"
else
  fail "control: Depends should name libc6 only, is '$depends'"
fi

# Exactly the two files, owned by root, with the modes a user expects.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $NF }' | sort)
expected_files=$(printf '%s\n' \
  "-rw-r--r-- root/root ./usr/share/man/man1/cert-upload.1.gz" \
  "-rwxr-xr-x root/root ./usr/bin/cert-upload" | sort)
if [ "$files" = "$expected_files" ]; then
  pass "contents: usr/bin/cert-upload and usr/share/man/man1/cert-upload.1.gz"
else
  fail "contents differ; got:"
  printf '  %s\n' "$files"
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
check_man_page package "$root/usr/share/man/man1/cert-upload.1.gz"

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

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"

#!/bin/bash
# Checks the Debian package that dpkg-buildpackage builds from
# packaging/debian against the one cpack builds from the same tree, and
# both against lintian:
#   files    the same files with the same owners and modes, the same
#            control fields, the same maintainer scripts; the binary's
#            debug symbols in the -dbgsym package, under its build ID
#   lintian  `lintian -EvIL +pedantic` on each package: no error and no
#            warning (every tag it gives is printed)
#
# Usage: deb_test.sh files|lintian BUILD_DIR DEB_DIR
#   DEB_DIR holds what scripts/build-deb wrote there.
set -u

mode=$1
build_dir=$2
deb_dir=$3

# shellcheck source=SCRIPTDIR/checks.sh
. "$(dirname "$0")/checks.sh"

for tool in cpack dpkg-deb lintian readelf; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

debs=("$deb_dir"/cert-upload_*.deb)
dbgsyms=("$deb_dir"/cert-upload-dbgsym_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ] ||
   [ ${#dbgsyms[@]} -ne 1 ] || [ ! -f "${dbgsyms[0]}" ]; then
  ls -l "$deb_dir"
  echo "FAIL: expected one cert-upload_*.deb and one cert-upload-dbgsym_*.deb in $deb_dir"
  exit 1
fi
deb=${debs[0]}
dbgsym=${dbgsyms[0]}
if ! (cd "$build_dir" && cpack -G DEB -B "$scratch/cpack") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB failed"
  exit 1
fi
cpack_deb=$(echo "$scratch"/cpack/cert-upload_*.deb)

# Each entry as MODE OWNER PATH. dpkg-deb lists the root "./" of
# debhelper's archive, which cpack's archive does not name.
entries() { dpkg-deb -c "$1" | awk '$6 != "./" { print $1, $2, $6 }'; }

# The control fields, one a line, continuation lines kept with their field.
# Installed-Size is left out: each tool estimates it in its own way.
fields() {
  dpkg-deb -f "$1" | awk '/^[^ ]/ { name = $1 } name != "Installed-Size:"' |
    awk '/^[^ ]/ { if (line != "") print line; line = $0; next }
         { line = line "\n" $0 } END { print line }' | sort
}

check_files() {
  local script id
  if diff <(entries "$deb") <(entries "$cpack_deb") >"$scratch/entries.diff"; then
    pass "files: both packages hold the same $(entries "$deb" | wc -l) entries, same owners and modes"
  else
    fail "files differ (< dpkg-buildpackage, > cpack):"
    cat "$scratch/entries.diff"
  fi
  if diff <(fields "$deb") <(fields "$cpack_deb") >"$scratch/fields.diff"; then
    pass "control: both packages have the same fields"
  else
    fail "control fields differ (< dpkg-buildpackage, > cpack):"
    cat "$scratch/fields.diff"
  fi
  dpkg-deb -e "$deb" "$scratch/control.debhelper"
  dpkg-deb -e "$cpack_deb" "$scratch/control.cpack"
  for script in preinst postinst prerm postrm config conffiles triggers; do
    if [ ! -e "$scratch/control.debhelper/$script" ] && [ ! -e "$scratch/control.cpack/$script" ]; then
      continue
    elif cmp -s "$scratch/control.debhelper/$script" "$scratch/control.cpack/$script" &&
         [ "$(stat -c %a "$scratch/control.debhelper/$script")" = \
           "$(stat -c %a "$scratch/control.cpack/$script")" ]; then
      pass "control: the same $script in both packages"
    else
      fail "control: $script differs or is missing in one package"
      diff "$scratch/control.debhelper/$script" "$scratch/control.cpack/$script"
    fi
  done
  # The timer is enabled and started by the scripts; the service is not.
  if grep -q "deb-systemd-helper enable 'cert-upload-retry.timer'" "$scratch/control.debhelper/postinst" &&
     ! grep -q "cert-upload-retry.service" "$scratch/control.debhelper/postinst"; then
    pass "postinst: enables the retry timer and leaves its service alone"
  else
    fail "postinst: does not enable the timer alone"
  fi

  # The binary keeps its build ID; its debug sections are in the -dbgsym
  # package under that ID, and the shipped binary has none.
  dpkg-deb -x "$deb" "$scratch/root"
  dpkg-deb -x "$dbgsym" "$scratch/dbgsym"
  id=$(readelf -n "$scratch/root/usr/bin/cert-upload" | awk '/Build ID:/ { print $3 }')
  debug=$scratch/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [ -n "$id" ] && [ -f "$debug" ] && readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info'; then
    pass "dbgsym: the debug sections of build ID $id"
  else
    fail "dbgsym: no debug file for the binary's build ID '$id'"
  fi
  if readelf -S "$scratch/root/usr/bin/cert-upload" | grep -Eq '\.(debug_|comment|note )'; then
    fail "package: the binary keeps debug, .comment or .note sections"
  else
    pass "package: the binary has no debug, .comment or .note section"
  fi
}

# Errors and warnings that may appear, each a whole line of lintian's
# output: none, as the copyright's paragraph for the licence not yet chosen
# gives no tag.
expected_tags=()

check_lintian() {
  local package output unexpected
  for package in "$deb" "$dbgsym" "$cpack_deb"; do
    output=$(lintian -EvIL +pedantic "$package" 2>&1 | grep -v '^running with root privileges')
    echo "lintian -EvIL +pedantic ${package##*/} (${package%/*}):"
    printf '%s\n' "${output:-  (nothing)}"
    unexpected=$(printf '%s\n' "$output" | grep -E '^[EW]: ' |
      grep -vxF -f <(printf '%s\n' "${expected_tags[@]}"))
    if [ -z "$unexpected" ]; then
      pass "lintian: ${package##*/}: no error, no warning"
    else
      fail "lintian: ${package##*/}: errors or warnings"
    fi
  done
}

case $mode in
  files) check_files ;;
  lintian) check_lintian ;;
  *) echo "usage: $0 files|lintian BUILD_DIR DEB_DIR" >&2; exit 2 ;;
esac

finish "$mode"

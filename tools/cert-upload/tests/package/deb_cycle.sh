#!/bin/bash
# Installs, removes, reinstalls and purges the Debian package, then installs
# the previous package (cpack's, built from PREVIOUS_COMMIT) and upgrades it
# to this one, and purges again, as dpkg does it on a host, with its
# maintainer scripts. It all happens in a private mount, network and
# process namespace, in a copy-on-write view of this machine's root (an
# overlay whose upper layer is a tmpfs) entered with chroot, so nothing
# reaches the real system, and every file a step leaves is seen in the
# upper layer. systemd does not run there: a stand-in systemctl records
# what the scripts ask of it and reads the links deb-systemd-helper makes.
#
# Checked: the retry timer enabled (its link) and started on install and
# upgrade, stopped on remove; its service neither enabled nor started;
# /etc/cert-upload/ root's 0755 and empty; remove keeps the operator's
# account and settings and the hook's state; purge removes them, the
# timer's links and deb-systemd-helper's records; the units where dpkg
# put them after the upgrade moved them from /usr/lib/systemd/system.
# After each purge nothing is left outside dpkg's own records.
#
# Usage: deb_cycle.sh SOURCE_DIR DEB_DIR PREVIOUS_COMMIT
#   SOURCE_DIR: the project's git checkout; DEB_DIR: scripts/build-deb's
#   output. Exit status 77: no namespace or overlay could be made here.
set -u

if [ "${1:-}" = --inside ]; then
  inside=1
  shift
fi
source_dir=$1
deb_dir=$2
previous_commit=$3

# shellcheck source=SCRIPTDIR/checks.sh
. "$(dirname "$0")/checks.sh"

# --- outside: the previous package, then the namespace ----------------------
if [ -z "${inside:-}" ]; then
  if [ "$(id -u)" -ne 0 ] ||
     ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "deb_cycle: SKIPPED: dpkg's cycle needs root and a private namespace" >&2
    exit 77
  fi
  for tool in git cmake cpack dpkg dpkg-deb chroot systemctl; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
  done
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # The previous package as its users have it: that commit's tree built
  # and packaged by cpack, the shipped programs alone.
  # A clone without that commit (a shallow one) cannot build it: the cycle
  # then runs without the upgrade, and says so.
  if ! git -C "$source_dir" cat-file -e "$previous_commit^{commit}" 2>/dev/null; then
    echo "NOTE: the previous package's commit $previous_commit is not in $source_dir" \
      "(a shallow clone?): the upgrade from it is not run"
  else
    mkdir "$scratch/previous"
    git -C "$source_dir" archive "$previous_commit" | tar -C "$scratch/previous" -xf -
    if ! { cmake -S "$scratch/previous" -B "$scratch/previous-build" -DCMAKE_BUILD_TYPE=Release \
             -DBUILD_TESTING=OFF &&
           cmake --build "$scratch/previous-build" -j "$(nproc)" &&
           (cd "$scratch/previous-build" && cpack -G DEB -B "$scratch/previous-deb"); } \
         >"$scratch/previous.log" 2>&1; then
      cat "$scratch/previous.log"
      echo "FAIL: the previous package did not build"
      exit 1
    fi
    cp "$scratch"/previous-deb/cert-upload_*.deb "$scratch/previous.deb"
  fi
  unshare --mount --net --pid --fork --mount-proc "$0" --inside "$@" "$scratch"
  exit $?
fi

# --- inside: a copy-on-write root -------------------------------------------
scratch=$4
deb=$(echo "$deb_dir"/cert-upload_*.deb)
layers=$scratch/layers
mkdir "$layers"
mount -t tmpfs -o mode=0700 deb-cycle "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
upper=$layers/upper
root=$layers/root
if ! mount -t overlay deb-cycle -o "lowerdir=/,upperdir=$upper,workdir=$layers/work" "$root"; then
  echo "deb_cycle: SKIPPED: no overlay file system over / here" >&2
  exit 77
fi
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs deb-cycle-tmp "$root/tmp"
mount -t tmpfs deb-cycle-run "$root/run"
cp "$deb" "$root/tmp/new.deb"
if [ -e "$scratch/previous.deb" ]; then cp "$scratch/previous.deb" "$root/tmp/previous.deb"; fi

# systemd's stand-in: /run/systemd/system says a manager runs; systemctl
# logs each command to /run/systemctl.log and hands those that work on the
# unit files alone (--root, as deb-systemd-helper's preset, and is-enabled)
# to the real systemctl; every unit is inactive, and start, stop and the
# rest do nothing.
mkdir -p "$root/run/systemd/system"
systemctl=$(command -v systemctl)
touch "$root/run/systemctl.real"
mount --bind "$systemctl" "$root/run/systemctl.real"
cat >"$layers/systemctl" <<'EOF'
#!/bin/sh
real=/run/systemctl.real
args=
for arg in "$@"; do
  case $arg in --quiet|--system|--) ;; *) args="$args $arg" ;; esac
done
echo "${args# }" >>/run/systemctl.log
set -- $args
case $1 in
  --root=*) exec "$real" "$@" ;;
  is-enabled) exec "$real" --root=/ is-enabled "$2" ;;
  is-active) echo inactive; exit 3 ;;
esac
exit 0
EOF
chmod 0755 "$layers/systemctl"
mount --bind "$layers/systemctl" "$root$systemctl"
# A container's policy-rc.d may forbid every start: here each is allowed,
# so that the stand-in sees what the scripts start and stop.
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 0\n' >"$layers/policy-rc.d"
  chmod 0755 "$layers/policy-rc.d"
  mount --bind "$layers/policy-rc.d" "$root/usr/sbin/policy-rc.d"
fi

# A minimal host, as container images are: dpkg does not rebuild the
# manual pages' index after each step.
rm -f "$root/var/lib/man-db/auto-update"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
dpkg_step() {  # LABEL DPKG_ARGS...: runs dpkg, its systemctl calls afresh
  local label=$1
  shift
  : >"$root/run/systemctl.log"
  if in_root dpkg "$@" </dev/null >"$layers/dpkg.log" 2>&1; then
    pass "$label: dpkg $*"
  else
    cat "$layers/dpkg.log"
    fail "$label: dpkg $* failed"
  fi
}
status_is() {  # LABEL STATUS
  local status
  # shellcheck disable=SC2016 # dpkg-query's own field syntax
  status=$(in_root dpkg-query -W -f '${Status}' cert-upload 2>/dev/null)
  # dpkg forgets a purged package: no status at all.
  if [ "$status" = "$2" ] || { [ -z "$status" ] && [ "$2" = "not-installed" ]; }; then
    pass "$1: package status '$2'"
  else
    fail "$1: package status '$status', expected '$2'"
  fi
}
systemctl_called() {  # LABEL COMMAND: systemctl got COMMAND since the step
  if grep -qxF "$2" "$root/run/systemctl.log"; then
    pass "$1: systemctl $2"
  else
    fail "$1: no 'systemctl $2'; it got: $(tr '\n' ';' <"$root/run/systemctl.log")"
  fi
}
service_untouched() {  # LABEL
  if grep -E '^(start|restart|enable) .*cert-upload-retry\.service' "$root/run/systemctl.log"; then
    fail "$1: the service was started or enabled"
  elif find "$root/etc/systemd/system" -name cert-upload-retry.service | grep -q .; then
    fail "$1: the service has a link in /etc/systemd/system"
  else
    pass "$1: the service neither started nor enabled"
  fi
}
timer_link=/etc/systemd/system/timers.target.wants/cert-upload-retry.timer
timer_enabled() {  # LABEL UNIT_DIR
  if [ "$(readlink "$root$timer_link")" = "$2/cert-upload-retry.timer" ] &&
     [ -f "$root$2/cert-upload-retry.timer" ]; then
    pass "$1: $timer_link -> $2/cert-upload-retry.timer"
  else
    fail "$1: $timer_link is '$(readlink "$root$timer_link")'"
  fi
}
# Whether each PATH is there (a link counts, whatever it names).
absent() { paths_are absent "$@"; }    # LABEL PATH...
present() { paths_are present "$@"; }  # LABEL PATH...
paths_are() {  # absent|present LABEL PATH...
  local wanted=$1 label=$2 path found
  shift 2
  for path; do
    found=absent
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then found=present; fi
    if [ "$found" = "$wanted" ]; then
      pass "$label: $path $wanted"
    else
      fail "$label: $path $found, expected $wanted"
    fi
  done
}
# What the steps left in the root, beside dpkg's and apt's own records,
# caches and logs: every file, link or whiteout in the upper layer that the
# real root does not have as it is there.
leftovers() {
  (cd "$upper" && find . -mindepth 1 \
     \( -path ./var/lib/dpkg -o -path ./var/log/dpkg.log \
        -o -path ./var/lib/apt -o -path ./var/cache/apt -o -path ./var/log/apt \) -prune -o \
     -print) |
    while IFS= read -r path; do
      if [ -d "$upper/$path" ] && [ ! -L "$upper/$path" ] && [ -d "/$path" ]; then
        continue
      fi
      # Rewritten as it was (debconf's caches, which apt's hook writes).
      if [ -f "$upper/$path" ] && [ ! -L "$upper/$path" ] && cmp -s "$upper/$path" "/$path" &&
         [ "$(stat -c %a:%u:%g "$upper/$path")" = "$(stat -c %a:%u:%g "/$path")" ]; then
        continue
      fi
      find "$upper/$path" -maxdepth 0 -printf '%M %u:%g %s ' && echo "${path#.}"
    done
}
no_leftovers() {  # LABEL: nothing beyond what the setup left
  local left
  left=$(leftovers | grep -vxF -f "$layers/baseline")
  if [ -z "$left" ]; then
    pass "$1: nothing left outside dpkg's records"
  else
    fail "$1: left behind:"
    printf '  %s\n' "$left"
  fi
}
unit_dir=$(dpkg-deb -c "$deb" | awk '$6 ~ /cert-upload-retry\.timer$/ { sub(/^\./, "", $6); sub(/\/[^\/]*$/, "", $6); print $6 }')
deploy_state=/var/lib/cert-upload/deploy

leftovers >"$layers/baseline"

# --- a fresh install, by the README's command ---------------------------------
# As root, sudo runs the command as it is: where no sudo is installed, a
# stand-in on PATH does that.
readme_install='sudo apt install ./build-deb/cert-upload_*.deb'
if grep -qF "$readme_install" "$source_dir/README.md"; then
  pass "install: the README says $readme_install"
else
  fail "install: the README does not say $readme_install"
fi
mkdir -p "$root/tmp/src/build-deb" "$root/run/bin"
cp "$deb" "$root/tmp/src/build-deb/"
printf '#!/bin/sh\nexec "$@"\n' >"$root/run/bin/sudo"
chmod 0755 "$root/run/bin/sudo"
: >"$root/run/systemctl.log"
if chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin:/run/bin LC_ALL=C \
     /bin/sh -c "cd /tmp/src && $readme_install" </dev/null >"$layers/apt.log" 2>&1; then
  pass "install: $readme_install"
else
  cat "$layers/apt.log"
  fail "install: $readme_install failed"
fi
status_is install "install ok installed"
usage=$(in_root cert-upload 2>&1)
if [ "$usage" = "Usage: cert-upload <username> <password> <domain> [domain...]" ]; then
  pass "install: /usr/bin/cert-upload runs"
else
  fail "install: cert-upload printed '$usage'"
fi
timer_enabled install "$unit_dir"
systemctl_called install "daemon-reload"
systemctl_called install "start cert-upload-retry.timer"
service_untouched install
etc=$(stat -c '%U:%G %a' "$root/etc/cert-upload" 2>&1)
if [ "$etc" = "root:root 755" ] && [ -z "$(ls -A "$root/etc/cert-upload")" ]; then
  pass "install: /etc/cert-upload/ root's, 0755, empty"
else
  fail "install: /etc/cert-upload/ is '$etc' with '$(ls -A "$root/etc/cert-upload")'"
fi
absent install /var/lib/cert-upload

# --- the operator's files, then remove ---------------------------------------
(umask 077 && printf 'webadmin\nsecret\n' >"$root/etc/cert-upload/account")
printf 'timeout = 60\n' >"$root/etc/cert-upload/deploy.conf"
mkdir -p "$root$deploy_state/pending"
printf 'pending\n' >"$root$deploy_state/pending/example.test"
dpkg_step remove -r cert-upload
status_is remove "deinstall ok config-files"
absent remove /usr/bin/cert-upload /usr/sbin/cert-upload-deploy "$unit_dir/cert-upload-retry.timer"
systemctl_called remove "stop cert-upload-retry.timer"
present remove /etc/cert-upload/account /etc/cert-upload/deploy.conf \
  "$deploy_state/pending/example.test"
# deb-systemd-helper keeps the enablement until purge, as dpkg keeps
# configuration; the link names a unit that is gone, which systemd ignores.
present remove "$timer_link"

# --- installed again, then purged ----------------------------------------------
dpkg_step reinstall -i /tmp/new.deb
timer_enabled reinstall "$unit_dir"
# dpkg configures it as the version its configuration is from: a restart.
systemctl_called reinstall "restart cert-upload-retry.timer"
dpkg_step purge -P cert-upload
status_is purge "not-installed"
absent purge /var/lib/cert-upload /etc/cert-upload "$timer_link" \
  /var/lib/systemd/deb-systemd-helper-enabled/cert-upload-retry.timer.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/timers.target.wants/cert-upload-retry.timer
no_leftovers purge

# --- the previous package, upgraded ----------------------------------------------
if [ ! -e "$root/tmp/previous.deb" ]; then
  finish "install, remove and purge (no previous package to upgrade from)"
  exit
fi
dpkg_step previous -i /tmp/previous.deb
previous_units=$(dpkg-deb -c "$root/tmp/previous.deb" |
  awk '$6 ~ /cert-upload-retry\.timer$/ { sub(/^\./, "", $6); print $6 }')
absent previous "$timer_link"
dpkg_step upgrade -i /tmp/new.deb
status_is upgrade "install ok installed"
# On a merged /usr, dpkg must not remove the previous package's path of a
# unit that is the same file as this package's.
if cmp -s "$root$unit_dir/cert-upload-retry.timer" "$source_dir/tools/cert-upload-deploy/systemd/cert-upload-retry.timer" &&
   in_root dpkg -S "$unit_dir/cert-upload-retry.timer" >/dev/null 2>&1; then
  pass "upgrade: $unit_dir/cert-upload-retry.timer installed and dpkg's (was $previous_units)"
else
  fail "upgrade: $unit_dir/cert-upload-retry.timer missing or not dpkg's after the upgrade from $previous_units"
fi
timer_enabled upgrade "$unit_dir"
systemctl_called upgrade "restart cert-upload-retry.timer"
service_untouched upgrade
dpkg_step "purge after the upgrade" -P cert-upload
absent "purge after the upgrade" "$timer_link" /etc/cert-upload
no_leftovers "purge after the upgrade"

finish "install, upgrade, remove and purge"

#!/usr/bin/env bash
# The Debian package of this build tree: cpack makes it; then its files, its control data, its
# unit (systemd-analyze verify and security), its manual pages (man, with groff's warnings on),
# the program's hardening (readelf) and lintian.
#
# Usage: package_test.sh <build dir> <expected file>...
# The expected files are the package's complete list of regular files, as absolute paths; the
# first is the program.
set -euo pipefail

build=$1
shift
expected=("$@")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
scratch

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(echo "$work"/out/*.deb)
echo "package: ${deb##*/}"

# Exactly the expected files, owned by root.
dpkg-deb --contents "$deb" | tee "$work/contents"
awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$work/contents" | sort >"$work/files"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail_later "the package's files differ from the expected ones"
awk '$2 != "root/root" { bad = 1 } END { exit bad }' "$work/contents" || fail_later "files not owned by root"
# The environment file, where the MQTT broker's password goes, is root's alone. Its text is the
# one that earlier packages installed: any change to it makes dpkg ask every operator who edited
# it (all of them: QUARNO_PORT) at the next upgrade, and an unattended one then fails.
# Explanations go to quarno(1); a change that cannot be avoided replaces the hash, knowingly.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/default/quarno >"$work/default"
case "$(sha256sum <"$work/default" | cut -d' ' -f1)" in
  ca0bbc100b588dc4b1dd6a8d33e9a3a37dd14c637444f38b0b1615b05afcfd12) ;;  # since the MQTT output
  *) fail_later "/etc/default/quarno's text changed: an upgrade would ask each operator who edited it" ;;
esac
# The environment file, where the MQTT broker's password goes, is root's alone.
grep -qE '^-rw------- .* \./etc/default/quarno$' "$work/contents" ||
  fail_later "/etc/default/quarno: $(grep 'etc/default/quarno' "$work/contents")"

# The version: the one that cmake/PackageVersion.cmake gives the source tree, in the control
# data, the file name and the changelog's first line, so that every commit's package upgrades
# the one before.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
expected_version=$(cmake -DSOURCE_DIR="$source_dir" -P "$source_dir/cmake/PackageVersion.cmake" 2>&1)
version=$(dpkg-deb -f "$deb" Version)
echo "Version: $version"
[ "$version" = "$expected_version" ] || fail_later "Version $version, not $expected_version"
dpkg --compare-versions "$version" gt 1.0 || fail_later "Version $version is not above the former 1.0"
[[ "${deb##*/}" == quarno_"${version#*:}"_* ]] || fail_later "the file name ${deb##*/} names another version"

# Control data: the architecture of the build (QUARNO_PACKAGE_ARCHITECTURE, also in the file
# name), the libraries found by dpkg-shlibdeps, adduser for the maintainer scripts, the
# environment file as a conffile.
dpkg-deb -e "$deb" "$work/control"
architecture=$(dpkg-deb -f "$deb" Architecture)
echo "Architecture: $architecture"
if [ -n "${QUARNO_PACKAGE_ARCHITECTURE:-}" ]; then
  [ "$architecture" = "$QUARNO_PACKAGE_ARCHITECTURE" ] || fail_later "Architecture $architecture, not $QUARNO_PACKAGE_ARCHITECTURE"
  [[ "$deb" == *_"$QUARNO_PACKAGE_ARCHITECTURE".deb ]] || fail_later "the file name ${deb##*/} names another architecture"
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/[ (].*//')
for library in libc6 libstdc++6 libcurl4 libboost-json1.81.0 libmosquitto1 adduser; do
  grep -qxF "$library" <<<"$depends_names" || fail_later "Depends lacks $library"
done
conffiles=$(cat "$work/control/conffiles")
grep -qx /etc/default/quarno <<<"$conffiles" || fail_later "conffiles: $conffiles"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail_later "$script missing or not executable"
  sh -n "$work/control/$script" || fail_later "$script is no valid shell script"
done

# The maintainer scripts on this machine's /etc and /var/lib, each seen through an overlay in a
# mount namespace of their own, so the machine stays as it is: installing creates the system user
# quarno in dialout with its home /var/lib/quarno readable by it alone (0750) and enables
# nothing; an upgrade leaves the user as it is and closes the home that earlier versions left
# readable for all;
# purging removes the state directory, and installing again after it makes it anew.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work"/overlay/{etc,etc-work,lib,lib-work}
  unshare --mount sh -euc '
    control=$1 overlay=$2
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$overlay/etc,workdir=$overlay/etc-work" /etc
    mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$overlay/lib,workdir=$overlay/lib-work" /var/lib
    "$control/postinst" configure ""
    id -nG quarno | grep -qw dialout || { echo "FAIL: quarno is not in dialout"; exit 1; }
    [ "$(getent passwd quarno | cut -d: -f6)" = /var/lib/quarno ] || { echo "FAIL: home"; exit 1; }
    [ -z "$(find /etc/systemd /etc/rc?.d -name "*quarno*" 2>/dev/null)" ] || { echo "FAIL: enabled"; exit 1; }
    [ "$(stat -c %a /var/lib/quarno)" = 750 ] || { echo "FAIL: /var/lib/quarno has mode $(stat -c %a /var/lib/quarno)"; exit 1; }
    chmod 0755 /var/lib/quarno
    # The environment file as an earlier version left it: readable for all (dpkg keeps the
    # mode of a conffile that is there).
    printf "QUARNO_PORT=/dev/ttyS1\nQUARNO_MQTT_PASSWORD=secret\n" >/etc/default/quarno
    chmod 0644 /etc/default/quarno
    chown daemon:daemon /etc/default/quarno
    "$control/postinst" configure 1.0
    [ "$(stat -c %a /var/lib/quarno)" = 750 ] || { echo "FAIL: an earlier home readable for all stays so"; exit 1; }
    [ "$(stat -c "%a %U:%G" /etc/default/quarno)" = "600 root:root" ] ||
      { echo "FAIL: the upgrade left /etc/default/quarno $(stat -c "%a %U:%G" /etc/default/quarno)"; exit 1; }
    grep -qx QUARNO_PORT=/dev/ttyS1 /etc/default/quarno || { echo "FAIL: the operator'"'"'s port is gone"; exit 1; }
    # A mode the operator chose with dpkg-statoverride stays.
    dpkg-statoverride --add root daemon 0640 /etc/default/quarno
    chmod 0640 /etc/default/quarno
    chgrp daemon /etc/default/quarno
    "$control/postinst" configure 1.0
    [ "$(stat -c "%a %U:%G" /etc/default/quarno)" = "640 root:daemon" ] ||
      { echo "FAIL: the override 640 root:daemon became $(stat -c "%a %U:%G" /etc/default/quarno)"; exit 1; }
    dpkg-statoverride --remove /etc/default/quarno
    "$control/prerm" remove
    "$control/postrm" remove
    [ -d /var/lib/quarno ] || { echo "FAIL: remove took the state directory"; exit 1; }
    "$control/postrm" purge
    [ ! -e /var/lib/quarno ] || { echo "FAIL: purge left the state directory"; exit 1; }
    "$control/postinst" configure ""
    [ "$(stat -c "%a %U" /var/lib/quarno 2>&1)" = "750 quarno" ] ||
      { echo "FAIL: installing after a purge: /var/lib/quarno $(stat -c "%a %U" /var/lib/quarno 2>&1)"; exit 1; }
  ' sh "$work/control" "$work/overlay" >"$work/scripts.log" 2>&1 || {
    cat "$work/scripts.log"
    fail_later "maintainer scripts"
  }
  if [ -s "$work/scripts.log" ]; then
    cat "$work/scripts.log"
    fail_later "the maintainer scripts print"
  fi
else
  echo "the maintainer scripts are not run: that needs root"
fi

# The unit as installed from the package: systemd-analyze checks it under --root against the
# package's own files (its program, its manual page) beside this machine's stock units.
dpkg-deb -x "$deb" "$work/root"
unit=$(find "$work/root" -name quarno.service)
cp -rn /lib/systemd/system/. "${unit%/*}/"
if ! MANPATH="$work/root/usr/share/man:" systemd-analyze verify --root="$work/root" "$unit" \
  >"$work/verify" 2>&1; then
  cat "$work/verify"
  fail_later "systemd-analyze verify"
elif [ -s "$work/verify" ]; then
  cat "$work/verify"
  fail_later "systemd-analyze verify warns"
fi

# The manual pages render without a warning of man or groff.
for page in $(find "$work/root" -name '*.1.gz' | sort); do
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/page" 2>"$work/warnings"; then
    fail_later "man -l ${page##*/} failed"
  fi
  if [ -s "$work/warnings" ]; then
    cat "$work/warnings"
    fail_later "man -l ${page##*/} warns"
  fi
  [ "$(wc -l <"$work/page")" -gt 20 ] || fail_later "${page##*/} renders nearly empty"
done

# The unit's sandbox: systemd's exposure level at most 2.0 ("OK").
if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1; then
  cat "$work/security"
  fail_later "systemd-analyze security: the unit's exposure is above 2.0"
fi
grep -E 'Overall exposure level' "$work/security" || fail_later "systemd-analyze security gave no level"

# The program is built hardened: relocations read-only and bound at start, the stack protector
# and the fortified functions of _FORTIFY_SOURCE.
program=$work/root${expected[0]}
readelf -d "$program" >"$work/dynamic"
readelf --dyn-syms -W "$program" >"$work/symbols"
grep -qE 'BIND_NOW|FLAGS_1.*NOW' "$work/dynamic" || fail_later "quarno is not bound at start (-z now)"
readelf -lW "$program" | grep -q GNU_RELRO || fail_later "quarno has no read-only relocations (relro)"
grep -q ' __stack_chk_fail' "$work/symbols" || fail_later "quarno has no stack protector"
grep -qE ' __[a-z0-9_]+_chk(@|$)' "$work/symbols" || fail_later "quarno calls no fortified function"
echo "hardening: $(grep -oE '(BIND_NOW|FLAGS_1.*)' "$work/dynamic" | tr -s ' ' | paste -sd ' ');" \
  "$(grep -oE '__[a-z0-9_]+_chk(_fail)?@' "$work/symbols" | tr -d @ | sort -u | paste -sd ' ')"

# lintian, pedantic and with its informational tags: no errors, no warnings and no hardening
# tag.
lintian --pedantic -I --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || {
  cat "$work/lintian"
  fail_later "lintian"
}
cat "$work/lintian"
if grep -q 'hardening-' "$work/lintian"; then
  fail_later "lintian finds the program not hardened"
fi

exit $status

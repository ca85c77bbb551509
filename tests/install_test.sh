#!/usr/bin/env bash
# The install rules of a build tree: `cmake --install <build> --prefix DIR` and a staged install
# (DESTDIR=DIR) write nothing outside DIR. Every path in install_manifest.txt lies below DIR,
# every file below DIR is in the manifest, and the unit names the program and the environment
# file where that install put them. As root the installs run in a mount namespace of their own
# whose /usr, /etc, /var and /opt are overlays, so a file written outside DIR lands in an
# overlay (and fails the test) instead of on the machine.
#
# Usage: install_test.sh <build dir> <configured prefix>
set -euo pipefail

build=$(realpath "$1") configured_prefix=$2

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -ne 0 ] || private_namespaces --mount -- "$@"
scratch

# The machine's directories as overlays: what an install writes there stays in $work/upper.
guarded=()
if [ "$(id -u)" -eq 0 ]; then
  for dir in /usr /etc /var /opt; do
    [ -d "$dir" ] && [ ! -L "$dir" ] || continue
    name=${dir#/}
    mkdir -p "$work/upper/$name" "$work/overlay-work/$name"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/upper/$name,workdir=$work/overlay-work/$name" "$dir"
    guarded+=("$dir")
  done
fi

# check_install <title> <root> [<destdir>]: the manifest of the install just made lists exactly
# the files below <root> (its paths lie below the prefix; a staged install's lack the DESTDIR in
# front), and nothing was written to the guarded directories.
check_install() {
  local title=$1 root=$2 destdir=${3:-}
  local manifest=$build/install_manifest.txt
  [ -s "$manifest" ] || { fail_later "$title: no install_manifest.txt"; return; }
  echo "== $title: install_manifest.txt"
  cat "$manifest"; echo
  local outside
  outside=$(tr '\0' '\n' <"$manifest" | sed "s|^|$destdir|" | grep -v "^$root/" || true)
  [ -z "$outside" ] || fail_later "$title: installed outside $root: $outside"
  diff -u <(tr '\0' '\n' <"$manifest" | grep . | sed "s|^|$destdir|" | sort) <(find "$root" ! -type d | sort) ||
    fail_later "$title: the files below $root differ from the manifest"
  local written
  written=$(find "$work/upper" -mindepth 2 2>/dev/null || true)
  [ -z "$written" ] || fail_later "$title: written outside $root: $written"
}

# unit_value <unit> <key>: the value of the last "key=" line.
unit_value() {
  sed -n "s/^$2=//p" "$1" | tail -n 1
}

# An install to another prefix: everything below it, the distribution's places included, and
# the unit names the files of that install.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || { cat "$work/log"; fail_later "cmake --install --prefix"; }
check_install "cmake --install --prefix $prefix" "$prefix"
unit=$prefix/lib/systemd/system/quarno.service
if [ -f "$unit" ]; then
  [ "$(unit_value "$unit" ExecStart)" = "$prefix/bin/quarno \${QUARNO_PORT} \$QUARNO_ARGS" ] ||
    fail_later "the unit runs $(unit_value "$unit" ExecStart)"
  [ "$(unit_value "$unit" EnvironmentFile)" = "$prefix/etc/default/quarno" ] ||
    fail_later "the unit reads $(unit_value "$unit" EnvironmentFile)"
  [ -x "$prefix/bin/quarno" ] && [ -f "$prefix/etc/default/quarno" ] ||
    fail_later "the unit's program or environment file is missing"
else
  fail_later "no unit below $prefix/lib/systemd/system"
fi

# A staged install for the configured prefix: the same files as a real install, below DESTDIR.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >"$work/log" 2>&1 || { cat "$work/log"; fail_later "DESTDIR= cmake --install"; }
check_install "DESTDIR=$stage cmake --install" "$stage" "$stage"
[ -x "$stage$configured_prefix/bin/quarno" ] || fail_later "no $configured_prefix/bin/quarno below $stage"
staged_unit=$(find "$stage" -name quarno.service)
[ -n "$staged_unit" ] && [ "$(unit_value "$staged_unit" ExecStart)" = "$configured_prefix/bin/quarno \${QUARNO_PORT} \$QUARNO_ARGS" ] ||
  fail_later "the staged unit runs $(unit_value "${staged_unit:-/dev/null}" ExecStart)"

if ((${#guarded[@]})); then
  echo "guarded against writes: ${guarded[*]}"
else
  echo "not guarded against writes outside the prefix: that needs root"
fi
exit $status

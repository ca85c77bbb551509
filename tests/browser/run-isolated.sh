#!/bin/sh
# Runs a browser test file: skipped (status 77) without Debian's Chromium; as root in a network
# namespace of its own with only the loopback interface up, so that its port 8000 is its own,
# and with pseudo-terminals of its own;
# otherwise skipped while another program holds port 8000.
# usage: run-isolated.sh <node> <test file>
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIPPED: /usr/bin/chromium is missing (Debian's package chromium; scripts/test installs it)"
  exit 77
fi
# As root also in a mount namespace with a devpts instance of its own, so that no process
# outside the test can open the device simulator's terminal (tests/lib.sh: private_terminals).
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  exec unshare -n -m sh -c 'ip link set lo up &&
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts /dev/pts &&
    mount --bind /dev/pts/ptmx /dev/ptmx &&
    exec "$0" --test --test-reporter=spec "$1"' "$1" "$2"
fi
# Without a network of its own the test needs port 8000 free.
if ss -Hltn 'sport = :8000' 2>/dev/null | grep -q .; then
  echo "SKIPPED: another program holds port 8000 (ss -ltnp 'sport = :8000' shows which)"
  exit 77
fi
exec "$1" --test --test-reporter=spec "$2"

# shellcheck shell=bash
# What the shell tests share; each sources it after `set -euo pipefail`:
#
#   source "$(dirname "$0")/lib.sh"
#   need_root "for a private network with port 8000"   # SKIPPED (77) otherwise
#   need_tool strace                                   # SKIPPED (77) without it
#   private_namespaces --net -- "$@"                   # the script again, in a network of its own
#   scratch                                            # $work, and the clean-up at exit
#   start_simulator "$simulator"                       # the device on a pseudo-terminal: $device
#   wait_for_port8000 "$pid" "quarno"                  # until port 8000 answers
#   answer=$(request GET /settings) || fail "no answer"
#
# A test ends with status 0 (passed), 1 (failed: fail or fail_later) or 77 (skipped: skip).

# skip <reason>: ends the test as skipped.
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# need_root <what for>: skips the test unless it runs as root.
need_root() {
  [ "$(id -u)" -eq 0 ] || skip "needs root $*"
}

# need_tool <command> [<where it comes from>]: skips the test without the command.
need_tool() {
  command -v "$1" >/dev/null || skip "no $1${2:+ ($2)}"
}

# private_namespaces <unshare options...> -- <the script's arguments...>: runs the script again
# in namespaces of its own (unshare, as root), once; in a network namespace of its own only the
# loopback interface is up, so that port 8000 is the test's own. A mount namespace comes with
# them, with pseudo-terminals and serial port locks (/run/lock) of the test's own
# (private_terminals).
private_namespaces() {
  local options=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  if [ "${QUARNO_TEST_NAMESPACES:-}" != "$0" ]; then
    export QUARNO_TEST_NAMESPACES=$0
    exec unshare "${options[@]}" --mount "$0" "$@"
  fi
  case " ${options[*]} " in
    *" --net "* | *" -n "*) ip link set lo up ;;
  esac
  private_terminals
}

# private_terminals: in a mount namespace of the test's own (as root), a fresh devpts instance
# on /dev/pts and its ptmx on /dev/ptmx, so that the terminals the test makes (the device
# simulator's) are numbered and reachable only by the test and what it starts: a process left
# running elsewhere that reopens an old /dev/pts/N by name can't reach them. Terminals keep
# Debian's group and mode (tty, 0620).
private_terminals() {
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts /dev/pts
  mount --bind /dev/pts/ptmx /dev/ptmx
  # The serial ports' lock files of the test's own: its terminals' numbers are those of other
  # tests too.
  mount -t tmpfs -o mode=1777,size=1m,nosuid,nodev,noexec tmpfs /run/lock
}

# descendants <pid>: the processes below <pid>, each after those below it.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    descendants "$child"
    echo "$child"
  done
}

# scratch: a fresh directory in `work`, removed when the test ends, after every process that
# the test started (the device simulator, the program, whatever those started) has been ended,
# and every process group named in `process_groups` (those of a session of their own, started with
# setsid, whose members may have left the test's tree).
process_groups=()
scratch() {
  work=$(mktemp -d)
  trap finish_test EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
finish_test() {
  local group left
  for group in "${process_groups[@]}"; do
    kill -KILL -- "-$group" 2>/dev/null || true
  done
  left=$(descendants $$)
  # shellcheck disable=SC2086
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}

# fail <message>: ends the test as failed, after what the script's on_failure prints (its logs),
# where it has one.
fail() {
  echo "FAIL: $*"
  if declare -F on_failure >/dev/null; then
    on_failure || true
  fi
  exit 1
}

# fail_later <message>: a failed check that lets the test go on; the script ends with
# `exit $status`.
# shellcheck disable=SC2034 # read by the script that sources this file
status=0
fail_later() {
  echo "FAIL: $*"
  # shellcheck disable=SC2034 # read by the script that sources this file
  status=1
}

# start_simulator <quarno-sim> [<options>...]: the device simulator on a pseudo-terminal, whose
# path it puts in `device`; its standard input and output stay open in SIM.
start_simulator() {
  coproc SIM { exec "$@"; }
  # shellcheck disable=SC2034 # read by the script that sources this file
  read -r device <&"${SIM[0]}" || fail "the device simulator named no terminal"
}

# wait_for <seconds> <what> <command...>: until the command succeeds (tried every 0.1 s);
# fails the test after the seconds.
wait_for() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within $limit s"
    sleep 0.1
  done
}

# request <method> <path or URL> [<curl options>...]: the answer to an HTTP request: its status
# line, its headers, a blank line and its body. A path goes to port 8000 of 127.0.0.1. Fails
# unless the whole answer comes within request_limit seconds: a refused connection, a server
# that never answers and one that stops half-way all fail.
request_limit=20
request() {
  local method=$1 target=$2
  shift 2
  [[ "$target" != /* ]] || target=http://127.0.0.1:8000$target
  curl -sS -i --max-time "$request_limit" -X "$method" "$@" -- "$target"
}

# answer_status <answer>: the status code of a request's answer.
answer_status() {
  sed -nE '1s|^HTTP/[0-9.]+ ([0-9]+).*|\1|p' <<<"$1"
}

# answer_body <answer>: the answer without its status line and headers.
answer_body() {
  sed '1,/^\r$/d' <<<"$1"
}

# wait_for_port8000 <pid> <what it is>: waits until port 8000 answers GET /uptime; fails when
# the process <pid> ends first, or after a minute.
wait_for_port8000() {
  local pid=$1 what=$2 deadline=$((SECONDS + 60))
  until request GET /uptime >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || fail "$what ended"
    [ "$SECONDS" -lt "$deadline" ] || fail "nothing answers on port 8000 after 60 s"
    sleep 0.1
  done
}

#!/usr/bin/env bash
# The display claim of scripts/xvfb.sh (a lock on a file named after the
# number in the socket folder, held while the Xvfb runs):
#   1. two starts at one instant, each in a PID and network namespace of its
#      own, from the same first number: every one of 20 trials gives them
#      two different displays, each still its own while both run, and
#      leaves no claim, lock file or socket behind;
#   2. what stands at a claim's name and is not a plain file of this user's
#      with one link (a link to a missing file or to a file, a FIFO, a
#      folder, a second link of a file, another user's file), and a claim
#      another process holds, make the start pass the number by: the entry
#      and what it points at stay as they were; the claim of the display
#      taken is held while its Xvfb runs and is gone after;
#   3. the server goes with its holder (scripts/xvfb-hold): a hung (stopped)
#      Xvfb ends when its holder is killed; under a subreaper, a server side
#      whose holder is gone before the server starts stops with a line that
#      says why; with the holder as pid 1 of a PID namespace the server
#      starts and ends with it.
#
#   xvfb_test.sh <source-dir>
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
. "$src/tests/support/test_env.sh"
. "$src/scripts/xvfb.sh"

fail() { echo "FAIL: $*"; exit 1; }

command -v Xvfb >/dev/null || velk_skip_or_fail "no Xvfb"
# A side ends its display on SIGTERM (its exit trap), also when its unshare
# ends (which ignores SIGTERM itself while it waits).
ns=(unshare --pid --fork --net --kill-child=TERM)
no_ns=""
if ! "${ns[@]}" true 2>/dev/null; then
  no_ns="no PID and network namespaces can be made here (unshare --pid --net)"
  [ "$(id -u)" = 0 ] || no_ns="needs root for PID and network namespaces (unshare --pid --net)"
fi

work=$(mktemp -d)
chmod 0755 "$work"
planted=()
sides=()
reapers=()
held=()
cleanup() {
  local p n
  for p in "${sides[@]}"; do pkill -TERM -P "$p"; wait "$p" 2>/dev/null; done
  # Servers of section 3 that a failure left running (only while the pid is
  # still an Xvfb), then their subreapers, which end with them.
  for p in "${held[@]}"; do
    [ "$(readlink -f "/proc/${p#* }/exe" 2>/dev/null)" = "$(readlink -f "$(command -v Xvfb)")" ] &&
      kill -KILL "${p#* }"
  done
  for p in "${reapers[@]}"; do pkill -KILL -P "$p"; wait "$p" 2>/dev/null; done
  for p in "${held[@]}"; do killed_leftovers ${p% *} ${p#* }; done
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" && wait "$xvfb_pid"
  [ ${#planted[@]} -gt 0 ] && rm -rf "${planted[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

sockets=/tmp/.X11-unix
# True when nothing of display <n> is there: lock file, socket, claim.
unused() {
  [ ! -e "/tmp/.X$1-lock" ] && [ ! -e "$sockets/X$1" ] && [ ! -e "$sockets/.velk-claim-$1" ] &&
    [ ! -L "$sockets/.velk-claim-$1" ]
}
# A number from which <count> displays in a row are unused.
free_run() {  # free_run <count>
  local n k
  while :; do
    n=$((100 + RANDOM % 800))
    for ((k = 0; k < $1; k++)); do unused $((n + k)) || continue 2; done
    echo "$n"
    return
  done
}

# --- 1 ------------------------------------------------------------------------
echo "== 1: two starts at one instant from two PID and network namespaces"
[ -z "$no_ns" ] || echo "(not run: $no_ns)"
# side <folder> <first>: waits at the FIFO $work/go, starts a display, notes
# its number, and holds it until $work/done exists; then checks it is still
# its own and ends it.
side() {
  mkdir -p "$1"
  exec "${ns[@]}" bash -c '
    . "$1/scripts/xvfb.sh"
    trap "exit 5" TERM
    trap "[ -n \"\$xvfb_pid\" ] && kill \"\$xvfb_pid\" && wait \"\$xvfb_pid\"" EXIT
    touch "$2/ready"
    : <"$4"
    xvfb_start "$2" "$3" -nolisten tcp || exit 3
    echo "$xvfb_display" >"$2/display"
    while [ ! -e "$5" ]; do sleep 0.05; done
    xvfb_holds "$xvfb_display" "$(cat "$2/xvfb.pid")" || { echo "display :$xvfb_display is no longer its own"; exit 4; }
    exit 0' side "$src" "$1" "$2" "$work/go" "$work/done" >"$1/side.out" 2>&1
}
for trial in $([ -n "$no_ns" ] || seq 1 20); do
  dir=$work/trial$trial
  first=$(free_run 4)
  rm -f "$work/go" "$work/done"
  mkfifo "$work/go"
  side "$dir/a" "$first" &
  sides=($!)
  side "$dir/b" "$first" &
  sides+=($!)
  for _ in $(seq 1 100); do [ -e "$dir/a/ready" ] && [ -e "$dir/b/ready" ] && break; sleep 0.05; done
  sleep 0.1
  # Both wait in the open of the FIFO: one writer's open lets both go.
  exec 8>"$work/go"
  for _ in $(seq 1 200); do [ -s "$dir/a/display" ] && [ -s "$dir/b/display" ] && break; sleep 0.05; done
  exec 8>&-
  a=$(cat "$dir/a/display" 2>/dev/null) b=$(cat "$dir/b/display" 2>/dev/null)
  touch "$work/done"
  wait "${sides[0]}"; status_a=$?
  wait "${sides[1]}"; status_b=$?
  sides=()
  if [ "$status_a" != 0 ] || [ "$status_b" != 0 ] || [ -z "$a" ] || [ "$a" = "$b" ]; then
    for s in a b; do echo "--- side $s:"; cat "$dir/$s/side.out" "$dir/$s/xvfb.out" 2>/dev/null; done
    fail "trial $trial: from :$first the sides got :$a and :$b (ended with $status_a and $status_b)"
  fi
  for d in "$a" "$b"; do unused "$d" || { ls -la "$sockets"; fail "trial $trial: display :$d left files behind"; }; done
done
[ -n "$no_ns" ] || echo "20 trials: two displays each time"

# --- 2 ------------------------------------------------------------------------
echo "== 2: entries at a claim's name that are not this user's claim file"
kinds=(link-to-missing link-to-file fifo folder hard-link held)
[ "$(id -u)" = 0 ] && kinds+=(other-user)
first=$(free_run $((${#kinds[@]} + 1)))
echo "a file of the test's" >"$work/target"
chmod 0644 "$work/target"
target_before=$(stat -c '%i %a %s %Y' "$work/target")
# A second link in the socket folder itself (a link cannot cross file systems).
lonely=$sockets/.velk-test-$$-$first
: >"$lonely"
planted+=("$lonely")
declare -A before
n=$first
for kind in "${kinds[@]}"; do
  entry=$sockets/.velk-claim-$n
  planted+=("$entry")
  case $kind in
    link-to-missing) ln -s "$work/missing" "$entry" ;;
    link-to-file) ln -s "$work/target" "$entry" ;;
    fifo) mkfifo -m 0600 "$entry" ;;
    folder) mkdir -m 0700 "$entry" ;;
    hard-link) ln "$lonely" "$entry" ;;
    held) : >"$entry" && exec 9<"$entry" && flock -n 9 || fail "cannot hold $entry" ;;
    other-user) : >"$entry" && chown nobody "$entry" ;;
  esac
  before[$n]=$(stat -c '%F %i %u %h' "$entry")
  n=$((n + 1))
done
mkdir "$work/start"
xvfb_start "$work/start" "$first" -nolisten tcp || { cat "$work/start/xvfb.out"; fail "xvfb_start found no display"; }
got=$xvfb_display
[ "$got" -ge "$n" ] || { cat "$work/start/xvfb.out"; fail "display :$got was taken from ${kinds[$((got - first))]}"; }
# The claim is held while the display's Xvfb runs.
flock -n "$sockets/.velk-claim-$got" true && fail "the claim of :$got is not held while its Xvfb runs"
kill "$xvfb_pid"
wait "$xvfb_pid"
xvfb_pid=""
unused "$got" || { ls -la "$sockets"; fail "display :$got left files behind"; }
exec 9<&-
n=$first
for kind in "${kinds[@]}"; do
  entry=$sockets/.velk-claim-$n
  [ "$(stat -c '%F %i %u %h' "$entry")" = "${before[$n]}" ] ||
    fail "$kind at $entry changed: $(stat -c '%F %i %u %h' "$entry") (was ${before[$n]})"
  grep -q "display :$n " "$work/start/xvfb.out" || { cat "$work/start/xvfb.out"; fail "no reason given for :$n ($kind)"; }
  n=$((n + 1))
done
[ ! -e "$work/missing" ] || fail "a file was made through the link to a missing one"
[ "$(stat -c '%i %a %s %Y' "$work/target")" = "$target_before" ] || fail "the file behind a link changed"
cat "$work/start/xvfb.out"

# --- 3 ------------------------------------------------------------------------
echo "== 3: the server goes with its holder"
# held_start <folder> <n> <holder command...>: starts the holder command
# under a subreaper of the test's own (which reports every process that
# ends under it) and notes the subreaper's pid in $reaper.
held_start() {  # held_start <folder> <n> <command...>
  local dir=$1 n=$2
  shift 2
  mkdir -p "$dir"
  : >"$dir/status"
  "$src/scripts/subreaper" "$dir/status" "$@" "$n" "$dir/xvfb.pid" Xvfb ":$n" -nolisten tcp \
    </dev/null >"$dir/out" 2>&1 &
  reaper=$!
  reapers+=("$reaper")
}
# The pid of the holder (the subreaper's command) in <folder>.
holder_of() { sed -n 's/^started //p' "$1/status"; }
# True once the subreaper <pid> has ended (waited for, at most 20 s).
reaper_ended() {
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return 0; }
    sleep 0.1
  done
  return 1
}
# Waits until display <n> is the Xvfb's of <folder>; prints its pid.
held_display() {  # held_display <folder> <n>
  local i pid
  for ((i = 0; i < 200; i++)); do
    pid=$(cat "$1/xvfb.pid" 2>/dev/null) && [ -n "$pid" ] && xvfb_holds "$2" "$pid" && { echo "$pid"; return 0; }
    sleep 0.1
  done
  return 1
}
# Removes what a killed Xvfb <pid> on display <n> and its killed holder
# left: the lock file (only while it holds that pid) and socket, and the
# claim file (only while nobody holds it, and locked meanwhile, as the
# holder removes it).
killed_leftovers() {  # killed_leftovers <n> <pid>
  xvfb_locked_by "$1" "$2" && rm -f "/tmp/.X$1-lock" "$sockets/X$1"
  [ ! -e "$sockets/.velk-claim-$1" ] || flock -n "$sockets/.velk-claim-$1" rm -f "$sockets/.velk-claim-$1"
}

# a) An Xvfb that hangs (stopped: a SIGTERM waits for it forever) ends with
#    its holder killed.
first=$(free_run 1)
held_start "$work/hung" "$first" "$src/scripts/xvfb-hold"
pid=$(held_display "$work/hung" "$first") || { cat "$work/hung/out"; fail "the holder's Xvfb did not start"; }
held+=("$first $pid")
kill -STOP "$pid"
kill -KILL "$(holder_of "$work/hung")"
reaper_ended "$reaper" || { cat "$work/hung/status"; fail "the hung Xvfb outlived its killed holder"; }
grep -qx "exited $pid 137" "$work/hung/status" || { cat "$work/hung/status"; fail "the hung Xvfb did not end by SIGKILL"; }
killed_leftovers "$first" "$pid"
held=()
unused "$first" || { ls -la /tmp "$sockets"; fail "display :$first left files behind"; }

# b) A holder gone before its server starts (under a subreaper, which
#    adopts the server): no server, and a line that says why. The server
#    side waits after the fork until the holder has ended and it has been
#    adopted (its parent is no longer the holder).
first=$(free_run 1)
held_start "$work/orphan" "$first" python3 -c '
import os, runpy, sys, time
def wait_for_holder():
    holder = os.getppid()
    while os.getppid() == holder:
        time.sleep(0.01)
os.register_at_fork(after_in_child=wait_for_holder)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")' "$src/scripts/xvfb-hold"
for _ in $(seq 1 200); do [ -s "$work/orphan/xvfb.pid" ] && break; sleep 0.1; done
server=$(cat "$work/orphan/xvfb.pid" 2>/dev/null) || fail "the holder wrote no pid file"
held+=("$first $server")
kill -KILL "$(holder_of "$work/orphan")"
reaper_ended "$reaper" || { cat "$work/orphan/status" "$work/orphan/out"; fail "a server ran on after its holder had gone"; }
grep -qx "exited $server 1" "$work/orphan/status" || { cat "$work/orphan/status"; fail "the orphaned server side did not stop"; }
grep -q "^xvfb-hold: the holder (pid [0-9]*) of display :$first ended before its X server started" "$work/orphan/out" ||
  { cat "$work/orphan/out"; fail "no line says why the server was not started"; }
[ ! -e "/tmp/.X$first-lock" ] || fail "an Xvfb started without its holder"
killed_leftovers "$first" "$server"
held=()
unused "$first" || { ls -la "$sockets"; fail "display :$first left files behind"; }

# c) The holder as the first process of a PID namespace (pid 1, the parent
#    an orphan would get too): the server starts, and ends with the holder.
pid_ns=(unshare --pid --fork --mount-proc --kill-child)
no_pid_ns=""
if ! "${pid_ns[@]}" true 2>/dev/null; then
  no_pid_ns="no PID namespace can be made here (unshare --pid --mount-proc)"
  [ "$(id -u)" = 0 ] || no_pid_ns="needs root for a PID namespace (unshare --pid --mount-proc)"
  no_pid_ns+=": the holder as its first process was not tried"
fi
if [ -z "$no_pid_ns" ]; then
  first=$(free_run 1)
  mkdir "$work/first"
  "${pid_ns[@]}" "$src/scripts/xvfb-hold" "$first" "$work/first/xvfb.pid" Xvfb ":$first" -nolisten tcp \
    </dev/null >"$work/first/out" 2>&1 &
  outer=$!
  sides+=("$outer")
  pid=$(held_display "$work/first" "$first") ||
    { cat "$work/first/out"; fail "the holder as pid 1 of a PID namespace started no Xvfb"; }
  read -r holder _ <"/proc/$outer/task/$outer/children"
  [ "$(grep -s '^NSpid:' "/proc/$holder/status" | awk '{print $NF}')" = 1 ] || fail "the holder is not pid 1 of its namespace"
  kill -TERM "$holder"
  wait "$outer"
  sides=()
  ! grep -q "^xvfb-hold:" "$work/first/out" || { cat "$work/first/out"; fail "the holder as pid 1 stopped"; }
  unused "$first" || { ls -la "$sockets"; fail "display :$first left files behind"; }
else
  echo "(not run: $no_pid_ns)"
fi

not_tried=()
[ -z "$no_ns" ] || not_tried+=("$no_ns: the starts from two namespaces were not tried")
[ -z "$no_pid_ns" ] || not_tried+=("$no_pid_ns")
[ ${#not_tried[@]} = 0 ] || velk_skip_or_fail "$(IFS=';'; echo "${not_tried[*]}" | sed 's/;/; /g')"
echo "xvfb test passed"

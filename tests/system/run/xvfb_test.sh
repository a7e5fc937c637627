#!/usr/bin/env bash
# The display claim of scripts/xvfb.sh (a lock on a file named after the
# number in /tmp, held while the Xvfb runs) and where its Xvfb listens:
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
#      starts and ends with it;
#   4. the socket folder /tmp/.X11-unix (in a /tmp and network namespace of
#      the test's own, as root; else on the machine where the folder is
#      missing, as the user): an ordinary user's (nobody's) start makes no
#      folder and its clients reach the display, the folder is for root
#      alone, and root's start after it gets a display, with its socket in
#      that folder, root's and sticky; a folder an ordinary user made (as
#      an earlier start left it) keeps no other user's start from a display
#      and root's socket out of it. A start refused for a reason that holds
#      for every number tries no other number, and root's run with the
#      camera bar (scripts/start-system) beside that folder stops with the
#      reason in one line; with the folder as a link, root's start says so;
#   5. what another user (nobody, as root) puts at the lock file's name of
#      the claimed number after the claim and before the server's start (a
#      FIFO, a link, a folder, a file holding a live pid, a huge sparse
#      file): the start ends within the test's bound with a display of its
#      own, another number than that one (but for the sparse file, which
#      Xvfb may remove as a stale lock file), and says why; the try's server
#      and holder have ended, leaving no claim or temporary lock file; no
#      module of the current folder or PYTHONPATH is imported on the way.
# Entries in /tmp are made by exclusive creation (and given to another user
# through their descriptor), a claim file is examined and removed only
# through scripts/xvfb-hold, and every wait on what another user can place
# has a bound.
#
#   xvfb_test.sh <source-dir> <build-dir>
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=$(cd "${2:?build dir}" && pwd)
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
claim() { echo "/tmp/.velk-x-claim-$1"; }
# True when nothing of display <n> is there: lock file, socket file, claim,
# and a socket at its abstract name in this network namespace.
unused() {
  [ ! -e "/tmp/.X$1-lock" ] && [ ! -e "$sockets/X$1" ] && [ ! -e "$(claim "$1")" ] && [ ! -L "$(claim "$1")" ] &&
    ! grep -q " @$sockets/X$1\$" /proc/net/unix
}
# A number from which <count> displays in a row are unused, among 200
# numbers tried at random from :100 to :899; else 1 (none_free says so).
free_run() {  # free_run <count>
  local n k t
  for ((t = 0; t < 200; t++)); do
    n=$((100 + RANDOM % 800))
    for ((k = 0; k < $1; k++)); do unused $((n + k)) || continue 2; done
    echo "$n"
    return 0
  done
  return 1
}
none_free() {  # none_free <count>
  velk_skip_or_fail "no $1 unused display numbers in a row among 200 tried from :100 to :899" \
    "(displays of others, or entries at their names in /tmp)"
}
# new_file <path> <owner>|- <text> [<size>]: a file made at <path> by
# exclusive creation (never through a link, never one that is there),
# holding <text> (and as long as <size>, sparse), given to <owner> through
# its descriptor.
new_file() {
  python3 -I -c '
import errno, os, pwd, sys
path, owner, text, size = (sys.argv[1:] + [None])[:4]
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
os.write(fd, text.encode())
if size:
    # As large as the file system allows, up to <size>.
    for length in (int(size), 1 << 44, 1 << 40):
        try:
            os.ftruncate(fd, length)
            break
        except OSError as e:
            if e.errno not in (errno.EFBIG, errno.EINVAL):
                raise
if owner != "-":
    user = pwd.getpwnam(owner)
    os.fchown(fd, user.pw_uid, user.pw_gid)
os.close(fd)' "$@"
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
  first=$(free_run 4) || none_free 4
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
  for d in "$a" "$b"; do unused "$d" || { ls -la /tmp; fail "trial $trial: display :$d left files behind"; }; done
done
[ -n "$no_ns" ] || echo "20 trials: two displays each time"

# --- 2 ------------------------------------------------------------------------
echo "== 2: entries at a claim's name that are not this user's claim file"
kinds=(link-to-missing link-to-file fifo folder hard-link held)
[ "$(id -u)" = 0 ] && kinds+=(other-user)
first=$(free_run $((${#kinds[@]} + 1))) || none_free $((${#kinds[@]} + 1))
echo "a file of the test's" >"$work/target"
chmod 0644 "$work/target"
target_before=$(stat -c '%i %a %s %Y' "$work/target")
# A second link in /tmp itself (a link cannot cross file systems).
lonely=$(mktemp /tmp/.velk-test-XXXXXXXXXX) || fail "cannot make a file in /tmp"
planted+=("$lonely")
declare -A before
n=$first
for kind in "${kinds[@]}"; do
  entry=$(claim "$n")
  planted+=("$entry")
  case $kind in
    link-to-missing) ln -s "$work/missing" "$entry" ;;
    link-to-file) ln -s "$work/target" "$entry" ;;
    fifo) mkfifo -m 0600 "$entry" ;;
    folder) mkdir -m 0700 "$entry" ;;
    hard-link) ln "$lonely" "$entry" ;;
    held) new_file "$entry" - "" && exec 9<"$entry" && flock -n 9 || fail "cannot hold $entry" ;;
    other-user) new_file "$entry" nobody "" || fail "cannot make $entry" ;;
  esac
  before[$n]=$(stat -c '%F %i %u %h' "$entry")
  n=$((n + 1))
done
mkdir "$work/start"
xvfb_start "$work/start" "$first" -nolisten tcp || { cat "$work/start/xvfb.out"; fail "xvfb_start found no display"; }
got=$xvfb_display
[ "$got" -ge "$n" ] || { cat "$work/start/xvfb.out"; fail "display :$got was taken from ${kinds[$((got - first))]}"; }
# The claim is held while the display's Xvfb runs: a holder of that number
# (with a command that ends at once) finds it claimed.
"$src/scripts/xvfb-hold" "$got" "$work/probe.pid" true >"$work/probe.out" 2>&1
grep -qx "xvfb-hold: display :$got is claimed by another run" "$work/probe.out" ||
  { cat "$work/probe.out"; fail "the claim of :$got is not held while its Xvfb runs"; }
kill "$xvfb_pid"
wait "$xvfb_pid"
xvfb_pid=""
unused "$got" || { ls -la /tmp; fail "display :$got left files behind"; }
exec 9<&-
n=$first
for kind in "${kinds[@]}"; do
  entry=$(claim "$n")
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
# left: the lock file (only while it holds that pid), and the claim file,
# which a holder of that number with a command that ends at once claims and
# removes as every holder does (it is never opened as it stands, and never
# waited on).
killed_leftovers() {  # killed_leftovers <n> <pid>
  xvfb_locked_by "$1" "$2" && rm -f "/tmp/.X$1-lock"
  "$src/scripts/xvfb-hold" "$1" "$work/leftovers.pid" true >/dev/null 2>&1
}

# a) An Xvfb that hangs (stopped: a SIGTERM waits for it forever) ends with
#    its holder killed.
first=$(free_run 1) || none_free 1
held_start "$work/hung" "$first" "$src/scripts/xvfb-hold"
pid=$(held_display "$work/hung" "$first") || { cat "$work/hung/out"; fail "the holder's Xvfb did not start"; }
held+=("$first $pid")
kill -STOP "$pid"
kill -KILL "$(holder_of "$work/hung")"
reaper_ended "$reaper" || { cat "$work/hung/status"; fail "the hung Xvfb outlived its killed holder"; }
grep -qx "exited $pid 137" "$work/hung/status" || { cat "$work/hung/status"; fail "the hung Xvfb did not end by SIGKILL"; }
killed_leftovers "$first" "$pid"
held=()
unused "$first" || { ls -la /tmp; fail "display :$first left files behind"; }

# b) A holder gone before its server starts (under a subreaper, which
#    adopts the server): no server, and a line that says why. The server
#    side waits after the fork until the holder has ended and it has been
#    adopted (its parent is no longer the holder).
first=$(free_run 1) || none_free 1
held_start "$work/orphan" "$first" python3 -I -c '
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
unused "$first" || { ls -la /tmp; fail "display :$first left files behind"; }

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
  first=$(free_run 1) || none_free 1
  mkdir "$work/first"
  "${pid_ns[@]}" "$src/scripts/xvfb-hold" "$first" "$work/first/xvfb.pid" Xvfb ":$first" -nolisten tcp \
    </dev/null >"$work/first/out" 2>&1 &
  outer=$!
  sides+=("$outer")
  # Its lock file holds the server's pid inside the namespace, its socket
  # answers with the one outside.
  holder="" server="" inner="" up=""
  for ((i = 0; i < 200; i++)); do
    [ -n "$holder" ] || read -r holder _ 2>/dev/null <"/proc/$outer/task/$outer/children"
    # (Read anew each time: the holder may run other programs on its way to
    # python, a version manager's for one.)
    server=""
    [ -z "$holder" ] || read -r server _ 2>/dev/null <"/proc/$holder/task/$holder/children"
    inner=$(cat "$work/first/xvfb.pid" 2>/dev/null)
    [ -n "$server" ] && xvfb_locked_by "$first" "$inner" && xvfb_answers "@$sockets/X$first" "$server" && up=1 && break
    sleep 0.1
  done
  [ -n "$up" ] || { cat "$work/first/out"; fail "the holder as pid 1 of a PID namespace started no Xvfb" \
    "(holder $holder, server $server, inside $inner, lock file: $(stat -c '%F of %U, %s bytes' "/tmp/.X$first-lock" 2>&1))"; }
  [ "$(grep -s '^NSpid:' "/proc/$holder/status" | awk '{print $NF}')" = 1 ] || fail "the holder is not pid 1 of its namespace"
  kill -TERM "$holder"
  wait "$outer"
  sides=()
  ! grep -q "^xvfb-hold:" "$work/first/out" || { cat "$work/first/out"; fail "the holder as pid 1 stopped"; }
  unused "$first" || { ls -la /tmp; fail "display :$first left files behind"; }
else
  echo "(not run: $no_pid_ns)"
fi

# --- 4 ------------------------------------------------------------------------
echo "== 4: the socket folder"
# folder_part as-nobody|as-user <folder>: the starts of section 4, with
# their files in <folder>: as nobody and then root, in a /tmp of the
# caller's own that was empty ("as-nobody"), or as the caller on the
# machine; prints what happened and ends with 1 at the first fault.
folder_part() {
  local user=() who=$1 base=$2
  [ "$who" = as-nobody ] && user=("$src/tests/support/nobody_reach.sh" "$src" -- setpriv --reuid=nobody
                                  --regid=nogroup --clear-groups -- env PATH=/usr/local/bin:/usr/bin:/bin)
  # start <name> [--folder-socket]: an xvfb_start as that user, whose
  # client connects; its status.
  start() {
    local name=$1
    shift
    mkdir -p "$base/$name"
    [ "$who" = as-nobody ] && chown nobody:nogroup "$base/$name"
    "${user[@]}" bash -c '
      . "$1/scripts/xvfb.sh"
      xvfb_start $2 "$3" 100 -nolisten tcp || exit 3
      trap "kill \$xvfb_pid; wait \$xvfb_pid" EXIT
      python3 -I -c "
import ctypes, sys
x = ctypes.CDLL(\"libX11.so.6\")
x.XOpenDisplay.restype = ctypes.c_void_p
sys.exit(0 if x.XOpenDisplay(sys.argv[1].encode()) else 1)" ":$xvfb_display" || exit 4
      [ -z "$2" ] || [ "$(stat -c "%U %a" /tmp/.X11-unix)" = "root 1777" ] || exit 5
      [ -n "$2" ] || [ ! -e "/tmp/.X11-unix/X$xvfb_display" ] || exit 6' start "$src" "${1:-}" "$base/$name" \
      >"$base/$name/out" 2>&1
  }
  # (Nothing but these starts uses the /tmp of "as-nobody".)
  unused_all() {
    [ "$who" = as-user ] ||
      { [ -z "$(ls -A /tmp/.X11-unix 2>/dev/null)" ] && ! ls /tmp/.X*-lock /tmp/.velk-x-claim-* >/dev/null 2>&1; }
  }
  # refused_once <name> <reason>: the start <name>'s output is its holder's
  # one refusal, starting with <reason>: no other number was tried.
  refused_once() {
    [ "$(grep -c . "$base/$1/xvfb.out")" = 1 ] && grep -q "^xvfb-hold: $2" "$base/$1/xvfb.out"
  }
  say() { echo "$*"; }
  ko() { echo "FAIL: $*"; for f in "$base"/*/out "$base"/*/xvfb.out; do echo "--- $f"; cat "$f"; done 2>/dev/null; exit 1; }

  [ ! -e /tmp/.X11-unix ] || ko "/tmp/.X11-unix is there before the starts"
  start plain || ko "an ordinary user's start ended with $?"
  [ ! -e /tmp/.X11-unix ] || ko "an ordinary user's start made /tmp/.X11-unix: $(stat -c '%U %a' /tmp/.X11-unix)"
  unused_all || ko "an ordinary user's start left files behind: $(ls -a /tmp)"
  say "an ordinary user's display: no socket folder made, its client connected"
  start folder --folder-socket
  [ $? = 3 ] || ko "an ordinary user's start with --folder-socket did not fail"
  refused_once folder "only root's X server listens in /tmp/.X11-unix" || ko "no reason given, or more numbers tried"
  [ ! -e /tmp/.X11-unix ] || ko "an ordinary user's start with --folder-socket made /tmp/.X11-unix"
  say "an ordinary user's start with --folder-socket: refused, no socket folder made"
  if [ "$who" = as-nobody ]; then
    # Root's display after it: its socket in the folder, made root's.
    user=() who=root
    start root --folder-socket || ko "root's start (--folder-socket) after an ordinary user's ended with $?"
    unused_all || ko "root's start left files behind: $(ls -a /tmp /tmp/.X11-unix)"
    say "root's display after it: in the socket folder, root's and sticky (mode 1777)"
    # A folder of nobody's, as an earlier start left it: nobody's start and
    # root's plain one get a display; root's socket is not put there.
    rmdir /tmp/.X11-unix && mkdir -m 1777 /tmp/.X11-unix && chown nobody:nogroup /tmp/.X11-unix
    start root-plain || ko "root's start beside a folder of nobody's ended with $?"
    start root-folder --folder-socket
    [ $? = 3 ] || ko "root's start put its socket into a folder of nobody's"
    refused_once root-folder "/tmp/.X11-unix is not root's or this user's (owner 65534)" ||
      ko "no reason given for the folder of nobody's, or more numbers tried"
    # Root's run with the camera bar: one line with the reason, naming no
    # file of the run's folder (removed on the way out).
    mkdir -p "$base/run/tmp"
    env -u DISPLAY -u WAYLAND_DISPLAY VELK_DEMO_DEVICE=camerabar TMPDIR="$base/run/tmp" \
      "$src/scripts/start-system" "$base/run" "$build" </dev/null >"$base/run/out" 2>&1
    [ $? = 1 ] || ko "root's run beside a folder of nobody's did not end with 1"
    [ "$(cat "$base/run/out")" = "[run] Xvfb did not start on a display of its own: xvfb-hold: /tmp/.X11-unix is not \
root's or this user's (owner 65534): no display is claimed there." ] || ko "root's run beside a folder of nobody's"
    [ -z "$(ls -A "$base/run/tmp")" ] || ko "root's run left $(ls -A "$base/run/tmp")"
    user=("$src/tests/support/nobody_reach.sh" "$src" -- setpriv --reuid=nobody --regid=nogroup --clear-groups --
          env PATH=/usr/local/bin:/usr/bin:/bin)
    who=as-nobody
    start nobody-again || ko "an ordinary user's start beside a folder of nobody's ended with $?"
    [ -z "$(ls -A /tmp/.X11-unix)" ] || ko "a socket was put into the folder of nobody's: $(ls -A /tmp/.X11-unix)"
    say "a folder of nobody's: root's and nobody's starts get displays, root's socket is not put there," \
      "root's run with the camera bar stops with the reason"
    # The socket folder as a link (to a folder that would do): root's start
    # stops at once, saying so.
    rm -rf /tmp/.X11-unix && mkdir -m 1777 /tmp/x11-elsewhere && ln -s /tmp/x11-elsewhere /tmp/.X11-unix ||
      ko "cannot put a link at /tmp/.X11-unix"
    user=() who=root
    start root-link --folder-socket
    [ $? = 3 ] || ko "root's start took /tmp/.X11-unix as a link"
    refused_once root-link "/tmp/.X11-unix is a link, not a folder" || ko "no reason given for the link, or more numbers tried"
    [ -z "$(ls -A /tmp/x11-elsewhere)" ] || ko "a socket was put into the folder behind the link"
    say "the socket folder as a link: root's start stops, saying it is a link"
  fi
}
no_folder_part=""
if [ "$(id -u)" = 0 ] && unshare --mount --net --propagation private true 2>/dev/null; then
  # /tmp of its own (empty), and a network namespace of its own, whose
  # abstract sockets only its own displays use.
  # shellcheck disable=SC2016
  # A checkout or build folder in /tmp (a clone into a folder of mktemp -d),
  # which that /tmp hides, is bound back at its own path.
  unshare --mount --net --propagation private bash -c '
    exec 8<"$1" 9<"$2" || exit 2
    mount -t tmpfs -o mode=1777,size=16m velk-xvfb-test /tmp || exit 2
    [ -d "$1/scripts" ] || { mkdir -p "$1" && mount --no-canonicalize --bind /proc/self/fd/8 "$1"; } || exit 2
    [ -d "$2" ] || { mkdir -p "$2" && mount --no-canonicalize --bind /proc/self/fd/9 "$2"; } || exit 2
    exec 8<&- 9<&-
    mkdir -m 0755 /tmp/parts && src=$1 build=$2 && . /dev/stdin' folder_part "$src" "$build" \
    <<<"$(declare -f folder_part); folder_part as-nobody /tmp/parts" || fail "the socket folder (above)"
elif [ "$(id -u)" = 0 ]; then
  no_folder_part="no mount and network namespace can be made here (unshare --mount --net): the socket folder was not tried"
elif [ ! -e /tmp/.X11-unix ]; then
  mkdir "$work/parts"
  (folder_part as-user "$work/parts") || fail "the socket folder (above)"
  [ ! -e /tmp/.X11-unix ] || fail "the start made /tmp/.X11-unix"
else
  no_folder_part="needs root for a /tmp of its own (/tmp/.X11-unix is there): the socket folder was not tried"
fi
[ -z "$no_folder_part" ] || echo "(not run: $no_folder_part)"

# --- 5 ------------------------------------------------------------------------
echo "== 5: what stands at the lock file's name of the claimed number"
# Put there after the claim, just before Xvfb starts: by a stand-in for
# Xvfb (first on PATH) that, at a row's first start only, makes the entry
# (as nobody when root, else as the test's user) and then runs Xvfb. Every
# start runs from a folder holding modules named as the ones the display's
# checks import, and with that folder on PYTHONPATH: imported, they leave a
# mark.
other=()
[ "$(id -u)" = 0 ] && other=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
mkdir -m 0755 "$work/standin" "$work/modules"
for module in socket struct; do
  printf '%s\n' 'import os' \
    'with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "mark"), "a") as f:' \
    '    f.write(__name__ + "\n")' >"$work/modules/$module.py"
done
{
  echo '#!/usr/bin/env bash'
  declare -p other
  declare -f new_file
  # shellcheck disable=SC2016
  echo 'n=${1#:} lock=/tmp/.X${1#:}-lock
if mkdir "$VELK_ROW/placed" 2>/dev/null; then
  echo "$n $$ $PPID" >"$VELK_ROW/placed/at"
  case $VELK_PLACE in
    fifo) "${other[@]}" mkfifo -m 0666 "$lock" ;;
    link) "${other[@]}" ln -s "$VELK_TARGET" "$lock" ;;
    folder) "${other[@]}" mkdir -m 0755 "$lock" ;;
    file) text=$(printf "%10d\n." "$VELK_LIVE") &&
      "${other[@]}" bash -c "$(declare -f new_file); new_file \"\$@\"" new_file "$lock" - "${text%.}" ;;
    sparse) "${other[@]}" bash -c "$(declare -f new_file); new_file \"\$@\"" new_file "$lock" - "" $(((1 << 63) - 1)) ;;
  esac || echo "(the stand-in could not make the $VELK_PLACE at $lock)" >&2
fi'
  printf 'exec %q "$@"\n' "$(command -v Xvfb)"
} >"$work/standin/Xvfb"
chmod 0755 "$work/standin/Xvfb"
echo "a file of the test's" >"$work/lock-target"
chmod 0600 "$work/lock-target"
lock_target_before=$(stat -c '%i %a %s %Y' "$work/lock-target")
for kind in fifo link folder file sparse; do
  row=$work/lock-$kind
  mkdir "$row"
  first=$(free_run 3) || none_free 3
  # The test's bound on the start (where a FIFO at that name held it until
  # it was killed): 60 s, after which everything it started is ended.
  (cd "$work/modules" &&
    PATH=$work/standin:$PATH PYTHONPATH=$work/modules VELK_ROW=$row VELK_PLACE=$kind \
    VELK_TARGET=$work/lock-target VELK_LIVE=$$ timeout -k 5 60 bash -c '
      . "$1/scripts/xvfb.sh"
      xvfb_start "$2" "$3" -nolisten tcp || { echo "none: $xvfb_why" >"$2/result"; exit 0; }
      if xvfb_holds "$xvfb_display" "$(cat "$2/xvfb.pid")"; then
        echo "display $xvfb_display"
      else
        echo "display $xvfb_display, not its own"
      fi >"$2/result"
      kill "$xvfb_pid"
      wait "$xvfb_pid"
      exit 0' row "$src" "$row" "$first") >"$row/out" 2>&1
  status=$?
  n="" server="" holder=""
  read -r n server holder 2>/dev/null <"$row/placed/at"
  [ -n "$n" ] && planted+=("/tmp/.X$n-lock")
  show() { cat "$row/out" "$row/xvfb.out"; ls -la "/tmp/.X$n-lock" "/tmp/.tX$n-lock" "$(claim "$n")"; } 2>&1
  [ "$status" = 0 ] || { show; fail "$kind at the lock file's name: the start did not end within 60 s ($status)"; }
  [ ! -e "$work/modules/mark" ] || { show; fail "modules of the current folder or PYTHONPATH were imported: $(sort -u "$work/modules/mark" | tr "\n" " ")"; }
  [ "$n" = "$first" ] || { show; fail "$kind: the stand-in placed nothing at :$first's lock file"; }
  # (Xvfb may remove a file of zeros as a stale lock file.)
  [ "$kind" = sparse ] || [ -e "/tmp/.X$n-lock" ] || [ -L "/tmp/.X$n-lock" ] || { show; fail "the $kind at :$n's lock file is gone"; }
  result=$(cat "$row/result")
  case $kind:$result in
    # A file of zeros may be taken by Xvfb for a stale lock file, removed,
    # and the number taken: then the lock file holds its pid.
    "sparse:display $n") ;;
    *:"display $n") show; fail "$kind at the lock file's name of :$n: the start took :$n" ;;
    *:"display "*[0-9] | *:"none: "?*) ;;
    *) show; fail "$kind at the lock file's name: $result" ;;
  esac
  grep -q "^(display :$n[: ]" "$row/xvfb.out" || { show; fail "$kind: no line says why :$n was passed by"; }
  # The server of that try and its holder have ended, the holder last
  # (it released the claim), and nothing of theirs is left.
  for p in "$server" "$holder"; do
    [ ! -e "/proc/$p" ] || { show; ps -o pid,ppid,stat,wchan,args -p "$p"; fail "$kind: process $p of the try on :$n runs on"; }
  done
  [ ! -e "/tmp/.tX$n-lock" ] || { show; fail "$kind: the killed server's /tmp/.tX$n-lock is left"; }
  [ ! -e "$(claim "$n")" ] || { show; fail "$kind: the claim of :$n is left"; }
  echo "$kind: $result, $(grep "^(display :$n[: ]" "$row/xvfb.out")"
done
[ "$(stat -c '%i %a %s %Y' "$work/lock-target")" = "$lock_target_before" ] || fail "the file behind the link changed"

not_tried=()
[ -z "$no_ns" ] || not_tried+=("$no_ns: the starts from two namespaces were not tried")
[ -z "$no_pid_ns" ] || not_tried+=("$no_pid_ns")
[ -z "$no_folder_part" ] || not_tried+=("$no_folder_part")
[ ${#not_tried[@]} = 0 ] || velk_skip_or_fail "$(IFS=';'; echo "${not_tried[*]}" | sed 's/;/; /g')"
echo "xvfb test passed"

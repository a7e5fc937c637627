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
#      taken is held while its Xvfb runs and is gone after.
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
"${ns[@]}" true 2>/dev/null || no_ns="no PID and network namespaces can be made here (unshare --pid --net)"

work=$(mktemp -d)
chmod 0755 "$work"
planted=()
sides=()
cleanup() {
  local p
  for p in "${sides[@]}"; do pkill -TERM -P "$p"; wait "$p" 2>/dev/null; done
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
[ -z "$no_ns" ] || velk_skip_or_fail "$no_ns: the starts from two namespaces were not tried"
echo "xvfb test passed"

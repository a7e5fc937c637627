#!/usr/bin/env bash
# What ./run does around Panelhost (scripts/start-system without a command),
# with the installed build in a prefix of the test's own and no terminal:
#   1. as an ordinary user (root drops to nobody, with an install and folders
#      of its own): lines from a FIFO reach the
#      simulated device; the virtual display makes no X socket folder
#      (/tmp/.X11-unix) and admits only the run's cookie
#      (an authority file of mode 0600), and ./run prints the DISPLAY and
#      XAUTHORITY a script reaches it with; the update is fetched from the
#      run's service although the install's version.ini and config.ini name
#      others, and those files stay as they were (but the version line the
#      installed update writes); the updater ends Panelhost
#      and starts the new version, which ./run follows; when that one
#      crashes, ./run names its crash dump, stops what is left and ends;
#   2. (as root with the network part, else as the user) Panelhost crashes
#      while Upkeeper or Switchyard runs: ./run names the signal and the dump, says what it
#      stops, and ends; as root after case 1, the run's display has its
#      socket in the X socket folder, root's and sticky;
#   3. SIGTERM or SIGINT to ./run: it ends with 143 or 130 and leaves nothing
#      of its session behind (its network namespaces included); on the way
#      (with x11vnc, in a state root of root's own, 0700, where nobody's file
#      was left at vnc.passwd) no process of the run shows the display's
#      cookie or the VNC password on its command line, nobody's file never
#      receives the password, and the VNC server at the printed address
#      (while nobody listens on [::1] at its port) admits the password of the
#      viewer's file and refuses another; the install's version.ini and
#      config.ini are byte for byte as before;
#   4. two runs side by side, each in a PID namespace of its own: their
#      network namespaces and frame blocks have names of their own;
#   5. a state root that another user made or may change (nobody's folder,
#      a folder of mode 0777, each with links at vnc.passwd and
#      Panelhost.out): ./run shows the programs' line, starts nothing, writes
#      nothing and ends with 1; Python started by ./run imports nothing from
#      the current folder, PYTHONPATH or PYTHONSTARTUP; a TMPDIR of nobody's
#      is not used (the run's folder is made in /tmp, with the line why);
#   6. a Panelhost that an updater of the run started again (a stand-in for
#      both) crashes: ./run names its signal and ends with its status; the
#      first one's line (scrambled as log lines are) is shown unscrambled as
#      the last lines of its output; nobody's process of the same prefix is
#      neither followed nor signalled.
# Also: the log reader on a missing file and into a pipe closed early, the
# subreaper passing on no descriptor of its caller's, and the run's virtual
# display not taken from another namespace's Xvfb.
# Root never uses what nobody held: nobody's case has a folder and an install
# of its own, which root does not read or run from once nobody has it (it
# reads what it checks there as nobody) and removes at the end; root's cases
# install, write and keep their temporary folder in a folder only root has
# held.
#
#   run_test.sh <source-dir> <build-dir> <stand-in>
#
# The updater ends every Panelhost of the user by name, and Panelhost every
# Upkeeper: the test runs only in a PID namespace of its own (CTest starts it
# through own_pid_ns.sh); elsewhere it skips (exit 77), on CI it fails.
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd -P)
build=$(cd "${2:?build dir}" && pwd -P)
standin=${3:?stand-in}

fail() { echo "FAIL: $*"; exit 1; }

. "$src/tests/support/test_env.sh"
velk_in_own_pid_ns || velk_skip_or_fail "the updater ends every Panelhost of the user by name:" \
  "this test runs only in a PID namespace of its own (tests/support/own_pid_ns.sh, as root)"
command -v Xvfb >/dev/null || velk_skip_or_fail "no Xvfb"
[ -f "$build/demo/update.json" ] || fail "no demo update in $build/demo"

# Root's folder (the test's outputs, root's install, home and temporary
# folder; nobody may enter it to run its stand-in copy in case 6) and the
# ordinary user's (nobody's when root: its install, home and temporary
# folder).
work=$(mktemp -d)
chmod 0755 "$work"
user_work=$(mktemp -d)
chmod 0755 "$user_work"
run_pid=""
planted_pid=""
stale_files=()
# The X socket folder, which root's displays here (the other namespace's
# Xvfb, root's runs) make where it is missing: removed again at the end
# when it was missing at the start and is empty.
velk_note_x_socket_folder
cleanup() {
  [ ${#stale_files[@]} -gt 0 ] && rm -f "${stale_files[@]}"
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null && sleep 2
  end_session_and_prefix
  [ -n "$planted_pid" ] && kill -KILL "$planted_pid" 2>/dev/null
  # rm -rf removes links inside, never what they point at.
  rm -rf "$work" "$user_work"
  velk_remove_x_socket_folder_made
}
trap cleanup EXIT

# The log reader names a file it cannot read in one line.
if text=$(python3 -I "$src/scripts/read-log" "$work/no such.log" 2>&1); then fail "read-log succeeded on a missing file"; fi
[ "$text" = "read-log: $work/no such.log: No such file or directory" ] || fail "read-log on a missing file said: $text"
printf 'plain\n' >"$work/plain.log"
[ "$(python3 -I "$src/scripts/read-log" "$work/plain.log")" = plain ] || fail "read-log changed a plain line"
# Into a reader that goes away early (more than a pipe holds): it ends
# quietly.
seq 1 100000 >"$work/long.log"
first=$(python3 -I "$src/scripts/read-log" "$work/long.log" "$work/long.log" 2>"$work/read-log.err" | head -n1)
[ "$first" = 1 ] && [ ! -s "$work/read-log.err" ] || { cat "$work/read-log.err"; fail "read-log | head -n1"; }

# The subreaper hands the command standard input, output and error only: a
# descriptor the caller has open (5, 7) is not the command's; the command's
# status is the subreaper's. (ls lists its own descriptors, which the
# command's shell passes on: those three and the folder ls reads, 3, where
# nothing else is open; the shell's own would show the pipes it is making.)
exec 5>"$work/caller.fd" 7<"$work/plain.log"
fds=$(python3 -I "$src/scripts/subreaper" "$work/reaper.st" sh -c 'ls /proc/self/fd | sort -n | tr "\n" " "; exit 3')
st=$?
exec 5>&- 7<&-
[ "$fds" = "0 1 2 3 " ] || fail "the subreaper's command had the descriptors $fds, not just 0 1 2 (and 3, ls's folder)"
[ "$st" = 3 ] || fail "the subreaper ended with $st, not its command's 3"
grep -q '^exited [0-9]* 3$' "$work/reaper.st" || { cat "$work/reaper.st"; fail "the subreaper's status file"; }

# Two installs: the ordinary user's (case 1) and root's (the later cases).
root_prefix=$work/prefix user_prefix=$user_work/prefix
for prefix in "$root_prefix" "$user_prefix"; do
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
done
new_version=$(python3 -I -c 'import json,sys; print(json.load(open(sys.argv[1]))["fileVersion"])' "$build/demo/update.json")

# Every process whose executable lies in the prefix, and every process of
# the run's session (the script is started as a session leader).
# (nobody's process planted in case 6 aside).
prefix_pids() { velk_pids_in "$prefix" | grep -vxF -e "${planted_pid:-x}"; }
session_pids() {
  [ -n "$run_pid" ] || return 0
  ps -e -o pid=,sid=,stat= | awk -v s="$run_pid" '$2 == s && $3 !~ /^Z/ {print $1}'
}
end_session_and_prefix() {
  local p
  for p in $(prefix_pids) $(session_pids); do kill -KILL "$p" 2>/dev/null; done
}
# The pid of a running program of the prefix, if any.
program_pid() {  # program_pid <name in the prefix>
  local p
  for p in $(prefix_pids); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$prefix/$1" ] && { echo "$p"; return; }
  done
}
wait_until() {  # wait_until <seconds> <command...>
  local n=$(($1 * 10))
  shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
said() { grep -qF -- "$1" "$out"; }
# prints <command...>: the command prints something (run anew at each try of
# wait_until, unlike a "$(...)" in its arguments).
prints() { [ -n "$("$@")" ]; }
helper_runs() { prints program_pid Upkeeper || prints program_pid Switchyard; }
show() {
  echo "--- ./run's output:"; cat "$out"
  echo "--- Panelhost's output (tail):"; "${as_owner[@]}" tail -n 20 "${run_root:-$prefix/state}/Panelhost.out" 2>/dev/null
}
check() { "$@" || { show; fail "$*"; }; }

# user_cmd <command...>: as nobody when root (case 1), else as ourselves.
# Nobody reaches the checkout and the build wherever root keeps them (in
# root's home, say), through a mount namespace of its own. as_nobody: as
# nobody, for what root lets nobody do in the test (empty without root).
# as_owner: as the owner of the run under test's folders, for reading what
# is there (nobody's are never read by root).
user_cmd=() as_nobody=() as_owner=()
# Homes of the runs' users, each in its work folder (every folder above a
# home whose XDG folders Panelhost takes must be root's or its own), and the
# runs' temporary folders (caches never in the real home: Mesa takes the
# password database's home when XDG_CACHE_HOME is not set).
mkdir -m 0700 "$work/home" "$work/tmp" "$user_work/home" "$user_work/tmp"
# Stale service addresses in the installs' version.ini and config.ini, as
# an older run left them: the runs' own services are used all the same, and
# the files stay as they are.
for prefix in "$root_prefix" "$user_prefix"; do
  printf '[Panelhost]\nbaseurl=https://127.0.0.1:9\ncafile=/nonexistent/velk-ca.pem\n' >"$prefix/version.ini"
  printf '[Server]\nurl=https://127.0.0.1:9\n' >"$prefix/config.ini"
done
# ini_sums [but-version]: the checksums of both as they are (or without the
# version line, which an installed update writes into version.ini).
ini_sums() {
  if [ "${1:-}" = but-version ]; then
    "${as_owner[@]}" sh -c 'grep -v "^version=" "$1/version.ini"; cat "$1/config.ini"' ini "$prefix" | sha256sum
  else
    "${as_owner[@]}" sha256sum "$prefix/version.ini" "$prefix/config.ini"
  fi
}
if [ "$(id -u)" = 0 ]; then
  # (A PATH of the system's: root's may lead into folders closed to nobody.)
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin)
  user_cmd=("$src/tests/support/nobody_reach.sh" "$src" "$build" -- "${as_nobody[@]}")
  chown -R nobody:nogroup "$user_work"
fi

# start_run <out> [as-user|-] [vnc|-] [stops]: starts ./run's script in a
# session of its own, its input the FIFO $work/in (held open by fd 9), no
# display of its own (a VNC server on the virtual one only with "vnc"),
# SIGINT not ignored (as a background job of this script it would be); waits
# until Panelhost runs (with "stops", until it is started). Its output goes
# to <out> in root's folder, opened here; its home and temporary folder are
# in its user's folder; VELK_ROOT is $run_root where that is set.
start_run() {
  out=$1
  local who=() no_vnc=1 home=$work/home tmp=$work/tmp root=()
  if [ "${2:-}" = as-user ]; then
    who=("${user_cmd[@]}") home=$user_work/home tmp=$user_work/tmp
  fi
  [ "${3:-}" = vnc ] && no_vnc=0
  [ -n "${run_root:-}" ] && root=(VELK_ROOT="$run_root")
  rm -f "$work/in"
  mkfifo -m 0600 "$work/in"
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u VELK_ROOT "${root[@]}" HOME="$home" TMPDIR="$tmp" \
    XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" \
    VELK_RUN_NO_VNC=$no_vnc GLOG_encrypt=0 UPKEEPER_FIRST_CHECK_MS=300 UPKEEPER_POLL_MS=200 \
    UPKEEPER_RECORD_PAUSE_MS=200 UPKEEPER_KILL_PAUSE_MS=200 \
    env --default-signal=INT setsid "${who[@]}" "$src/scripts/start-system" "$prefix" "$build" <"$work/in" >"$out" 2>&1 &
  run_pid=$!
  exec 9>"$work/in"
  wait_until 60 said "Starting $prefix/Panelhost" || { show; fail "./run did not start Panelhost"; }
  [ "${4:-}" = stops ] || wait_until 60 prints program_pid Panelhost || { show; fail "no Panelhost runs"; }
}
# end_of_run <seconds>: ./run ended within the bound; nothing of it is left.
end_of_run() {
  wait_until "$1" bash -c "! kill -0 $run_pid 2>/dev/null" || { show; fail "./run did not end"; }
  wait "$run_pid" 2>/dev/null
  run_status=$?
  exec 9>&-
  local left
  left=$(session_pids; prefix_pids)
  if [ -n "$left" ]; then
    show
    ps -o pid,args -p "$(echo $left | tr ' ' ',')"
    fail "left running after ./run ended"
  fi
  run_pid=""
}

# Connects to the display with the given authority file (read as its
# owner).
x_connects() {  # x_connects <display> <authority file>
  XAUTHORITY=$2 "${as_owner[@]}" python3 -I - "$1" 2>/dev/null <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = x.XOpenDisplay(sys.argv[1].encode())
if d:
    x.XCloseDisplay(ctypes.c_void_p(d))
sys.exit(0 if d else 1)
PY
}
environ_of() {  # environ_of <pid> <name>
  tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p" | head -n1
}

# The run's virtual display is its own (scripts/xvfb.sh): a display that
# another Xvfb holds from another PID and network namespace (its lock's pid
# and its abstract socket invisible here) is not taken even when it is the
# first number tried, nor one with a stale lock file, nor one with a socket
# and no lock file (as Xvfb -displayfd leaves it); that server's lock file
# and socket stay as they were.
first=$((100 + RANDOM % 800))
held() { [ -e "/tmp/.X$1-lock" ] || [ -e "/tmp/.X11-unix/X$1" ]; }
while held "$first" || held $((first + 1)) || held $((first + 2)); do first=$((first + 3)); done
mkdir "$work/foreign" "$work/ours"
unshare --pid --fork --net bash -c 'Xvfb ":$1" -nolisten tcp >"$2/xvfb.out" 2>&1 & wait' foreign "$first" "$work/foreign" &
foreign=$!
for _ in $(seq 1 100); do [ -s "/tmp/.X$first-lock" ] && [ -S "/tmp/.X11-unix/X$first" ] && break; sleep 0.1; done
[ -S "/tmp/.X11-unix/X$first" ] || { cat "$work/foreign/xvfb.out"; fail "the other namespace's Xvfb did not start"; }
socket_before=$(stat -c %i "/tmp/.X11-unix/X$first")
lock_before=$(cat "/tmp/.X$first-lock")
stale_files=("/tmp/.X$((first + 1))-lock" "/tmp/.X11-unix/X$((first + 2))")
printf '%10d\n' 999999 >"${stale_files[0]}"
python3 -I -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "${stale_files[1]}"
. "$src/scripts/xvfb.sh"
xvfb_start "$work/ours" "$first" -nolisten tcp || { cat "$work/ours/xvfb.out"; fail "xvfb_start found no display"; }
[ "$xvfb_display" -gt $((first + 2)) ] || fail "the run's Xvfb took display :$xvfb_display (held: :$first-:$((first + 2)))"
[ "$(stat -c %i "/tmp/.X11-unix/X$first")" = "$socket_before" ] && [ "$(cat "/tmp/.X$first-lock")" = "$lock_before" ] ||
  fail "the other Xvfb's socket or lock file changed"
x_connects ":$xvfb_display" /dev/null || fail "no server on the run's display :$xvfb_display"
kill "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null
# The other Xvfb ends cleanly (removing its own lock file and socket).
kill "$(pgrep -P "$(pgrep -P "$foreign")")" || kill -KILL "$foreign"
wait "$foreign"
rm -f "${stale_files[@]}"
stale_files=()

# --- 1 ------------------------------------------------------------------------
echo "== 1: an ordinary user's run, the update and a crash of the new Panelhost"
# (As root, the other namespace's Xvfb above made the X socket folder: gone
# again where it was not there before.)
velk_remove_x_socket_folder_made
prefix=$user_prefix
as_owner=("${as_nobody[@]}")
ini_before=$(ini_sums but-version)
start_run "$work/out1" as-user
ph=$(program_pid Panelhost)

display=$(environ_of "$ph" DISPLAY)
auth=$(environ_of "$ph" XAUTHORITY)
[ -n "$display" ] && [ -f "$auth" ] || { show; fail "Panelhost has no DISPLAY ($display) or authority file ($auth)"; }
[ "$(stat -c %a "$auth")" = 600 ] || fail "the authority file has mode $(stat -c %a "$auth")"
[ "$(stat -c %u "$auth")" = "$(stat -c %u "/proc/$ph")" ] || fail "the authority file is not the run's user's"
check x_connects "$display" "$auth"
x_connects "$display" /dev/null && fail "the virtual display admits a client without the cookie"
# Its display listens on an abstract socket only: no socket in the X socket
# folder, and no folder of the user's.
user_uid=$(stat -c %u "/proc/$ph")
[ ! -e "/tmp/.X11-unix/X${display#:}" ] || fail "an ordinary user's display has a socket in /tmp/.X11-unix"
if [ -e /tmp/.X11-unix ] && [ "$(stat -c %u /tmp/.X11-unix)" = "$user_uid" ] && [ "$user_uid" != 0 ]; then
  fail "an ordinary user's run made /tmp/.X11-unix its own"
fi
# ./run prints them for scripts of the user, in a form the shell reads back.
printed=$(sed -n 's/^\[run\] Scripts reach the virtual display with: //p' "$out")
[ "$printed" = "DISPLAY=$display XAUTHORITY=$auth" ] || { show; fail "./run named the display as [$printed]"; }
(eval "$printed" && x_connects "$DISPLAY" "$XAUTHORITY") || fail "no connection with what ./run printed: $printed"

# Lines from a FIFO reach the simulated device.
check said "piped into ./run"
run_dir=$(environ_of "$ph" VELK_RUN_DIR)
case "$run_dir" in "$user_work/tmp/velk-run."*) ;; *) show; fail "the run's folder is $run_dir, not in its TMPDIR" ;; esac
sim_out=$run_dir/sim.out
echo unplug >&9
echo plug >&9
wait_until 30 "${as_owner[@]}" grep -qx plug "$sim_out" ||
  { "${as_owner[@]}" cat "$sim_out"; fail "the lines from the FIFO did not reach the simulated device"; }
"${as_owner[@]}" grep -qx unplug "$sim_out" || fail "unplug did not reach the simulated device"

# The update as "Update Now" starts it: Upkeeper with "update <Panelhost>",
# in Panelhost's environment and folder, once the package is fetched.
# The offered version, read here: the build may lie where the run's user
# cannot reach it (root's home).
offered=$(python3 -I -c 'import json, sys; m = json.load(open(sys.argv[1])); print(m["versionName"], m["versionCode"])' \
  "$build/demo/update.json")
fetched() {  # the registry store names the offered version as fetched
  # shellcheck disable=SC2086
  "${as_owner[@]}" python3 -I - "$prefix/state/registry" $offered <<'PY'
import glob, struct, sys
name, code = sys.argv[2], int(sys.argv[3])
def value(key):
    files = glob.glob(sys.argv[1] + "/users/*/system/currentcontrolset/control/panelhost/=" + key)
    return open(files[0], "rb").read() if files else b""
ok = value("newver").endswith(b"newver" + name.encode()) and value("newcode")[-4:] == struct.pack("<I", code)
sys.exit(0 if ok else 1)
PY
}
wait_until 120 fetched || { show; fail "Upkeeper did not fetch the update"; }
"${user_cmd[@]}" python3 -I - "$ph" "$prefix" >"$work/updater.out" 2>&1 <<'PY' &
import os, sys
pid, prefix = sys.argv[1], sys.argv[2]
env = dict(e.split("=", 1) for e in open("/proc/%s/environ" % pid).read().split("\0") if "=" in e)
os.chdir(os.readlink("/proc/%s/cwd" % pid))
os.execve(prefix + "/Upkeeper", [prefix + "/Upkeeper", "update", prefix + "/Panelhost"], env)
PY
wait_until 120 said "Panelhost was started again" || { show; cat "$work/updater.out"; fail "./run did not follow the restarted Panelhost"; }
check said "Panelhost ended by signal KILL."
check said "version $new_version"
kill -0 "$run_pid" 2>/dev/null || { show; fail "./run ended with the update"; }
again=$(program_pid Panelhost)
[ -n "$again" ] && [ "$again" != "$ph" ] || fail "no new Panelhost"
# Its folder is the run's state folder, where its crash dump lands.
[ "$(readlink "/proc/$again/cwd")" = "$prefix/state/cwd" ] || fail "the new Panelhost runs in $(readlink "/proc/$again/cwd")"
kill -SEGV "$again"
end_of_run 60
# This updater was started from outside the run (not by Panelhost, as
# "Update Now" does): the run cannot know how the Panelhost it started
# ended, says so and ends with 1.
check said "Panelhost (pid $again) ended; its status is unknown (it was not started from this run)."
[ "$run_status" = 1 ] || fail "./run ended with status $run_status after a Panelhost it did not start"
dump=$(sed -n 's/^\[run\] Crash dump: //p' "$out" | head -n1)
case "$dump" in "$prefix/state/cwd/Panelhost-"*"-$again-"*.dmp) ;; *) show; fail "no crash dump named: [$dump]" ;; esac
[ -s "$dump" ] || fail "the crash dump $dump is empty or missing"
[ "$(ini_sums but-version)" = "$ini_before" ] ||
  { "${as_owner[@]}" cat "$prefix/version.ini" "$prefix/config.ini"; fail "the run changed the install's version.ini or config.ini"; }
as_owner=()

# --- 2 ------------------------------------------------------------------------
echo "== 2: Panelhost crashes while Upkeeper or Switchyard runs"
# Root's runs: root's install, in the folder only root has held.
prefix=$root_prefix
start_run "$work/out2"
ph=$(program_pid Panelhost)
if [ "$(id -u)" = 0 ]; then
  # Root's run after the ordinary user's gets a display, with its socket in
  # the X socket folder too (Panelhost may run in a network namespace).
  display=$(environ_of "$ph" DISPLAY)
  [ -S "/tmp/.X11-unix/X${display#:}" ] && [ "$(stat -c '%U %a' /tmp/.X11-unix)" = "root 1777" ] ||
    { show; ls -la /tmp/.X11-unix; fail "root's run has no socket in a root's sticky /tmp/.X11-unix"; }
fi
# With the network part: a pointer event at the bar, as ./run prints it.
ns_pc=$(sed -n 's/^\[run\] Network namespaces \(velk-run-pc-[0-9a-f]*\) .*/\1/p' "$out")
if [ -n "$ns_pc" ]; then
  wait_until 120 said "The bar's bridge accepted Ferrylink's connection." || { show; fail "Ferrylink did not reach the bar"; }
  # Pressed at (0.5, 0.25), sent as Panelhost sends it to Ferrylink: the
  # packet, then the relay's key from the runtime folder of the run.
  runtime=$(tr '\0' '\n' <"/proc/$ph/environ" | sed -n 's/^XDG_RUNTIME_DIR=//p')
  key_file=$runtime/velk-objects/pointer-relay-49176.key
  [ -f "$key_file" ] || { show; fail "no key of the pointer relay at $key_file"; }
  ip netns exec "$ns_pc" python3 -c 'import socket, sys
key = open(sys.argv[2], "rb").read()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(bytes.fromhex(sys.argv[1]) + key, ("127.0.0.1", 49176))' 56454c4b0002000b000001003f0000003e800000 "$key_file"
  wait_until 30 said "The bar received a pointer event: pressed at x 0.5000, y 0.2500 (body 0001003f0000003e800000)" ||
    { show; fail "./run did not show the pointer event"; }
elif velk_on_ci; then
  show
  fail "the run went without its network part on CI"
fi
wait_until 60 helper_runs ||
  { show; fail "neither Upkeeper nor Switchyard runs beside Panelhost"; }
kill -SEGV "$ph"
end_of_run 60
check said "Panelhost ended by signal SEGV."
check grep -q "^\[run\] Crash dump: $prefix/state/cwd/Panelhost-.*-$ph-.*\.dmp$" "$out"
check grep -Eq "^\[run\] Panelhost is gone, but these still run: .*(Upkeeper|Switchyard) \(pid [0-9]+\).* Stopping them.$" "$out"
[ "$run_status" = 139 ] || fail "./run ended with status $run_status after Panelhost's crash (SIGSEGV)"

# --- 3 ------------------------------------------------------------------------
# Every command line shown in /proc (the test's PID namespace: the run's
# processes and the test's own) while a run starts, into $work/cmdlines.
start_cmdline_watch() {
  rm -f "$work/watch.stop" "$work/cmdlines"
  python3 -I - "$work/cmdlines" "$work/watch.stop" <<'PY' &
import os, sys
out, stop = sys.argv[1], sys.argv[2]
seen = set()
while not os.path.exists(stop):
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    seen.add(f.read().replace(b"\0", b" "))
            except OSError:
                pass
with open(out, "wb") as f:
    f.write(b"\n".join(sorted(seen)) + b"\n")
PY
  watch_pid=$!
}
stop_cmdline_watch() {
  touch "$work/watch.stop"
  wait "$watch_pid"
}
# The password of a VNC password file (stored obscured with a fixed key).
vnc_password() {  # vnc_password <file>
  openssl enc -d -des-ecb -nopad -nosalt -K e84ad660c4721ae0 -provider legacy -provider default <"$1" | tr -d '\0'
}
# Logs in to the VNC server: 0 admitted, 1 refused, 2 no VNC authentication.
vnc_login() {  # vnc_login <host> <port> <password>
  python3 -I - "$1" "$2" "$3" <<'PY'
import socket, struct, subprocess, sys
host, port, password = sys.argv[1].strip("[]"), int(sys.argv[2]), sys.argv[3].encode()
s = socket.create_connection((host, port), timeout=10)
def recv(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            print("the server closed the connection"); sys.exit(2)
        data += chunk
    return data
recv(12)
s.sendall(b"RFB 003.008\n")
types = recv(recv(1)[0])
if 2 not in types:
    print("no VNC authentication among the security types %r" % list(types)); sys.exit(2)
s.sendall(b"\x02")
challenge = recv(16)
# The DES key is the password with each byte's bits reversed.
key = bytes(int("{:08b}".format(b)[::-1], 2) for b in password[:8].ljust(8, b"\0"))
answer = subprocess.run(["openssl", "enc", "-des-ecb", "-nopad", "-nosalt", "-K", key.hex(), "-provider", "legacy",
                         "-provider", "default"], input=challenge, capture_output=True, check=True).stdout
s.sendall(answer)
sys.exit(0 if struct.unpack(">I", recv(4))[0] == 0 else 1)
PY
}

for sig in TERM INT; do
  echo "== 3: SIG$sig to ./run"
  if [ "$sig" = TERM ]; then
    # With the VNC server, in a state root of root's own (0700) where
    # nobody's file was left at vnc.passwd (held open here: it keeps what it
    # had, whatever comes at its name).
    run_root=$work/root3
    mkdir -m 0700 "$run_root"
    echo "nobody's" >"$run_root/vnc.passwd"
    chmod 0666 "$run_root/vnc.passwd"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$run_root/vnc.passwd"
    exec 6<"$run_root/vnc.passwd"
    planted_owner=$(stat -c %u "$run_root/vnc.passwd")
    # nobody listens on [::1] at the port x11vnc will take (the first free
    # one from 5900), where a viewer of "localhost" would go first.
    vnc_port=5900
    while [ -n "$(ss -Hltn "sport = :$vnc_port")" ]; do vnc_port=$((vnc_port + 1)); done
    "${as_nobody[@]}" python3 -I -c 'import socket, sys
s = socket.socket(socket.AF_INET6)
s.bind(("::1", int(sys.argv[1])))
s.listen(8)
print("listening", flush=True)
while True:
    c, a = s.accept()
    print("accepted", a, flush=True)
    c.sendall(b"RFB 003.008\n")
    c.close()' "$vnc_port" >"$work/listener.out" 2>&1 &
    listener=$!
    wait_until 10 grep -qx listening "$work/listener.out" || { cat "$work/listener.out"; fail "nobody's listener on [::1]:$vnc_port"; }
    ini_before=$(ini_sums)
    # Neither secret is ever on a command line.
    start_cmdline_watch
    start_run "$work/out3-$sig" - vnc
    wait_until 60 said "See it with a VNC viewer" || { stop_cmdline_watch; show; fail "x11vnc did not start"; }
    stop_cmdline_watch
    ph=$(program_pid Panelhost)
    # The viewer's line names the password file, the address x11vnc listens
    # on and its port; the ssh line the same address.
    read -r pass_file host port < <(sed -n 's/^\[run\]     vncviewer -passwd \(.*\) \([^ ]*\)::\([0-9]*\)$/\1 \2 \3/p' "$out")
    [ "$pass_file" = "$run_root/vnc.passwd" ] && [ "$host" = 127.0.0.1 ] && [ "$port" = "$vnc_port" ] ||
      { show; fail "./run printed the viewer's file $pass_file, host $host and port $port"; }
    check said "(from another machine: ssh -L $port:$host:$port <this host>"
    # nobody's file never received the password: the name holds a new file
    # of the run's user, readable by it alone.
    [ "$(cat /proc/self/fd/6)" = "nobody's" ] && [ "$(stat -L -c %u /proc/self/fd/6)" = "$planted_owner" ] ||
      fail "nobody's file at vnc.passwd was written or taken over"
    exec 6<&-
    [ "$(stat -c '%u %a %F' "$pass_file")" = "$(id -u) 600 regular file" ] ||
      fail "the viewer's file is $(stat -c '%U %a %F' "$pass_file")"
    cookie=$(xauth -f "$(environ_of "$ph" XAUTHORITY)" list | awk '{print $3; exit}')
    password=$(vnc_password "$pass_file")
    [ ${#cookie} = 32 ] && [ ${#password} = 8 ] || fail "no cookie ($cookie) or VNC password (${#password} characters)"
    grep -q '^Xvfb ' "$work/cmdlines" && grep -q '^x11vnc ' "$work/cmdlines" ||
      { cat "$work/cmdlines"; fail "the watch of command lines did not see the run"; }
    ! grep -F -- "$cookie" "$work/cmdlines" || fail "the display's cookie was on a command line (above)"
    ! grep -F -- "$password" "$work/cmdlines" || fail "the VNC password was on a command line (above)"
    vnc_login "$host" "$port" "$password" || { show; fail "the VNC server refused the password of the viewer's file"; }
    wrong=$(printf '%s' "$password" | tr 'A-Za-z0-9' 'B-Za-z0-9A')
    vnc_login "$host" "$port" "$wrong"
    [ $? = 1 ] || fail "the VNC server did not refuse a wrong password"
  else
    start_run "$work/out3-$sig"
  fi
  namespaces=$(grep -o 'velk-run-[a-z]*-[0-9a-f]*' "$out" | sort -u)
  kill -"$sig" "$run_pid"
  end_of_run 60
  check said "Stopping: ending Panelhost and everything ./run started."
  want=$((128 + $(kill -l "$sig")))
  [ "$run_status" = "$want" ] || fail "./run ended with status $run_status on SIG$sig (not $want)"
  for ns in $namespaces; do
    ! ip netns list 2>/dev/null | grep -qw -- "$ns" || fail "./run left its network namespace $ns"
  done
  if [ "$sig" = TERM ]; then
    run_root=""
    [ "$(ini_sums)" = "$ini_before" ] || fail "the run changed the install's version.ini or config.ini"
    kill "$listener"
    wait "$listener" 2>/dev/null
    ! grep -q accepted "$work/listener.out" || { cat "$work/listener.out"; fail "nobody's listener on [::1] was reached"; }
  fi
done

# --- 4 ------------------------------------------------------------------------
echo "== 4: two runs side by side, each in a PID namespace of its own"
# Each runs a command that notes its network namespace, frame block and
# network part, and waits until the other one has done the same.
side_by_side() {  # side_by_side <name> <other's name>
  mkdir -p "$work/$1-root"
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY VELK_ROOT="$work/$1-root" TMPDIR="$work/tmp" VELK_RUN_NO_VNC=1 \
    unshare --pid --fork --mount-proc --kill-child "$src/scripts/start-system" "$prefix" "$build" -- \
    sh -c 'echo "$VELK_VFRAME_SHM_NAME $VELK_VFRAME_EVENT_NAME $VELK_RUN_NETWORK $(ip netns identify)" >"$1.part" &&
           mv "$1.part" "$1" && i=0 && while [ ! -e "$2" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done' \
    side "$work/$1.names" "$work/$2.names" >"$work/$1.out" 2>&1
}
side_by_side a b &
side_a=$!
side_by_side b a &
side_b=$!
wait "$side_a"; status_a=$?
wait "$side_b"; status_b=$?
for side in a b; do
  echo "--- run $side:"; cat "$work/$side.out"; cat "$work/$side.names" 2>/dev/null
done
[ "$status_a" = 0 ] && [ "$status_b" = 0 ] || fail "the runs side by side ended with $status_a and $status_b"
read -r shm_a event_a net_a ns_a <"$work/a.names"
read -r shm_b event_b net_b ns_b <"$work/b.names"
[ "$shm_a" != "$shm_b" ] && [ "$event_a" != "$event_b" ] || fail "the runs side by side share their frame block"
if [ "$net_a" = 0 ] && [ "$net_b" = 0 ] && grep -q "cannot be made here" "$work/a.out"; then
  velk_skip_or_fail "network namespaces cannot be made here (above): the runs' namespaces are not compared"
fi
[ "$net_a" = 1 ] && [ "$net_b" = 1 ] || fail "a run side by side went without its network part"
[ -n "$ns_a" ] && [ "$ns_a" != "$ns_b" ] || fail "the runs side by side share the network namespace $ns_a"

# --- 5 ------------------------------------------------------------------------
echo "== 5: a state root of another user's or open to others; Python's module path; TMPDIR"
# refused_root <root>: the run with that VELK_ROOT (no display, so that Xvfb
# and x11vnc would start) shows the programs' line alone, ends with 1 and
# makes nothing: no run folder in its TMPDIR, nothing in the root, nothing
# written through the links there (to root-only files beside it).
echo "root's alone" >"$work/secret.vnc"
echo "root's alone" >"$work/secret.out"
chmod 0600 "$work/secret.vnc" "$work/secret.out"
refused_root() {  # refused_root <root> [command that plants the links]
  local dir=$1 want listed
  shift
  "$@" ln -s "$work/secret.vnc" "$dir/vnc.passwd"
  "$@" ln -s "$work/secret.out" "$dir/Panelhost.out"
  want="[run] $(VELK_ROOT=$dir "$build/out/velkpath" state-root 2>&1 >/dev/null)"
  case "$want" in "[run] VELK_ROOT $dir not used: "?*) ;; *) fail "velkpath took $dir ($want)" ;; esac
  rm -rf "$work/tmp5"
  mkdir -m 0700 "$work/tmp5"
  out=$work/out5
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY VELK_ROOT="$dir" TMPDIR="$work/tmp5" VELK_RUN_NO_VNC=0 \
    timeout 120 "$src/scripts/start-system" "$prefix" "$build" </dev/null >"$out" 2>&1
  run_status=$?
  [ "$(cat "$out")" = "$want" ] || { show; fail "./run did not stop at once with the line: $want"; }
  [ "$run_status" = 1 ] || fail "./run ended with $run_status on the refused root $dir"
  [ -z "$(ls -A "$work/tmp5")" ] || { ls -la "$work/tmp5"; fail "./run made a folder for the refused root $dir"; }
  listed=$(ls -A "$dir" | tr '\n' ' ')
  [ "$listed" = "Panelhost.out vnc.passwd " ] || fail "the refused root $dir holds $listed"
  [ "$(cat "$work/secret.vnc") $(cat "$work/secret.out")" = "root's alone root's alone" ] ||
    fail "./run wrote through a link in the refused root $dir"
}
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0755 "$work/nobody-root"
  chown nobody:nogroup "$work/nobody-root"
  refused_root "$work/nobody-root" "${as_nobody[@]}"
fi
mkdir "$work/open-root"
chmod 0777 "$work/open-root"
refused_root "$work/open-root"

# Started from a folder of Python modules that leave a mark when imported,
# named by PYTHONPATH and PYTHONSTARTUP too: no Python of the run imports
# them. Its TMPDIR is nobody's folder: the run's folder is made in /tmp,
# with the programs' line why.
mkdir "$work/modules"
for m in json re socket struct subprocess ctypes signal glob argparse base64 secrets ssl threading hashlib \
         socketserver fcntl select shutil tempfile sitecustomize usercustomize startup; do
  printf 'import sys\nopen(%s, "a").write("%s %%r\\n" %% (sys.argv,))\n' "'$work/marks'" "$m" >"$work/modules/$m.py"
done
tmpdir=$work/modules
want_tmp=""
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0755 "$work/nobody-tmp"
  chown nobody:nogroup "$work/nobody-tmp"
  tmpdir=$work/nobody-tmp
  want_tmp="[run] $(TMPDIR=$tmpdir "$build/out/velkpath" temp-folder 2>&1 >/dev/null)"
fi
out=$work/out5
(cd "$work/modules" &&
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY VELK_ROOT="$work/root5" TMPDIR="$tmpdir" VELK_DEMO_DEVICE=none \
    PYTHONPATH="$work/modules" PYTHONSTARTUP="$work/modules/startup.py" \
    timeout 300 "$src/scripts/start-system" "$prefix" "$build" -- sh -c 'echo "run folder: $VELK_RUN_DIR"') \
  </dev/null >"$out" 2>&1
run_status=$?
[ ! -e "$work/marks" ] || { cat "$work/marks"; fail "Python of the run imported a module of the current folder or PYTHONPATH (above)"; }
[ "$run_status" = 0 ] || { show; fail "./run from the modules' folder ended with $run_status"; }
if [ -n "$want_tmp" ]; then
  check grep -qxF -- "$want_tmp" "$out"
  check grep -q '^run folder: /tmp/velk-run\.' "$out"
  [ -z "$(ls -A "$tmpdir")" ] || fail "./run made something in nobody's TMPDIR"
fi

# --- 6 ------------------------------------------------------------------------
echo "== 6: the status of a Panelhost started again"
prefix=$work/standin
mkdir -p "$prefix"
cp "$standin" "$prefix/Panelhost"
cp "$standin" "$prefix/Upkeeper"
# nobody runs the prefix's Panelhost (one started again: it waits) all
# along: the run neither follows nor signals it.
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0755 "$work/nobody6"
  chown nobody:nogroup "$work/nobody6"
  "${as_nobody[@]}" touch "$work/nobody6/standin.restarted"
  "${as_nobody[@]}" env VELK_ROOT="$work/nobody6" "$prefix/Panelhost" </dev/null >/dev/null 2>&1 &
  planted_pid=$!
  planted_runs() { [ "$(readlink "/proc/$planted_pid/exe" 2>/dev/null)" = "$prefix/Panelhost" ]; }
  wait_until 10 planted_runs || fail "nobody's Panelhost did not start"
fi
VELK_DEMO_DEVICE=none start_run "$work/out6"
wait_until 60 said "Panelhost was started again" || { show; fail "./run did not follow the restarted Panelhost"; }
check said "Panelhost exited with status 3."
# The first one's error, from the end of its output.
check grep -qxF "[run] The last lines of its output ($prefix/state/Panelhost.out):" "$out"
check grep -qx "\[run\]   stand-in: started the updater, exits with 3" "$out"
again=$(program_pid Panelhost)
[ -n "$again" ] || fail "no restarted Panelhost"
kill -SEGV "$again"
end_of_run 60
check said "Panelhost (pid $again) ended by signal SEGV."
[ "$run_status" = 139 ] || { show; fail "./run ended with status $run_status, not that of the last Panelhost (139)"; }
if [ -n "$planted_pid" ]; then
  ! grep -q "pid $planted_pid\b" "$out" || { show; fail "./run followed nobody's Panelhost (pid $planted_pid)"; }
  planted_runs && [ "$(stat -c %u "/proc/$planted_pid")" != 0 ] ||
    fail "nobody's Panelhost (pid $planted_pid) was ended"
  kill -KILL "$planted_pid"
  wait "$planted_pid" 2>/dev/null
  planted_pid=""
fi
echo "run test passed"

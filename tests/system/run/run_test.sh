#!/usr/bin/env bash
# What ./run does around Panelhost (scripts/start-system without a command),
# with the installed build in a prefix of the test's own and no terminal:
#   1. as an ordinary user (root drops to nobody): lines from a FIFO reach the
#      simulated device; the virtual display admits only the run's cookie
#      (an authority file of mode 0600); the updater ends Panelhost and starts
#      the new version, which ./run follows; when that one crashes, ./run names
#      its crash dump, stops what is left and ends;
#   2. (as root with the network part, else as the user) Panelhost crashes
#      while Upkeeper or Switchyard runs: ./run names the signal and the dump, says what it
#      stops, and ends;
#   3. SIGTERM or SIGINT to ./run: it ends and leaves nothing of its session
#      behind.
# Also: the log reader on a missing file.
#
#   run_test.sh <source-dir> <build-dir>
#
# The updater ends every Panelhost of the user by name, and Panelhost every
# Upkeeper: the test runs only in a PID namespace of its own (CTest starts it
# through own_pid_ns.sh); elsewhere it skips (exit 77), on CI it fails.
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=$(cd "${2:?build dir}" && pwd -P)

fail() { echo "FAIL: $*"; exit 1; }

. "$src/tests/support/test_env.sh"
velk_in_own_pid_ns || velk_skip_or_fail "the updater ends every Panelhost of the user by name:" \
  "this test runs only in a PID namespace of its own (tests/support/own_pid_ns.sh, as root)"
command -v Xvfb >/dev/null || velk_skip_or_fail "no Xvfb"
[ -f "$build/demo/update.json" ] || fail "no demo update in $build/demo"

work=$(mktemp -d)
chmod 0755 "$work"
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null && sleep 2
  end_session_and_prefix
  rm -rf "$work"
}
trap cleanup EXIT

# The log reader names a file it cannot read in one line.
if text=$("$src/scripts/read-log" "$work/no such.log" 2>&1); then fail "read-log succeeded on a missing file"; fi
[ "$text" = "read-log: $work/no such.log: No such file or directory" ] || fail "read-log on a missing file said: $text"
printf 'plain\n' >"$work/plain.log"
[ "$("$src/scripts/read-log" "$work/plain.log")" = plain ] || fail "read-log changed a plain line"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
new_version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["fileVersion"])' "$build/demo/update.json")

# Every process whose executable lies in the prefix, and every process of
# the run's session (the script is started as a session leader).
prefix_pids() { velk_pids_in "$prefix"; }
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
show() { echo "--- ./run's output:"; cat "$out"; echo "--- Panelhost's output (tail):"; tail -n 20 "$prefix/state/Panelhost.out" 2>/dev/null; }
check() { "$@" || { show; fail "$*"; }; }

# as_user <command...>: as nobody when root (case 1), else as ourselves.
user_cmd=()
if [ "$(id -u)" = 0 ]; then
  chown -R nobody:nogroup "$work"
  user_cmd=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin)
fi
mkdir -p "$work/home" "$work/tmp"
[ "$(id -u)" = 0 ] && chown nobody:nogroup "$work/home" "$work/tmp"

# start_run <out> [as-user]: starts ./run's script in a session of its own,
# its input the FIFO $work/in (held open by fd 9), no display of its own,
# SIGINT not ignored (as a background job of this script it would be).
start_run() {
  out=$1
  local who=()
  [ "${2:-}" = as-user ] && who=("${user_cmd[@]}")
  rm -f "$work/in"
  mkfifo -m 0666 "$work/in"
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u VELK_ROOT HOME="$work/home" TMPDIR="$work/tmp" \
    VELK_RUN_NO_VNC=1 GLOG_encrypt=0 UPKEEPER_FIRST_CHECK_MS=300 UPKEEPER_POLL_MS=200 \
    UPKEEPER_RECORD_PAUSE_MS=200 UPKEEPER_KILL_PAUSE_MS=200 \
    env --default-signal=INT setsid "${who[@]}" "$src/scripts/start-system" "$prefix" "$build" <"$work/in" >"$out" 2>&1 &
  run_pid=$!
  exec 9>"$work/in"
  wait_until 60 said "Starting $prefix/Panelhost" || { show; fail "./run did not start Panelhost"; }
  wait_until 60 prints program_pid Panelhost || { show; fail "no Panelhost runs"; }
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

# Connects to the display with the given authority file.
x_connects() {  # x_connects <display> <authority file>
  XAUTHORITY=$2 python3 - "$1" 2>/dev/null <<'PY'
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

# --- 1 ------------------------------------------------------------------------
echo "== 1: an ordinary user's run, the update and a crash of the new Panelhost"
start_run "$work/out1" as-user
ph=$(program_pid Panelhost)

display=$(environ_of "$ph" DISPLAY)
auth=$(environ_of "$ph" XAUTHORITY)
[ -n "$display" ] && [ -f "$auth" ] || { show; fail "Panelhost has no DISPLAY ($display) or authority file ($auth)"; }
[ "$(stat -c %a "$auth")" = 600 ] || fail "the authority file has mode $(stat -c %a "$auth")"
[ "$(stat -c %u "$auth")" = "$(stat -c %u "/proc/$ph")" ] || fail "the authority file is not the run's user's"
check x_connects "$display" "$auth"
x_connects "$display" /dev/null && fail "the virtual display admits a client without the cookie"

# Lines from a FIFO reach the simulated device.
check said "piped into ./run"
sim_out=$(ls "$work"/tmp/velk-run.*/sim.out 2>/dev/null | head -n1)
[ -n "$sim_out" ] || fail "no sim.out"
echo unplug >&9
echo plug >&9
wait_until 30 grep -qx plug "$sim_out" || { cat "$sim_out"; fail "the lines from the FIFO did not reach the simulated device"; }
grep -qx unplug "$sim_out" || fail "unplug did not reach the simulated device"

# The update as "Update Now" starts it: Upkeeper with "update <Panelhost>",
# in Panelhost's environment and folder, once the package is fetched.
fetched() {  # the registry store names the offered version as fetched
  python3 - "$prefix/state/registry" "$build/demo/update.json" <<'PY'
import glob, json, struct, sys
meta = json.load(open(sys.argv[2]))
def value(name):
    files = glob.glob(sys.argv[1] + "/users/*/system/currentcontrolset/control/panelhost/=" + name)
    return open(files[0], "rb").read() if files else b""
ok = value("newver").endswith(b"newver" + meta["versionName"].encode()) and \
    value("newcode")[-4:] == struct.pack("<I", int(meta["versionCode"]))
sys.exit(0 if ok else 1)
PY
}
wait_until 120 fetched || { show; fail "Upkeeper did not fetch the update"; }
"${user_cmd[@]}" python3 - "$ph" "$prefix" >"$work/updater.out" 2>&1 <<'PY' &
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
check said "Panelhost (pid $again) ended."
dump=$(sed -n 's/^\[run\] Crash dump: //p' "$out" | head -n1)
case "$dump" in "$prefix/state/cwd/Panelhost-"*"-$again-"*.dmp) ;; *) show; fail "no crash dump named: [$dump]" ;; esac
[ -s "$dump" ] || fail "the crash dump $dump is empty or missing"

# --- 2 ------------------------------------------------------------------------
echo "== 2: Panelhost crashes while Upkeeper or Switchyard runs"
start_run "$work/out2"
ph=$(program_pid Panelhost)
wait_until 60 helper_runs ||
  { show; fail "neither Upkeeper nor Switchyard runs beside Panelhost"; }
kill -SEGV "$ph"
end_of_run 60
check said "Panelhost ended by signal SEGV."
check grep -q "^\[run\] Crash dump: $prefix/state/cwd/Panelhost-.*-$ph-.*\.dmp$" "$out"
check grep -Eq "^\[run\] Panelhost is gone, but these still run: .*(Upkeeper|Switchyard) \(pid [0-9]+\).* Stopping them.$" "$out"
[ "$run_status" -gt 128 ] || fail "./run ended with status $run_status after Panelhost's crash"

# --- 3 ------------------------------------------------------------------------
for sig in TERM INT; do
  echo "== 3: SIG$sig to ./run"
  start_run "$work/out3-$sig"
  leader=$run_pid
  kill -"$sig" "$run_pid"
  end_of_run 60
  check said "Stopping: ending Panelhost and everything ./run started."
  ! ip netns list 2>/dev/null | grep -q -- "-$leader\b" || fail "./run left its network namespaces"
done
echo "run test passed"

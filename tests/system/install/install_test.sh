#!/usr/bin/env bash
# install_test.sh <build dir> <device simulator>
# 1. cmake --install into a prefix with a space in its name;
# 2. every installed file with its mode; the desktop entry validates and names
#    the installed program; the udev rule covers the three devices, the
#    CH567 pair being the one of channel_config.json;
# 3. the installed Panelhost, started from the desktop entry's Exec line on
#    its own Xvfb display, talks to the simulated camera bar and ends cleanly
#    on SIGTERM.
set -uo pipefail
build=${1:?build dir}
sim=${2:?device simulator}

fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/inst prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }

# --- files and modes -------------------------------------------------------
while read -r mode path; do
  [ -e "$prefix/$path" ] || fail "$path is not installed"
  got=$(stat -c %a "$prefix/$path")
  [ "$got" = "$mode" ] || fail "$path has mode $got, expected $mode"
done <<'TABLE'
755 Panelhost
755 Upkeeper
644 libWirehub.so
644 NetworkChannel/Ferrylink.so
644 NetworkChannel/Streamlet.so
644 channel_config.json
644 lib/udev/rules.d/70-velk-devices.rules
644 share/applications/Panelhost.desktop
644 share/icons/hicolor/scalable/apps/Panelhost.svg
TABLE
if [ -e "$build/out/Switchyard" ]; then
  [ "$(stat -c %a "$prefix/Switchyard" 2>/dev/null)" = 755 ] || fail "Switchyard is not installed with mode 755"
fi
# Nothing installed is writable by group or others.
bad=$(find "$prefix" -perm /022 ! -type l -print | head -n 3)
[ -z "$bad" ] || fail "group- or world-writable: $bad"

# --- desktop entry ----------------------------------------------------------
entry="$prefix/share/applications/Panelhost.desktop"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
# Undo the value escaping (\\ -> \), then the argument quoting.
program=$(python3 - "$exec_line" <<'PY'
import shlex, sys
value = sys.argv[1].replace("\\\\", "\\").replace("%%", "%")
print(shlex.split(value)[0])
PY
)
[ "$program" = "$prefix/Panelhost" ] || fail "Exec names '$program', not the installed program"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$icon" ] || fail "Icon '$icon' does not exist"

# --- udev rule --------------------------------------------------------------
rules="$prefix/lib/udev/rules.d/70-velk-devices.rules"
ch567=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["pc_cfg"]; print("%04x:%04x" % (c["ch567_vid"], c["ch567_pid"]))' "$prefix/channel_config.json")
for ids in "$ch567" 351e:0268 351e:026f; do
  vid=${ids%:*} pid=${ids#*:}
  grep -Eq "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"$vid\", ATTRS\{idProduct\}==\"$pid\", TAG\+=\"uaccess\"$" "$rules" \
    || fail "udev rule does not open hidraw $ids to the session user"
done

# --- the installed program runs ---------------------------------------------
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb"; exit 0; }
export VELK_ROOT=$work/root VELK_SYSFS_ROOT=$work/sys VELK_DEV_ROOT=$work/dev \
       VELK_UEVENT_SOCKET=$work/uevent.sock VELK_GLOBAL_RUNTIME_DIR=$work/global \
       XDG_RUNTIME_DIR=$work/run GLOG_encrypt=0 VELK_POINTER_LOCAL_PORT=0 \
       VELK_PANELHOST_END_SWITCHYARD=0 VELK_PANELHOST_KEEP_ALIVE=0 VELK_STATUS_PASS_MS=250 \
       VELK_VFRAME_SHM=velk_install_test_$$ VELK_VFRAME_EVENT=velk_install_test_ev_$$
mkdir -p "$VELK_ROOT" "$VELK_SYSFS_ROOT" "$VELK_DEV_ROOT" "$VELK_GLOBAL_RUNTIME_DIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

exec 3> "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "SKIP: Xvfb did not start"; exit 0; }
export DISPLAY=:$(head -n1 "$work/display")
unset WAYLAND_DISPLAY

"$sim" --kind camerabar --no-stdin >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do grep -q ready "$work/sim.out" && break; sleep 0.1; done
grep -q ready "$work/sim.out" || { cat "$work/sim.out"; fail "device simulator did not start"; }

cd "$work"
"$program" >"$work/panelhost.out" 2>&1 &
ph=$!
pids+=($ph)
ok=0
for _ in $(seq 1 600); do
  grep -q '^rx 03' "$work/sim.out" && { ok=1; break; }
  kill -0 "$ph" 2>/dev/null || break
  sleep 0.1
done
if [ $ok != 1 ]; then
  tail -n 30 "$work/panelhost.out"; cat "$work/sim.out"
  fail "the installed Panelhost sent no command to the camera bar"
fi
kill -TERM "$ph"
for _ in $(seq 1 300); do kill -0 "$ph" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ph" 2>/dev/null && fail "Panelhost did not end within 30 s of SIGTERM"
wait "$ph"; status=$?
[ $status = 0 ] || { tail -n 30 "$work/panelhost.out"; fail "Panelhost ended with status $status after SIGTERM"; }
# Nothing the installed program started outlives it.
left=$(pgrep -a -f "^$prefix/" || true)
[ -z "$left" ] || fail "still running after Panelhost ended: $left"
echo "install test passed"

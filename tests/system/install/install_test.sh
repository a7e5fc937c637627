#!/usr/bin/env bash
# install_test.sh <build dir> <device simulator>
# 1. cmake --install into a prefix with a space in its name;
# 2. every installed file with its mode; the desktop entry validates and names
#    the installed program; the udev rule covers the three devices, the
#    CH567 pair being the one of channel_config.json; the adapter scripts
#    refuse any interface but an existing "UsbNcm" adapter without changing
#    anything, the polkit action is well-formed and names them by path, and
#    (root) they configure and reset an adapter in a namespace of their own;
# 3. the installed Panelhost, started from the desktop entry's Exec line on
#    its own Xvfb display, talks to the simulated camera bar and ends cleanly
#    on SIGTERM.
# A part that this machine cannot run makes the test skipped (exit 77), with
# the reason; on CI (root, CI=true) it fails instead.
set -uo pipefail
. "$(dirname "$0")/../../support/test_env.sh"
build=${1:?build dir}
sim=${2:?device simulator}

fail() { echo "FAIL: $*"; exit 1; }
skipped=  # the parts not run, with their reasons

work=$(mktemp -d)
pids=()
ns=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null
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
# Every program and library carries its version note (file version, company
# and the other fields the logs print at start).
for path in Panelhost Upkeeper libWirehub.so NetworkChannel/Ferrylink.so NetworkChannel/Streamlet.so Switchyard; do
  [ -e "$prefix/$path" ] || continue
  python3 -I - "$prefix/$path" "${path##*/}" <<'PY' || fail "$path has no complete version note"
import re, struct, sys
data = open(sys.argv[1], "rb").read()
m = re.search(rb"\x05\0\0\0(....)\x01\0\0\0VELK\0\0\0\0", data, re.S)
assert m, "no note"
size = struct.unpack("<I", m.group(1))[0]
items = data[m.end() + 16:m.end() + size].split(b"\0")
fields = dict(zip(items[0::2], items[1::2]))
for key in (b"CompanyName", b"ProductName", b"FileVersion", b"ProductVersion", b"FileDescription"):
    assert fields.get(key), key
assert re.fullmatch(rb"\d+(\.\d+){3}", fields[b"FileVersion"]), fields[b"FileVersion"]
assert fields.get(b"OriginalFilename") == sys.argv[2].encode(), fields.get(b"OriginalFilename")
PY
done
# Nothing installed is writable by group or others.
bad=$(find "$prefix" -perm /022 ! -type l -print | head -n 3)
[ -z "$bad" ] || fail "group- or world-writable: $bad"

# --- desktop entry ----------------------------------------------------------
entry="$prefix/share/applications/Panelhost.desktop"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
# Undo the value escaping (\\ -> \), then the argument quoting.
program=$(python3 -I - "$exec_line" <<'PY'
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
ch567=$(python3 -I -c 'import json,sys; c=json.load(open(sys.argv[1]))["pc_cfg"]; print("%04x:%04x" % (c["ch567_vid"], c["ch567_pid"]))' "$prefix/channel_config.json")
for ids in "$ch567" 351e:0268 351e:026f; do
  vid=${ids%:*} pid=${ids#*:}
  grep -Eq "^SUBSYSTEM==\"hidraw\", ATTRS\{idVendor\}==\"$vid\", ATTRS\{idProduct\}==\"$pid\", TAG\+=\"uaccess\"$" "$rules" \
    || fail "udev rule does not open hidraw $ids to the session user"
done

# --- adapter scripts and their polkit action ---------------------------------
if [ -e "$build/out/Switchyard" ]; then
  scripts="$prefix/libexec/velk"
  policy="$prefix/share/polkit-1/actions/com.velk.panelhost.switchyard.policy"
  for f in "$scripts/ncm-configure:755" "$scripts/ncm-reset:755" "$policy:644"; do
    [ -f "${f%:*}" ] || fail "${f%:*} is not installed"
    got=$(stat -c %a "${f%:*}")
    [ "$got" = "${f##*:}" ] || fail "${f%:*} has mode $got, expected ${f##*:}"
  done
  python3 -I - "$policy" "$scripts" <<'PY' || fail "polkit action"
import sys, xml.dom.minidom, xml.etree.ElementTree as ET
policy, scripts = sys.argv[1], sys.argv[2]
doctype = xml.dom.minidom.parse(policy).doctype
assert doctype is not None and doctype.name == "policyconfig", "no policyconfig doctype"
assert doctype.publicId == "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN", doctype.publicId
assert doctype.systemId == "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd", doctype.systemId
root = ET.parse(policy).getroot()
assert root.tag == "policyconfig", root.tag
want = {"com.velk.panelhost.switchyard.configure": scripts + "/ncm-configure",
        "com.velk.panelhost.switchyard.reset": scripts + "/ncm-reset"}
actions = {a.get("id"): a for a in root.findall("action")}
assert set(actions) == set(want), sorted(actions)
for action_id, action in actions.items():
    paths = [n.text for n in action.findall("annotate") if n.get("key") == "org.freedesktop.policykit.exec.path"]
    assert paths == [want[action_id]], (action_id, paths)
    assert "camera bar" in (action.findtext("description") or ""), action_id
    assert action.findtext("message"), action_id
    defaults = {d.tag: d.text for d in action.find("defaults")}
    assert defaults == {"allow_any": "auth_admin", "allow_inactive": "auth_admin",
                        "allow_active": "auth_admin_keep"}, (action_id, defaults)
PY

  # Refusals: an `ip` first on PATH logs its calls and lets only the
  # lookups through, so a script that went on could change nothing.
  real_ip=$(command -v ip) || fail "no ip command"
  mkdir "$work/fakebin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"$IP_LOG"\n[ "$1 $2" = "link show" ] && exec "$REAL_IP" "$@"\nexit 1\n' \
    >"$work/fakebin/ip"
  chmod 755 "$work/fakebin/ip"
  : >"$work/ip.log"
  for script in "$scripts/ncm-configure" "$scripts/ncm-reset"; do
    for arg in "" "sixteen_chars_xx" "no_such_if_x" "lo" "a/b" "-h" 'n;"x'\''$(y)' "(none)"; do
      if [ "$arg" = "(none)" ]; then set --; else set -- "$arg"; fi
      PATH="$work/fakebin:$PATH" IP_LOG="$work/ip.log" REAL_IP="$real_ip" "$script" "$@" \
        >"$work/out" 2>"$work/err" && fail "$script accepted [$arg]"
      [ -s "$work/err" ] || fail "$script refused [$arg] without a message"
    done
  done
  grep -q '^link show' "$work/ip.log" || fail "the scripts did not look the adapters up through ip"
  changes=$(grep -v '^link show' "$work/ip.log")
  [ -z "$changes" ] || fail "a refused script ran: ip $changes"

  # Root: configure and reset a real adapter in a namespace of the test's own.
  # Named after the test's own temporary folder, which no other run has.
  if [ "$(id -u)" = 0 ] && ip netns add "velk_install_${work##*.}" 2>/dev/null; then
    ns=velk_install_${work##*.}
    name='n;"x'\''$(y)'
    ip -n "$ns" link add "$name" type veth peer name plainpeer || fail "veth in $ns"
    ip -n "$ns" link set dev "$name" alias "UsbNcm Host Device" || fail "alias"
    { ip -n "$ns" link set dev "$name" up && ip -n "$ns" link set dev plainpeer up; } || fail "link up"
    addrs() { ip -n "$ns" -4 -o address show dev "$1" | awk '{print $4}' | tr '\n' ' '; }
    ip netns exec "$ns" "$scripts/ncm-configure" "$name" >"$work/out" 2>&1 || { cat "$work/out"; fail "ncm-configure"; }
    [ "$(addrs "$name")" = "192.168.42.100/24 " ] || fail "after ncm-configure: $(addrs "$name")"
    ip netns exec "$ns" "$scripts/ncm-reset" "$name" >"$work/out" 2>&1 || { cat "$work/out"; fail "ncm-reset"; }
    [ "$(addrs "$name")" = "192.168.50.100/24 " ] || fail "after ncm-reset: $(addrs "$name")"
    # The peer has no UsbNcm alias: the action cannot be pointed at it.
    ip netns exec "$ns" "$scripts/ncm-configure" plainpeer >"$work/out" 2>&1 && fail "ncm-configure took an adapter without the alias"
    [ -z "$(addrs plainpeer)" ] || fail "plainpeer got $(addrs plainpeer)"
    ip netns del "$ns"
    ns=
  else
    why="configuring an adapter needs root and network namespaces"
    velk_on_ci && fail "$why (ip netns add failed)"
    echo "not run: $why"
    skipped="$skipped; $why"
  fi
fi

# --- the installed program runs ---------------------------------------------
command -v Xvfb >/dev/null || velk_skip_or_fail "no Xvfb${skipped}"
# The frame block's name in /dev/shm, which every user shares, is the random
# part of the test's folder's name: not one that another user can foresee
# (as a process id can be).
export VELK_ROOT=$work/root VELK_SYSFS_ROOT=$work/sys VELK_DEV_ROOT=$work/dev \
       VELK_UEVENT_SOCKET=$work/uevent.sock VELK_GLOBAL_RUNTIME_DIR=$work/global \
       XDG_RUNTIME_DIR=$work/run GLOG_encrypt=0 VELK_POINTER_LOCAL_PORT=0 \
       VELK_PANELHOST_END_SWITCHYARD=0 VELK_PANELHOST_KEEP_ALIVE=0 VELK_STATUS_PASS_MS=250 \
       VELK_VFRAME_SHM=velk_install_test_${work##*.} VELK_VFRAME_EVENT=velk_install_test_ev_${work##*.}
# Its settings store and Qt's caches in the test's folder, not in the home.
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
       XDG_CACHE_HOME=$work/home/cache XDG_STATE_HOME=$work/home/state
mkdir -p "$VELK_ROOT" "$VELK_SYSFS_ROOT" "$VELK_DEV_ROOT" "$VELK_GLOBAL_RUNTIME_DIR" \
         "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# A display of the test's own, not one of another run's Xvfb.
. "$(dirname "$0")/../../../scripts/xvfb.sh"
if ! xvfb_start "$work" $((100 + RANDOM % 800)) -nolisten tcp -screen 0 1600x1000x24; then
  cat "$work/xvfb.out"
  velk_skip_or_fail "Xvfb did not start${skipped}"
fi
pids+=("$xvfb_pid")
export DISPLAY=:$xvfb_display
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
[ -f "$XDG_DATA_HOME/Panelhost/userdata.db" ] || fail "the settings store is not in the test's data folder"
# Nothing the installed program started outlives it.
left=$(pgrep -a -f "^$prefix/" || true)
[ -z "$left" ] || fail "still running after Panelhost ended: $left"
[ -z "$skipped" ] || { echo "SKIP: ${skipped#; }"; exit 77; }
echo "install test passed"

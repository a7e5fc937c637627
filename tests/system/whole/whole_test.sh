#!/usr/bin/env bash
# The whole-system test: installs the build into a prefix under the build
# tree, puts the drive (panelhost_system_driver) in the place of
# <prefix>/Panelhost, and runs it inside the composition of
# scripts/start-system; after the update ended the drive, the driver's own
# copy checks the installed update. As root the first pass needs the network
# part (the bar's set-up, stream and pointer relay): without it the test is
# skipped, on CI failed. As root it then runs once more as an ordinary user
# (nobody), from an install of its own in a folder made afresh for it
# (<build>/tests/system/whole/user.XXXXXX/nobody, removed at the end), where
# the update is the part the two runs do not share. Root never uses a
# folder nobody held again.
#
#   whole_test.sh <source-dir> <build-dir> <driver> <velkpath>   the test
#   whole_test.sh --inner <driver> <work>                    inside start-system
#
# Screenshots: <build>/tests/system/whole/screenshots/NN-step.png.
#
# The update ends every Panelhost of the user by name, so the test runs only
# in a PID namespace of its own (CTest starts it through own_pid_ns.sh);
# elsewhere it skips (exit 77), on CI it fails.
set -uo pipefail

if [ "${1:-}" = "--inner" ]; then
  driver=$2 work=$3
  host=$VELK_RUN_PREFIX/Panelhost
  . "$(dirname "$0")/../../support/test_env.sh"
  # The pass as root drives the network part; where the composition could
  # not make it, the test is skipped (after the rest ran), and fails on CI.
  network_off=""
  if [ "${VELK_WHOLE_NEED_NETWORK:-0}" = 1 ] && [ "${VELK_RUN_NETWORK:-0}" != 1 ]; then
    network_off="the composition runs without its network part (the bar's set-up, stream and pointer relay):"
    network_off="$network_off ${VELK_RUN_NETWORK_OFF:-it gave no reason}"
    if velk_on_ci; then
      echo "FAIL: $network_off (CI runs as root and has network namespaces)"
      exit 1
    fi
  fi
  export VELK_WHOLE_SHOTS=$work/screenshots VELK_WHOLE_MARKER=$work/update.marker
  export QT_QPA_PLATFORM=xcb
  rm -f "$VELK_WHOLE_MARKER"
  echo "== drive ($host, network part: ${VELK_RUN_NETWORK:-0}; its log output: $work/drive.stderr)"
  "$host" 2> "$work/drive.stderr" > >(tee "$work/drive.out")
  code=$?
  if [ ! -s "$VELK_WHOLE_MARKER" ]; then
    tail -n 40 "$work/drive.stderr"
    echo "FAIL: the drive ended (code $code) before the update started"
    exit 1
  fi
  # The update ends every Panelhost with SIGKILL (SIGTERM when stopped
  # otherwise); an exit of its own after "Update Now" is a failure.
  if [ "$code" != 137 ] && [ "$code" != 143 ]; then
    echo "FAIL: the drive ended with code $code after \"Update Now\" instead of being ended by the update"
    exit 1
  fi
  echo "== the update ended the drive (code $code); checking the update"
  "$driver" --check-update 2> "$work/check.stderr"
  code=$?
  [ $code = 0 ] || tail -n 40 "$work/check.stderr"
  # In the pass with the network part, a step of the drive that skipped
  # makes the whole test skipped (its totals are never printed: the update
  # ends the drive). The pass without it skips the set-up by design.
  if [ $code = 0 ] && [ "${VELK_RUN_NETWORK:-0}" = 1 ] && grep -q '^SKIP   :' "$work/drive.out"; then
    echo "SKIP: a step of the drive was skipped (above)"
    exit 77
  fi
  if [ $code = 0 ] && [ -n "$network_off" ]; then
    echo "SKIP: $network_off"
    exit 77
  fi
  exit $code
fi

src=$(cd "${1:?source dir}" && pwd -P)
build=$(cd "${2:?build dir}" && pwd -P)
driver=$(realpath -e "${3:?driver}")
velkpath=$(realpath -e "${4:?velkpath}")
work=$build/tests/system/whole
prefix=$work/prefix
mkdir -p "$work"

. "$src/tests/support/test_env.sh"
# Root's pass with the camera bar makes the X socket folder where it is
# missing (its display listens there too, for the "pc" namespace): removed
# again at the end when it was missing at the start and is empty.
velk_note_x_socket_folder
# The ordinary user's pass runs in a folder made afresh for it (below),
# removed at the end with the root-only file of the check below.
user_base="" decoy=""
on_exit() {
  velk_remove_x_socket_folder_made
  [ -z "$user_base" ] || rm -rf -- "$user_base"
  [ -z "$decoy" ] || rm -f -- "$decoy"
}
trap on_exit EXIT
velk_in_own_pid_ns || velk_skip_or_fail "the update ends every Panelhost of the user by name:" \
  "this test runs only in a PID namespace of its own (tests/support/own_pid_ns.sh, as root)"
# The test's folder holds root's pass and its outputs: it must be ours
# alone, in a path no one else can change (the programs' own check of a
# folder of the user's, through velkpath).
judged=$(TMPDIR=$work "$velkpath" temp-folder 2>&1)
if [ "$judged" != "$work" ]; then
  echo "FAIL: the test's folder is not ours alone: $(grep -vx /tmp <<<"$judged")"
  exit 1
fi
# Folders that an ordinary user held in an earlier run (one cut short, or
# the single folder "user" of runs before) are never used again: removed
# without following anything in them (rm does not follow links below the
# name it is given, and the test's folder above them is ours alone).
# As root, such folders of nobody's are planted first, with links at the
# names of root's outputs and of the install to a root-only file, which
# must stay as it is.
if [ "$(id -u)" = 0 ]; then
  decoy=$(mktemp "$work/decoy.XXXXXX") || exit 1
  echo "root only" >"$decoy"
  for held in "$work/user" "$work/user.$RANDOM"; do
    mkdir -p "$held/home" "$held/nobody"
    for name in install.log prefix screenshots update.marker drive.out home/.config nobody/install.log; do
      ln -sfn "$decoy" "$held/$name"
    done
    chown -R -h nobody:nogroup "$held"
  done
fi
rm -rf -- "$work/user" "$work"/user.*
[ ! -e "$work/user" ] || { echo "FAIL: an earlier folder of nobody's is still there"; exit 1; }

# Every process whose executable lies in the prefix.
in_prefix() {
  local p
  for p in $(velk_pids_in "$prefix"); do echo "$p $(readlink "/proc/$p/exe" 2>/dev/null)"; done
}
end_prefix_processes() {
  local pid rest
  in_prefix | while read -r pid rest; do kill -KILL "$pid" 2>/dev/null; done
}

# run_pass <folder> <log folder> [command that runs start-system as another
# user...]: installs into <folder>/prefix and drives the system from there;
# the install's log goes to <log folder>. With a command, <folder> (made
# afresh by root, the install in it) is given to the other user just
# before the run, and root writes nothing into it afterwards.
run_pass() {
  local dir=$1 logs=$2 code left
  shift 2
  prefix=$dir/prefix
  # A run before that was cut short may have left programs of the prefix.
  end_prefix_processes
  rm -rf "$prefix" "$dir/screenshots" "$dir/update.marker"
  echo "== installing into $prefix"
  if ! cmake --install "$build" --prefix "$prefix" > "$logs/install.log" 2>&1; then
    cat "$logs/install.log"
    echo "FAIL: cmake --install"
    return 1
  fi
  cp "$driver" "$prefix/Panelhost" || { echo "FAIL: cannot put the drive in place"; return 1; }
  # A home of the pass's own (Qt's caches and settings), removed after it.
  mkdir -p "$dir/home"
  [ $# = 0 ] || chown -R nobody:nogroup "$dir"
  # As root (and not as another user) the network part must run.
  local need_network=0
  [ $# = 0 ] && [ "$(id -u)" = 0 ] && need_network=1
  HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache \
  XDG_STATE_HOME=$dir/home/.local/state VELK_WHOLE_NEED_NETWORK=$need_network \
    "$@" "$src/scripts/start-system" "$prefix" "$build" -- "$src/tests/system/whole/whole_test.sh" --inner "$driver" "$dir"
  code=$?
  # (The other user's folder goes as a whole at the end.)
  [ $# != 0 ] || rm -rf "$dir/home"

  # start-system ends everything it started, the restarted Panelhost included.
  left=$(in_prefix)
  if [ -n "$left" ]; then
    echo "FAIL: processes of the prefix left after the composition stopped:"
    echo "$left"
    end_prefix_processes
    code=1
  fi
  [ $# != 0 ] || echo "Screenshots: $dir/screenshots"
  return $code
}

if [ "$(id -u)" != 0 ]; then
  echo "Not root: no network namespaces; the camera bar's set-up, the stream and the pointer relay are not driven."
fi
run_pass "$work" "$work"
code=$?
# As root, the update once more as an ordinary user (nobody), who has no
# network namespaces: the driver skips the bar's set-up and goes on to the
# update. A skip of the first pass (above) stands unless this one fails.
# Nobody reaches the checkout and the build wherever root keeps them (in
# root's home, say), through a mount namespace of its own. Its folder is
# made afresh in a folder of root's alone (user.XXXXXX, which root's
# outputs of the pass go to) and removed at the end; its temporary folder
# is the system's, not root's TMPDIR.
if { [ $code = 0 ] || [ $code = 77 ]; } && [ "$(id -u)" = 0 ]; then
  echo "== as an ordinary user (nobody)"
  user_base=$(mktemp -d "$work/user.XXXXXX") || exit 1
  chmod 0755 "$user_base"
  mkdir "$user_base/nobody"
  run_pass "$user_base/nobody" "$user_base" "$src/tests/support/nobody_reach.sh" "$src" "$build" -- \
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    env -u TMPDIR HOME="$user_base/nobody/home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
  user_code=$?
  [ $user_code = 0 ] || code=$user_code
  # Root's outputs of the pass are root's, beside nobody's folder.
  [ "$(stat -c %U "$user_base/install.log")" = root ] || { echo "FAIL: the install's log is not root's"; code=1; }
fi
if [ -n "$decoy" ] && [ "$(stat -c '%U %a %s' "$decoy")/$(cat "$decoy")" != "root 600 10/root only" ]; then
  echo "FAIL: a root-only file that a folder nobody held linked to changed: $(stat -c '%U %a %s' "$decoy")"
  code=1
fi
exit $code

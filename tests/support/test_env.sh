# Shell side of the shared test helpers; source it from a test script.
# Exit code 77 is the test's SKIP_RETURN_CODE in CTest.

# True where the tests run as CI runs them: as root with CI=true (see
# velk_test::OnCi in test_support.h).
velk_on_ci() {
  [ "$(id -u)" = 0 ] && [ "${CI:-}" = true ]
}

# Ends the test as skipped because its environment lacks something, or as
# failed on CI, which has everything.
velk_skip_or_fail() {
  if velk_on_ci; then
    echo "FAIL: $* (CI runs as root and has this)"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

# True inside the PID namespace own_pid_ns.sh made for this test.
velk_in_own_pid_ns() {
  [ -n "${VELK_OUTER_PID_NS:-}" ] && [ "$(readlink /proc/self/ns/pid)" != "$VELK_OUTER_PID_NS" ]
}

# The pids of every process whose executable lies in <folder> (a prefix the
# test installed into: only the test's own programs run from there).
velk_pids_in() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$1"/*) echo "${p#/proc/}" ;; esac
  done
}

# The X socket folder /tmp/.X11-unix, which root's displays that listen in it
# (root's run with the camera bar, an Xvfb of another namespace) make where
# it is missing. velk_note_x_socket_folder, at the start, notes whether it
# is there; velk_remove_x_socket_folder_made removes it again when it was
# missing then and is empty now (as root: only root's displays make it).
velk_note_x_socket_folder() {
  velk_x_socket_folder_was=$([ -e /tmp/.X11-unix ] && echo 1)
}
velk_remove_x_socket_folder_made() {
  [ -n "${velk_x_socket_folder_was:-}" ] || [ "$(id -u)" != 0 ] || rmdir /tmp/.X11-unix 2>/dev/null || true
}

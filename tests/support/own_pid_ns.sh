#!/bin/sh
# own_pid_ns.sh <program> [arguments...]
# Runs a test that ends processes by name (or whose program under test does)
# in a PID namespace of its own with its own /proc, so that such a kill
# reaches only the processes of this test; when the namespace ends, every
# process left in it ends too. Where no namespace can be made (not root), the
# program runs as it is, and sees no VELK_OUTER_PID_NS: it then ends only
# processes it started, or skips.
VELK_OUTER_PID_NS=$(readlink /proc/self/ns/pid)
export VELK_OUTER_PID_NS
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  # bash as the namespace's first process reaps what is left to it, so an
  # ended program never lingers as a zombie that a name lookup still finds.
  exec unshare --pid --fork --mount-proc --kill-child bash -c '"$@" & wait $!' own_pid_ns "$@"
fi
unset VELK_OUTER_PID_NS
exec "$@"

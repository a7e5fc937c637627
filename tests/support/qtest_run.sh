#!/bin/sh
# qtest_run.sh <command> [arguments...]
# Runs a QtTest program, directly or through a wrapper that passes its
# arguments on (own_pid_ns.sh, xvfb-run), and turns its result into the one
# CTest reads: exit code 77 (the test's SKIP_RETURN_CODE) only when the
# program exited with 0 and its totals name a skipped test. Every other exit
# code passes through, so a program that failed, or died by a signal after
# printing its totals, shows as failed. The totals are read from a copy of
# the program's report that QtTest writes in addition to its usual output.
report=$(mktemp -t qtest-report.XXXXXX) || exit 1
trap 'rm -f "$report"' EXIT
"$@" -o -,txt -o "$report,txt"
rc=$?
if [ "$rc" = 0 ]; then
  if grep -Eq '^Totals: [0-9]+ passed, 0 failed, [1-9][0-9]* skipped' "$report"; then
    exit 77
  fi
  exit 0
fi
# 77 failed cases must not read as a skip.
[ "$rc" = 77 ] && exit 1
exit "$rc"

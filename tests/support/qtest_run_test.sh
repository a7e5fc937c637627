#!/bin/bash
# qtest_run.sh against a stand-in QtTest program: only a clean exit with a
# skip in the totals reads as a skip (77); a failure, or a death by a signal
# after such totals, stays a failure.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t qtest-run-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# The stand-in: prints its totals to standard output and to the report file
# of each "-o <file>,txt" it is given (as QtTest does), then ends as told.
cat >"$work/program" <<'PROGRAM'
#!/bin/bash
totals=$1 end=$2
shift 2
outs=()
while [ $# -gt 0 ]; do
  if [ "$1" = -o ]; then outs+=("${2%,txt}"); shift; fi
  shift
done
for o in "${outs[@]}"; do
  if [ "$o" = - ]; then echo "Totals: $totals"; else echo "Totals: $totals" >"$o"; fi
done
case $end in
  segv) kill -SEGV $$ ;;
  *) exit "$end" ;;
esac
PROGRAM
chmod +x "$work/program"

failed=0
while read -r totals end want; do
  "$here/qtest_run.sh" "$work/program" "${totals//_/ }" "$end" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: totals '${totals//_/ }', end $end: exit code $got, wanted $want"
    failed=1
  fi
done <<'CASES'
3_passed,_0_failed,_1_skipped,_0_blacklisted 0 77
3_passed,_0_failed,_0_skipped,_0_blacklisted 0 0
3_passed,_0_failed,_1_skipped,_0_blacklisted 1 1
3_passed,_0_failed,_1_skipped,_0_blacklisted segv 139
2_passed,_1_failed,_1_skipped,_0_blacklisted 1 1
0_passed,_77_failed,_0_skipped,_0_blacklisted 77 1
CASES
[ $failed = 0 ] && echo "qtest_run.sh: all cases as wanted"
exit $failed

#!/bin/bash
# The closing report of ./test (scripts/test-report):
#   - from CTest's JUnit file: one line per skipped test with the reason it
#     printed (a script's "SKIP: ...", GoogleTest's skip message per case,
#     QtTest's "SKIP   : ..."), one per failed test, a failed step, and the
#     verdict "N passed, N failed, N skipped" with exit code 1 on a failure;
#   - the snapshots: what appeared in the home folder and the temporary
#     folder (a new folder once) and a home file that changed; such a list
#     fails the summary only with CI=true as root.
set -u
here=$(cd "$(dirname "$0")" && pwd)
report=$here/../../scripts/test-report
work=$(mktemp -d -t test-report-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# --- the summary ----------------------------------------------------------------
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(report NONE)
enable_testing()
add_test(NAME script_skip COMMAND sh -c "echo 'some output'; echo 'SKIP: no Xvfb'; exit 77")
add_test(NAME gtest_skip COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.First' '/src/a_test.cc:12: Skipped' 'needs its own mount namespace' '' '[  SKIPPED ] Suite.First (0 ms)' '[ RUN      ] Suite.Second' '[       OK ] Suite.Second (1 ms)' '[ RUN      ] Suite.Third' '/src/a_test.cc:30: Skipped' 'no tmpfs can be mounted here' '' '[  SKIPPED ] Suite.Third (0 ms)' '[  SKIPPED ] 2 tests, listed below:' '[  SKIPPED ] Suite.First' '[  SKIPPED ] Suite.Third'; exit 77")
add_test(NAME qtest_skip COMMAND sh -c "printf '%s\\n' 'SKIP   : InstanceTest::foreignFolder() needs root and unshare' '   Loc: [/src/instance_test.cc(279)]' 'Totals: 3 passed, 0 failed, 1 skipped'; exit 77")
add_test(NAME silent_skip COMMAND sh -c "exit 77")
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND sh -c "echo 'SKIP: not a skip: it fails'; exit 3")
set_tests_properties(script_skip gtest_skip qtest_skip silent_skip fails PROPERTIES SKIP_RETURN_CODE 77)
EOF
cmake -S "$work/project" -B "$work/build" >"$work/cmake.out" 2>&1 || { cat "$work/cmake.out"; fail "cmake"; }
ctest --test-dir "$work/build" --output-junit "$work/all.xml" >/dev/null 2>&1
ctest --test-dir "$work/build" -R passes --output-junit "$work/pass.xml" >/dev/null 2>&1 ||
  fail "ctest -R passes"

"$report" summary "tests=$work/all.xml" "tests (thread)=$work/pass.xml" >"$work/summary.out"
status=$?
cat >"$work/want" <<'EOF'
SKIPPED [tests] script_skip: no Xvfb
SKIPPED [tests] gtest_skip: Suite.First: needs its own mount namespace; Suite.Third: no tmpfs can be mounted here
SKIPPED [tests] qtest_skip: InstanceTest::foreignFolder() needs root and unshare
SKIPPED [tests] silent_skip: no reason printed
FAILED [tests] fails
2 passed, 1 failed, 4 skipped
EOF
# (CTest lists the tests of a stage in the order they ran: compared sorted.)
diff <(sort "$work/want") <(sort "$work/summary.out") || fail "the summary of a run with skips and a failure (above)"
[ "$status" = 1 ] || fail "the summary of a failed run ended with $status"
[ "$(tail -n1 "$work/summary.out")" = "2 passed, 1 failed, 4 skipped" ] || fail "the verdict is not the last line"

"$report" summary "tests=$work/pass.xml" >"$work/pass.out" || fail "the summary of a passed run failed"
[ "$(cat "$work/pass.out")" = "1 passed, 0 failed, 0 skipped" ] || fail "passed run: $(cat "$work/pass.out")"

"$report" summary --failed "build (thread)" "tests=$work/pass.xml" >"$work/step.out"
[ $? = 1 ] && [ "$(cat "$work/step.out")" = "FAILED build (thread)
1 passed, 1 failed, 0 skipped" ] || { cat "$work/step.out"; fail "a failed step"; }

# --- the snapshots ------------------------------------------------------------
# (Left out of them: the snapshots' own folder and a "checkout".)
home=$work/home tmp=$work/tmp
mkdir -p "$home/.local/share" "$home/.config" "$tmp/kept"
echo before >"$home/.config/settings"
touch -d '2020-01-01' "$home/.config/settings"
mkdir "$work/snap"
HOME=$home TMPDIR=$tmp "$report" snapshot "$work/snap/before" "$work/project" "$work/snap" || fail "snapshot"
mkdir -p "$home/.local/share/Panelhost/deeper" "$tmp/left/a/b" "$work/project/inside"
touch "$home/.local/share/Panelhost/userdata.db" "$tmp/left/a/b/c" "$tmp/file"
echo after >"$home/.config/settings"
HOME=$home TMPDIR=$tmp "$report" snapshot "$work/snap/after" "$work/project" "$work/snap" || fail "snapshot"
# Only what this test made: the machine's own /tmp and /dev/shm change too.
"$report" leftovers "$work/snap/before" "$work/snap/after" | grep -F "$work/" >"$work/leftovers"
cat >"$work/want" <<EOF
left behind: $home/.local/share/Panelhost (folder)
left behind: $tmp/file (file)
left behind: $tmp/left (folder)
changed: $home/.config/settings
EOF
diff <(sort "$work/want") <(sort "$work/leftovers") || fail "the leftovers (above)"

# The list is shown in the summary; it fails the run only on CI.
CI=false "$report" summary --leftovers "$work/leftovers" "tests=$work/pass.xml" >"$work/left.out" ||
  { cat "$work/left.out"; fail "the leftovers failed a run outside CI"; }
grep -qxF "left behind: $tmp/left (folder)" "$work/left.out" || { cat "$work/left.out"; fail "no leftovers shown"; }
if [ "$(id -u)" = 0 ]; then
  CI=true "$report" summary --leftovers "$work/leftovers" "tests=$work/pass.xml" >"$work/ci.out" &&
    { cat "$work/ci.out"; fail "the leftovers did not fail the run on CI"; }
  [ "$(tail -n1 "$work/ci.out")" = "1 passed, 1 failed, 0 skipped" ] || { cat "$work/ci.out"; fail "CI verdict"; }
fi
echo "test report test passed"

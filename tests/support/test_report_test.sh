#!/bin/bash
# The closing report of ./test (scripts/test-report):
#   - from CTest's JUnit file: one line per skipped test with the reason it
#     printed (a script's "SKIP: ...", GoogleTest's skip message per case,
#     QtTest's "SKIP   : ...", also after output without an end of line
#     or with a log line of the program's before GoogleTest's mark; a case
#     named once; "N of M cases skipped" where a program ran more), one per
#     failed test, a failed step, without root a line on how to run the
#     skipped tests, and the verdict "N passed, N failed, N skipped" (the
#     last line) with exit code 1 on a failure;
#   - what CTest did not run: skipped only where the test asked for it (its
#     skip code or regular expression), failed where CTest could not run it
#     (its program or a required file missing, a fixture failed); a CTest
#     that failed with nothing failed in its results fails the verdict too;
#   - the snapshots: what appeared in the home folder and the temporary
#     folder (a new folder once, an X socket folder too) and a home file
#     that changed; such a list
#     fails the summary only with CI=true as root;
#   - names others chose (left by nobody in the temporary folder: terminal
#     codes, a line feed before a line that reads like a verdict, the byte
#     0xff, a backslash) and a skip reason with a control character are
#     printed escaped, and the verdict is the last line, also when the
#     report itself fails;
#   - the report imports only Python's own modules, whatever the current
#     folder and PYTHONPATH hold.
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
add_test(NAME gtest_glued COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.Relay' '/src/b_test.cc:40: Skipped' 'needs root to act as another user' ''; printf '[RecvThread] disconnect, reconnect...'; printf '%s\\n' '[  SKIPPED ] Suite.Relay (0 ms)' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Suite.Relay'; exit 77")
add_test(NAME script_glued COMMAND sh -c "printf 'partial line'; echo 'SKIP: no Xvfb here'; exit 77")
add_test(NAME gtest_log_line COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.Send' '/src/c_test.cc:9: Skipped' 'needs root to send from a socket of another user (nobody)' '[E] 2026-12-14 03:00:00 [RecvThread] disconnect, reconnect...' '[  SKIPPED ] Suite.Send (0 ms)' '[==========] 1 test from 1 test suite ran. (0 ms total)' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Suite.Send'; exit 77")
add_test(NAME gtest_some COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.A' '/src/d_test.cc:5: Skipped' 'needs root' '[  SKIPPED ] Suite.A (0 ms)' '[ RUN      ] Suite.B' '[       OK ] Suite.B (2 ms)' '[ RUN      ] Suite.C' '/src/d_test.cc:9: Skipped' 'no tinyproxy' '[  SKIPPED ] Suite.C (0 ms)' '[==========] 3 tests from 1 test suite ran. (2 ms total)' '[  PASSED  ] 1 test.' '[  SKIPPED ] 2 tests, listed below:' '[  SKIPPED ] Suite.A' '[  SKIPPED ] Suite.C'; exit 77")
add_test(NAME gtest_all COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.A' '/src/e_test.cc:5: Skipped' 'needs root' '[  SKIPPED ] Suite.A (0 ms)' '[==========] 1 test from 1 test suite ran. (0 ms total)'; exit 77")
add_test(NAME case_prog.Suite.Only COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.Only' '/src/f_test.cc:7: Skipped' 'needs root for a network namespace' '[  SKIPPED ] Suite.Only (0 ms)' '[==========] 1 test from 1 test suite ran. (0 ms total)'; exit 77")
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND sh -c "echo 'SKIP: not a skip: it fails'; exit 3")
set_tests_properties(script_skip gtest_skip qtest_skip silent_skip gtest_glued script_glued gtest_log_line gtest_some
                     gtest_all case_prog.Suite.Only fails PROPERTIES SKIP_RETURN_CODE 77)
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
SKIPPED [tests] gtest_glued: Suite.Relay: needs root to act as another user
SKIPPED [tests] script_glued: no Xvfb here
SKIPPED [tests] gtest_log_line: Suite.Send: needs root to send from a socket of another user (nobody)
SKIPPED [tests] gtest_some: 2 of 3 cases skipped: Suite.A: needs root; Suite.C: no tinyproxy
SKIPPED [tests] gtest_all: Suite.A: needs root
SKIPPED [tests] case_prog.Suite.Only: needs root for a network namespace
FAILED [tests] fails
2 passed, 1 failed, 10 skipped
EOF
# Without root a line before the verdict says how to run what was skipped.
hint() { echo "$1 tests were skipped: run ./test as root (sudo ./test) to run them"; }
[ "$(id -u)" = 0 ] || hint 10 >>"$work/want"
# (Two print their marks after output without an end of line; one prints
# a log line between its message and the mark. CTest lists the tests of a
# stage in the order they ran: compared sorted.)
diff <(sort "$work/want") <(sort "$work/summary.out") || fail "the summary of a run with skips and a failure (above)"
[ "$status" = 1 ] || fail "the summary of a failed run ended with $status"
[ "$(tail -n1 "$work/summary.out")" = "2 passed, 1 failed, 10 skipped" ] || fail "the verdict is not the last line"
if [ "$(id -u)" = 0 ]; then
  # As nobody: the same summary ends with that line, just before the verdict.
  chmod 0755 "$work" && chmod 0644 "$work/all.xml" "$work/pass.xml"
  as_nobody=("$here/nobody_reach.sh" "$(cd "$here/../.." && pwd -P)" -- setpriv --reuid=nobody --regid=nogroup
             --clear-groups -- env PATH=/usr/local/bin:/usr/bin:/bin)
  "${as_nobody[@]}" "$report" summary "tests=$work/all.xml" "tests (thread)=$work/pass.xml" >"$work/nobody.out" 2>&1
  [ "$(tail -n2 "$work/nobody.out")" = "$(hint 10)
2 passed, 1 failed, 10 skipped" ] || { cat "$work/nobody.out"; fail "as nobody: no line before the verdict on the skips"; }
  "${as_nobody[@]}" "$report" summary "tests=$work/pass.xml" >"$work/nobody.out" 2>&1
  [ "$(cat "$work/nobody.out")" = "1 passed, 0 failed, 0 skipped" ] || { cat "$work/nobody.out"; fail "a line on skips where none was"; }
fi

"$report" summary "tests=$work/pass.xml" >"$work/pass.out" || fail "the summary of a passed run failed"
[ "$(cat "$work/pass.out")" = "1 passed, 0 failed, 0 skipped" ] || fail "passed run: $(cat "$work/pass.out")"

"$report" summary --failed "build (thread)" "tests=$work/pass.xml" >"$work/step.out"
[ $? = 1 ] && [ "$(cat "$work/step.out")" = "FAILED build (thread)
1 passed, 1 failed, 0 skipped" ] || { cat "$work/step.out"; fail "a failed step"; }

# --- what CTest did not run ---------------------------------------------------
# One case a row: name | what the CMake project declares | the summary's line.
# CTest's JUnit file says status="notrun" for every case but the fixture's
# setup, the test without a declared skip code and the one that runs: only
# a skip the test asked for is a skip.
missing=$work/no-such-program
cases=(
  "missing_program|add_test(NAME missing_program COMMAND $missing)|FAILED [tests] missing_program: not run (Unable to find executable: $missing)"
  "required_file|add_test(NAME required_file COMMAND true)
set_tests_properties(required_file PROPERTIES REQUIRED_FILES $work/no-such-file)|FAILED [tests] required_file: not run (Unable to find required file: $work/no-such-file)"
  "fixture_setup|add_test(NAME fixture_setup COMMAND false)
set_tests_properties(fixture_setup PROPERTIES FIXTURES_SETUP peer)|FAILED [tests] fixture_setup"
  "fixture_user|add_test(NAME fixture_user COMMAND true)
set_tests_properties(fixture_user PROPERTIES FIXTURES_REQUIRED peer)|FAILED [tests] fixture_user: not run (Failed test dependencies: fixture_setup)"
  "skip_by_code|add_test(NAME skip_by_code COMMAND sh -c \"echo 'SKIP: needs root'; exit 77\")
set_tests_properties(skip_by_code PROPERTIES SKIP_RETURN_CODE 77)|SKIPPED [tests] skip_by_code: needs root"
  "skip_by_regex|add_test(NAME skip_by_regex COMMAND sh -c \"echo 'SKIP: no tinyproxy'\")
set_tests_properties(skip_by_regex PROPERTIES SKIP_REGULAR_EXPRESSION \"SKIP: \")|SKIPPED [tests] skip_by_regex: no tinyproxy"
  "code_not_declared|add_test(NAME code_not_declared COMMAND sh -c \"echo 'SKIP: not declared'; exit 77\")|FAILED [tests] code_not_declared"
  "runs|add_test(NAME runs COMMAND true)|"
)
mkdir "$work/notrun"
printf '%s\n' "cmake_minimum_required(VERSION 3.25)" "project(notrun NONE)" "enable_testing()" \
  >"$work/notrun/CMakeLists.txt"
: >"$work/want"
for row in "${cases[@]}"; do
  rest=${row#*|}
  echo "${rest%|*}" >>"$work/notrun/CMakeLists.txt"
  [ -z "${rest##*|}" ] || echo "${rest##*|}" >>"$work/want"
done
[ "$(id -u)" = 0 ] || hint 2 >>"$work/want"
echo "1 passed, 5 failed, 2 skipped" >>"$work/want"
cmake -S "$work/notrun" -B "$work/notrun-build" >"$work/cmake.out" 2>&1 || { cat "$work/cmake.out"; fail "cmake (not run)"; }
ctest --test-dir "$work/notrun-build" --output-junit "$work/notrun.xml" >"$work/ctest.out" 2>&1
ctest_status=$?
[ "$ctest_status" != 0 ] || { cat "$work/ctest.out"; fail "CTest passed a run with tests it did not run"; }
# CTest's own console agrees: "Not Run" for what it could not run, "Skipped"
# for what asked to be skipped.
for name in missing_program required_file fixture_user; do
  grep -Eq "Test +#[0-9]+: $name \.+\*\*\*Not Run" "$work/ctest.out" || { cat "$work/ctest.out"; fail "$name: not Not Run"; }
done
for name in skip_by_code skip_by_regex; do
  grep -Eq "Test +#[0-9]+: $name \.+\*\*\*Skipped" "$work/ctest.out" || { cat "$work/ctest.out"; fail "$name: not Skipped"; }
done
"$report" summary --ctest-status "tests=$ctest_status" "tests=$work/notrun.xml" >"$work/notrun.out"
status=$?
diff <(sort "$work/want") <(sort "$work/notrun.out") || fail "the summary of tests CTest did not run (above)"
[ "$status" = 1 ] || fail "the summary of tests CTest did not run ended with $status"

# A CTest that failed where its results show no failed test (no test found,
# with --no-tests=error) fails the verdict; a status of 0 adds nothing.
ctest --test-dir "$work/notrun-build" -R '^no_such_test$' --no-tests=error --output-junit "$work/none.xml" \
  >/dev/null 2>&1
none_status=$?
[ "$none_status" != 0 ] || fail "CTest with no test found and --no-tests=error ended with 0"
"$report" summary --ctest-status "tests=0" --ctest-status "tests (thread)=$none_status" "tests=$work/pass.xml" \
  "tests (thread)=$work/none.xml" >"$work/none.out"
[ $? = 1 ] && [ "$(cat "$work/none.out")" = "FAILED [tests (thread)] CTest ended with status $none_status
1 passed, 1 failed, 0 skipped" ] || { cat "$work/none.out"; fail "a failed CTest with nothing failed in its results"; }
# Where the failed tests show, CTest's status adds no failure of its own.
"$report" summary --ctest-status "tests=$ctest_status" "tests=$work/all.xml" >"$work/counted.out"
[ "$(tail -n1 "$work/counted.out")" = "1 passed, 1 failed, 10 skipped" ] || { cat "$work/counted.out"; fail "counted twice"; }

# --- the snapshots ------------------------------------------------------------
# (Left out of them: the snapshots' own folder and a "checkout".)
home=$work/home tmp=$work/tmp
mkdir -p "$home/.local/share" "$home/.config" "$tmp/kept"
echo before >"$home/.config/settings"
touch -d '2020-01-01' "$home/.config/settings"
mkdir "$work/snap"
HOME=$home TMPDIR=$tmp "$report" snapshot "$work/snap/before" "$work/project" "$work/snap" || fail "snapshot"
# An X server's socket folder made meanwhile is left behind like any other.
mkdir -p "$home/.local/share/Panelhost/deeper" "$tmp/left/a/b" "$work/project/inside" "$tmp/.X11-unix"
touch "$home/.local/share/Panelhost/userdata.db" "$tmp/left/a/b/c" "$tmp/file"
echo after >"$home/.config/settings"
# Names that anyone may leave in a temporary folder (nobody's, as root):
# terminal codes, a line feed and a line that reads like a verdict, the
# byte 0xff (no UTF-8), a backslash before what reads like an escape.
odd=($'\e[2J\e[31mred\e]0;title\a' $'x\n999 passed, 0 failed, 0 skipped' $'\xff' 'back\x41slash')
mkdir "$tmp/${odd[0]}"
for name in "${odd[@]:1}" "${odd[0]}/inside"; do : >"$tmp/$name"; done
[ "$(id -u)" != 0 ] || chown -R nobody:nogroup "${odd[@]/#/$tmp/}"
HOME=$home TMPDIR=$tmp "$report" snapshot "$work/snap/after" "$work/project" "$work/snap" || fail "snapshot"
# Only what this test made: the machine's own /tmp and /dev/shm change too.
"$report" leftovers "$work/snap/before" "$work/snap/after" | grep -F "$work/" >"$work/leftovers"
cat >"$work/want" <<EOF
left behind: $home/.local/share/Panelhost (folder)
left behind: $tmp/file (file)
left behind: $tmp/.X11-unix (folder)
left behind: $tmp/left (folder)
left behind: $tmp/\x1b[2J\x1b[31mred\x1b]0;title\x07 (folder)
left behind: $tmp/x\x0a999 passed, 0 failed, 0 skipped (file)
left behind: $tmp/\xff (file)
left behind: $tmp/back\\\\x41slash (file)
changed: $home/.config/settings
EOF
diff <(sort "$work/want") <(sort "$work/leftovers") || fail "the leftovers (above)"
# out_is_plain <file>: every byte printable ASCII or a line feed.
out_is_plain() { [ -z "$(LC_ALL=C tr -d '\040-\176\n' <"$1" | od -An -c)" ]; }

# The list is shown in the summary; it fails the run only on CI.
CI=false "$report" summary --leftovers "$work/leftovers" "tests=$work/pass.xml" >"$work/left.out" ||
  { cat "$work/left.out"; fail "the leftovers failed a run outside CI"; }
grep -qxF "left behind: $tmp/left (folder)" "$work/left.out" || { cat "$work/left.out"; fail "no leftovers shown"; }
# The odd names reach the summary escaped: no raw byte, no line of their
# own, the real verdict last.
out_is_plain "$work/left.out" || { od -c "$work/left.out"; fail "raw bytes in the summary (above)"; }
grep -qxF "left behind: $tmp/\xff (file)" "$work/left.out" || { cat "$work/left.out"; fail "0xff not shown escaped"; }
! grep -qx '999 passed.*' "$work/left.out" || { cat "$work/left.out"; fail "a name made a verdict line"; }
[ "$(tail -n1 "$work/left.out")" = "1 passed, 0 failed, 0 skipped" ] || { cat "$work/left.out"; fail "not the verdict last"; }
# A leftovers file with raw bytes of its own is shown escaped too.
printf 'left behind: raw \033[2J\377\n' >"$work/raw-leftovers"
CI=false "$report" summary --leftovers "$work/raw-leftovers" "tests=$work/pass.xml" >"$work/raw.out"
out_is_plain "$work/raw.out" && grep -qxF 'left behind: raw \x1b[2J\xff' "$work/raw.out" ||
  { od -c "$work/raw.out"; fail "raw bytes of the leftovers file"; }

# A skip reason with a control character (XML carries U+009B, a terminal's
# CSI) is printed as its bytes, escaped.
cat >"$work/odd.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="odd" tests="1">
  <testcase name="odd_skip" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>SKIP: a&#x9b;[2Jb</system-out></testcase>
</testsuite>
EOF
CI=false "$report" summary "tests=$work/odd.xml" >"$work/odd.out"
out_is_plain "$work/odd.out" && grep -qxF 'SKIPPED [tests] odd_skip: a\xc2\x9b[2Jb' "$work/odd.out" ||
  { od -c "$work/odd.out"; fail "a skip reason with a control character"; }

# A fault of the report itself: named, counted as a failed check, the
# verdict last, exit 1.
"$report" summary --ctest-status "tests=not-a-number" "tests=$work/pass.xml" >"$work/fault.out" &&
  fail "a report that failed itself ended with 0"
grep -q '^FAILED the report itself: ' "$work/fault.out" &&
  [ "$(tail -n1 "$work/fault.out")" = "0 passed, 1 failed, 0 skipped" ] || { cat "$work/fault.out"; fail "a fault"; }
if [ "$(id -u)" = 0 ]; then
  CI=true "$report" summary --leftovers "$work/leftovers" "tests=$work/pass.xml" >"$work/ci.out" &&
    { cat "$work/ci.out"; fail "the leftovers did not fail the run on CI"; }
  [ "$(tail -n1 "$work/ci.out")" = "1 passed, 1 failed, 0 skipped" ] || { cat "$work/ci.out"; fail "CI verdict"; }
fi

# --- Python's own modules only ---------------------------------------------------
# Modules in the current folder and on PYTHONPATH would leave a mark.
mkdir "$work/cwd"
for m in json re os xml; do
  printf 'open(%s, "a").write("%s\\n")\n' "'$work/mark'" "$m" >"$work/cwd/$m.py"
done
(cd "$work/cwd" && PYTHONPATH=$work/cwd:. PYTHONSTARTUP=$work/cwd/json.py "$report" summary "tests=$work/pass.xml") \
  >"$work/isolated.out" 2>&1
[ "$(cat "$work/isolated.out")" = "1 passed, 0 failed, 0 skipped" ] || { cat "$work/isolated.out"; fail "isolated run"; }
[ ! -e "$work/mark" ] || fail "the report imported a module of the current folder: $(cat "$work/mark")"
echo "test report test passed"

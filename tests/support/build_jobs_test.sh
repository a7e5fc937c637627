#!/bin/bash
# How many jobs ./test, ./run and scripts/build run at once (VELK_BUILD_JOBS,
# read by scripts/build-jobs): a positive decimal number up to 2147483647
# (leading zeros allowed) is passed on without its leading zeros (to CTest's
# -j and cmake --build's -j), unset or empty means one per processor, and
# anything else is refused with one line before anything runs. Copies of
# ./test, ./run and scripts/build run with stand-ins for what they start
# (install-deps, build, test-report, cmake), which note how they were called.
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
work=$(mktemp -d -t build-jobs-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$src/test" "$src/run" "$work/tree/"
cp "$src/scripts/build" "$src/scripts/build-jobs" "$src/scripts/lsan-qt.supp" "$src/scripts/tsan.supp" "$work/tree/scripts/"
calls=$work/calls
stand_in() {  # stand_in <path> <exit code>
  printf '#!/bin/sh\necho "$(basename "$0") $*" >>"%s"\nexit %s\n' "$calls" "$2" >"$1"
  chmod 0755 "$1"
}
stand_in "$work/tree/scripts/install-deps" 0
stand_in "$work/tree/scripts/test-report" 0
stand_in "$work/bin/cmake" 0
# The build of ./test and ./run: its stand-in ends them there.
stand_in "$work/tree/scripts/build-stand-in" 1

# One case a row: VELK_BUILD_JOBS | the jobs passed on ("refused": the line
# and nothing run; "-": unset).
cases=(
  "3|3"
  "12|12"
  "-|$(nproc)"
  "|$(nproc)"
  "x|refused"
  "0|refused"
  "-1|refused"
  "04|4"
  "007|7"
  "2147483647|2147483647"
  "00|refused"
  "2147483648|refused"
  "99999999999999999999|refused"
  "+4|refused"
  "2x|refused"
  "2 3|refused"
  " 4|refused"
  "4
5|refused"
  "\$(touch $work/ran)|refused"
)
# refused <program> <status> <value>: <program> refused VELK_BUILD_JOBS=<value>
# with the line and ran nothing.
refused() {
  [ "$2" != 0 ] || fail "$1 accepted VELK_BUILD_JOBS='$3'"
  [ "$(cat "$work/out")" = "VELK_BUILD_JOBS must be a positive number, not '$3'" ] ||
    { cat "$work/out"; fail "$1 on VELK_BUILD_JOBS='$3' said the above"; }
  [ ! -s "$calls" ] || { cat "$calls"; fail "$1 ran the above with VELK_BUILD_JOBS='$3'"; }
}
for row in "${cases[@]}"; do
  value=${row%|*} want=${row##*|}
  env_set=(env VELK_BUILD_JOBS="$value")
  [ "$value" = - ] && env_set=(env -u VELK_BUILD_JOBS)

  # scripts/build
  : >"$calls"
  PATH=$work/bin:$PATH "${env_set[@]}" "$work/tree/scripts/build" "$work/build-dir" >"$work/out" 2>&1
  status=$?
  if [ "$want" = refused ]; then
    refused scripts/build "$status" "$value"
  else
    [ "$status" = 0 ] || { cat "$work/out"; fail "scripts/build with VELK_BUILD_JOBS='$value' ended with $status"; }
    grep -q "^cmake --build $work/build-dir -j $want\$" "$calls" ||
      { cat "$calls"; fail "scripts/build with VELK_BUILD_JOBS='$value' did not build with -j $want"; }
  fi

  # ./test and ./run: refused before they install anything; else they go on
  # (to their build, whose stand-in fails).
  cp "$work/tree/scripts/build-stand-in" "$work/tree/scripts/build"
  for program in test run; do
    : >"$calls"
    "${env_set[@]}" "$work/tree/$program" >"$work/out" 2>&1
    status=$?
    if [ "$want" = refused ]; then
      refused "./$program" "$status" "$value"
    else
      grep -q "^install-deps" "$calls" && grep -q "^build build" "$calls" ||
        { cat "$work/out" "$calls"; fail "./$program with VELK_BUILD_JOBS='$value' did not go on"; }
    fi
  done
  cp "$src/scripts/build" "$work/tree/scripts/build"
done
[ ! -e "$work/ran" ] || fail "a VELK_BUILD_JOBS was run as a command"
echo "build jobs test passed"

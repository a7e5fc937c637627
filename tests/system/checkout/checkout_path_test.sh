#!/usr/bin/env bash
# Where the checkout lives does not change what is built: a copy of the
# source tree at <folder>/tests/velk (a folder named "tests" above the
# checkout, as in ~/tests/velk) configures, and its velk_log and velk_nbase
# hold an object of every source file of their modules (only those of the
# modules' own tests/ folders are left out). A module whose sources are
# gone stops the configure with a line that names its folder, instead of
# building an empty library.
#
#   checkout_path_test.sh <source-dir> <build-dir> <test's folder>
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd -P)
build=$(cd "${2:?build dir}" && pwd -P)
mkdir -p "${3:?test folder}"
. "$src/tests/support/test_env.sh"

fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "$(cd "$3" && pwd -P)/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy=$work/tests/velk
mkdir -p "$copy"

# The source tree as it is (uncommitted files too), without the build
# folders: the files git knows or would add, else everything but them.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$copy" -xf - || fail "cannot copy the source tree"
else
  (cd "$src" && tar --exclude=./.git --exclude='./build*' --exclude=./stage --exclude="./${build#"$src"/}" -cf - .) |
    tar -C "$copy" -xf - || fail "cannot copy the source tree"
fi

# The module's sources below its folder, but for its tests' (as the
# libraries take them).
sources() {  # sources <module>
  (cd "$copy/$1" && find . -name '*.cc' | grep -Ev '(^|/)tests/' | sed 's|^\./||' | sort)
}
# The sources the objects of an archive came from.
objects() {  # objects <archive>
  ar t "$1" | sed 's/\.o$//' | sort
}

echo "== configure and build velk_log and velk_nbase in $copy"
(cd "$copy" && VELK_BUILD_TARGET=velk_nbase VELK_BUILD_JOBS=2 ./scripts/build build) >"$work/build.out" 2>&1 ||
  { cat "$work/build.out"; fail "the checkout below a folder named tests did not build"; }
for lib in VELKLog/libvelk_log.a base/libvelk_nbase.a; do
  module=${lib%%/*}
  archive=$copy/build/$lib
  [ -f "$archive" ] || { cat "$work/build.out"; fail "no $lib"; }
  want=$(sources "$module" | sed 's|.*/||')
  [ -n "$want" ] || fail "the copy has no sources in $module"
  have=$(objects "$archive" | sed 's|.*/||')
  [ "$(echo "$want" | sort)" = "$(echo "$have" | sort)" ] ||
    fail "$lib holds [$(echo $have)], not the objects of [$(echo $want)]"
done

echo "== a module without sources stops the configure"
sources VELKLog | (cd "$copy/VELKLog" && xargs rm -f --)
if (cd "$copy" && cmake -S . -B build) >"$work/configure.out" 2>&1; then
  fail "the configure went on with no sources in VELKLog"
fi
# (CMake wraps the lines of its messages.)
tr -s ' \n' ' ' <"$work/configure.out" | grep -qF "No source files in $copy/VELKLog for VELK_LOG_SOURCES" ||
  { cat "$work/configure.out"; fail "the configure did not name the module without sources"; }
grep -A4 "^CMake Error" "$work/configure.out"
echo "checkout path test passed"

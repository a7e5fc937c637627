#!/bin/bash
# velkpath_temp_folder_test.sh <velkpath>
# The temporary folder the scripts around the programs use (./test,
# scripts/start-system): "velkpath temp-folder" prints $TMPDIR only where it
# is a folder of the user's own that no one else may write, in a path no one
# else can change; else /tmp, with one line on standard error that names
# TMPDIR and says why. The rows of nobody's folders need root.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/test_env.sh"
velkpath=$(realpath -e "${1:?velkpath}") || exit 1
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d -t velkpath-temp-folder-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/own700"
mkdir -m 0755 "$work/own755"
mkdir "$work/own777" && chmod 0777 "$work/own777"
ln -s own700 "$work/link"
mkdir "$work/sub" && mkdir -m 0700 "$work/sub/own"

# One case a row: TMPDIR ("-" for unset) | what is printed | whether the
# line on standard error appears. A relative name is taken from $work.
cases=(
  "-|/tmp|no"
  "/tmp|/tmp|no"
  "/tmp/|/tmp|no"
  "$work/own700|$work/own700|no"
  "$work/own755|$work/own755|no"
  "$work/own777|/tmp|yes"
  "own700|/tmp|yes"
  "$work/missing|/tmp|yes"
  "$work/link|/tmp|yes"
)
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0700 "$work/nobodys" && chown nobody "$work/nobodys"
  # Our own folder in a folder of nobody's: nobody can rename it away.
  chown nobody "$work/sub"
  cases+=("$work/nobodys|/tmp|yes" "$work/sub/own|/tmp|yes")
fi
for row in "${cases[@]}"; do
  IFS='|' read -r tmpdir want line <<<"$row"
  if [ "$tmpdir" = - ]; then
    out=$(cd "$work" && env -u TMPDIR "$velkpath" temp-folder 2>"$work/err")
  else
    out=$(cd "$work" && TMPDIR=$tmpdir "$velkpath" temp-folder 2>"$work/err")
  fi
  status=$?
  [ $status = 0 ] || fail "TMPDIR=$tmpdir: exit $status"
  [ "$out" = "$want" ] || fail "TMPDIR=$tmpdir: printed '$out', not '$want'"
  if [ "$line" = yes ]; then
    [ "$(wc -l <"$work/err")" = 1 ] && grep -q "^TMPDIR $tmpdir not used: .*; the system temporary folder /tmp is used\$" \
      "$work/err" || fail "TMPDIR=$tmpdir: not the one line on why: $(cat "$work/err")"
  else
    [ ! -s "$work/err" ] || fail "TMPDIR=$tmpdir: a line where none was due: $(cat "$work/err")"
  fi
done
[ "$(id -u)" = 0 ] || velk_skip_or_fail "the rows of nobody's folders need root"
echo "velkpath temp-folder test passed"

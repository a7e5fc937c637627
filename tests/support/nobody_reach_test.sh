#!/bin/bash
# nobody_reach.sh: nobody reaches a checkout and its build at their own paths
# below a folder closed to others (as root's home is), writes where the
# folder lets it, and reaches nothing else there; the closed folder and the
# test's own view stay as they were. A checkout closed itself is reached
# too; where nothing is closed the command runs as it is.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/test_env.sh"
[ "$(id -u)" = 0 ] || velk_skip_or_fail "needs root (to act as nobody and to make a mount namespace)"
fail() { echo "FAIL: $*"; exit 1; }

# mktemp makes the folder 0700: closed to others.
closed=$(mktemp -d -t nobody-reach-test.XXXXXX) || exit 1
trap 'rm -rf "$closed"' EXIT
checkout=$closed/home/checkout
mkdir -p "$checkout/scripts" "$checkout/build/tests/user"
chmod 0755 "$closed/home" "$checkout" "$checkout/scripts" "$checkout/build" "$checkout/build/tests"
printf 'echo from the checkout\n' >"$checkout/scripts/start"
chmod 0755 "$checkout/scripts/start"
chown nobody:nogroup "$checkout/build/tests/user"
echo secret >"$closed/home/other"
chmod 0644 "$closed/home/other"
before=$(cd "$closed" && find . -printf '%p %m %u\n' | sort)
mounts=$(findmnt -rn -o TARGET | sort)

as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
# Whether nobody's file ("written", 8 bytes) reached the build: nobody
# reads it back itself and prints it; root looks only at its entry (lstat)
# and opens nothing in nobody's folder, which nobody may change meanwhile.
nobodys_file=$checkout/build/tests/user/file
reached_build() { [ "$(stat -c '%F %s %U' -- "$nobodys_file" 2>&1)" = "regular file 8 nobody" ]; }
"${as_nobody[@]}" sh "$checkout/scripts/start" 2>/dev/null && fail "nobody ran the script without the namespace"

# Through it: the same paths, the build writable where it is nobody's, the
# rest of the closed folder out of reach.
out=$("$here/nobody_reach.sh" "$checkout" "$checkout/build" -- "${as_nobody[@]}" sh -c '
  sh "$1/scripts/start" && echo written >"$1/build/tests/user/file" && cat "$1/build/tests/user/file" &&
  echo "$(id -un)" && if cat "$2/home/other" 2>/dev/null; then echo "read the other file"; fi' sh "$checkout" "$closed" 2>&1)
[ "$out" = "from the checkout
written
nobody" ] || fail "through nobody_reach.sh: $out"
reached_build || fail "nobody's file did not reach the build"
rm -- "$nobodys_file"

# The command keeps the script's process: it runs as the script's pid.
pid_out=$(bash -c 'exec "$0" "$1" -- sh -c "echo \$\$" & echo $!; wait' "$here/nobody_reach.sh" "$checkout" | tr '\n' ' ')
read -r started ran <<<"$pid_out"
[ "$started" = "$ran" ] || fail "the command ran as pid $ran, not as the script's $started"

# A checkout closed itself (cloned into a folder of mktemp -d): nobody
# enters it, runs its script and writes into the build, while what is in it
# keeps its own modes (a file of the owner's alone stays out of reach) and a
# link in it stays a link.
echo secret >"$checkout/private"
chmod 0600 "$checkout/private"
ln -s scripts/start "$checkout/start-link"
# Both below a closed folder and as the topmost closed folder on the way
# (the folder above it open), with the build given first or last.
chmod 0700 "$checkout"
for above in 700 755; do
  for order in "$checkout $checkout/build" "$checkout/build $checkout"; do
    chmod "$above" "$closed"
    # shellcheck disable=SC2086
    out=$("$here/nobody_reach.sh" $order -- "${as_nobody[@]}" sh -c '
      sh "$1/scripts/start" && echo written >"$1/build/tests/user/file" && cat "$1/build/tests/user/file" &&
      echo "$(id -un) $(readlink "$1/start-link")" &&
      if cat "$1/private" 2>/dev/null; then echo "read the private file"; fi' sh "$checkout" 2>&1)
    chmod 0700 "$closed"
    [ "$out" = "from the checkout
written
nobody scripts/start" ] || fail "a checkout closed itself (the folder above it $above, $order): $out"
    reached_build || fail "nobody's file did not reach the build"
    rm -- "$nobodys_file"
  done
done
chmod 0755 "$checkout"
rm "$checkout/private" "$checkout/start-link"

# Nothing closed on the way: the command runs as it is, in this namespace.
ns=$("$here/nobody_reach.sh" /usr/bin -- readlink /proc/self/ns/mnt)
[ "$ns" = "$(readlink /proc/self/ns/mnt)" ] || fail "a namespace of its own though nothing was closed"

# The closed folder and this namespace's mounts are as they were.
[ "$(stat -c %a "$closed")" = 700 ] || fail "the closed folder has mode $(stat -c %a "$closed")"
[ "$(cd "$closed" && find . -printf '%p %m %u\n' | sort)" = "$before" ] || fail "the closed folder changed"
[ "$(findmnt -rn -o TARGET | sort)" = "$mounts" ] || fail "mounts changed in the test's namespace"
echo "nobody_reach test passed"

#!/usr/bin/env bash
# nobody_reach.sh <folder>... -- <command> [arguments...]
# As root: runs <command> (which becomes nobody itself, e.g. through
# setpriv) where nobody reaches every <folder> at its own path, also when a
# folder above it is closed to others (a checkout in root's home, mode
# 0700). The command then runs in a mount namespace of its own, in which
# the topmost closed folder above a <folder> is covered by an empty tmpfs
# (mode 0755) that holds only the folders leading to the <folder>s below
# it, each bound there as it is. Nothing below a closed folder was nobody's
# to reach before, so nobody gains only the <folder>s, at the paths every
# other process knows them by; the folders and every other process's view
# stay as they were. A <folder> that is itself closed to others (a
# checkout made in a folder of mktemp -d) is covered the same way, by a
# tmpfs that holds each of its entries, bound there as it is (a link made
# anew with the same target): nobody enters it, and what is in it keeps its
# own modes. Where nobody reaches every <folder> already, the command runs
# as it is. Without root, or where a namespace cannot be made, it stops with
# a line that says why and what to do (exit 1). The command keeps this
# script's process (exec).
set -uo pipefail

usage() { echo "usage: $0 <folder>... -- <command> [arguments...]" >&2; exit 2; }
stop() { echo "nobody_reach: $*" >&2; exit 1; }
enters() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- test -x "$1"; }
closed_itself() { stop "$1 is closed to others itself (mode $(stat -c %a "$1")): let them read and enter it (chmod go+rx)"; }
# spread <folder> <fd>: covers <folder>, which the open <fd> names, with a
# tmpfs open to others that holds each of its entries, bound from <fd>.
spread() {
  local f=$1 from="/proc/self/fd/$2" e name
  mount -t tmpfs -o mode=0755,size=1m velk-nobody-reach "$f" || return 1
  shopt -s dotglob nullglob
  for e in "$from"/*; do
    name=${e##*/}
    if [ -L "$e" ]; then
      ln -s -- "$(readlink -- "$e")" "$f/$name" || return 1
    elif [ -d "$e" ]; then
      mkdir -- "$f/$name" && mount --no-canonicalize --rbind "$e" "$f/$name" || return 1
    else
      : >"$f/$name" && mount --no-canonicalize --bind "$e" "$f/$name" || return 1
    fi
  done
  shopt -u dotglob nullglob
}

if [ "${1:-}" = --inside ]; then
  # In the new namespace: --inside <closed folder>... -- <folder>... -- <command...>
  shift
  closed=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do closed+=("$1"); shift; done
  shift
  folders=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do folders+=("$1"); shift; done
  shift
  # Each folder is held open before the closed folders are covered, and
  # bound from the open descriptor afterwards (no path reaches it then).
  fds=()
  for f in "${folders[@]}"; do
    exec {fd}<"$f" || stop "cannot open $f"
    fds+=("$fd")
  done
  for c in "${closed[@]}"; do
    mount -t tmpfs -o mode=0755,size=64k velk-nobody-reach "$c" || stop "cannot cover $c with a tmpfs"
  done
  for i in "${!folders[@]}"; do
    f=${folders[$i]} fd=${fds[$i]}
    mkdir -p "$f" && mount --no-canonicalize --rbind "/proc/self/fd/$fd" "$f" || stop "cannot bind $f"
    enters "$f" || spread "$f" "$fd" || stop "cannot show $f, closed to others itself, to nobody"
    exec {fd}<&-
  done
  exec "$@"
fi

folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  f=$(realpath -e -- "$1") || stop "no folder $1"
  # The folder is shown at its real path only.
  [ "$f" = "$1" ] || enters "$1" || stop "give $1 by its real path, $f (a link lies on the way)"
  folders+=("$f")
  shift
done
[ "${1:-}" = -- ] && [ $# -gt 1 ] && [ ${#folders[@]} -gt 0 ] || usage
shift

# The topmost folder on the way to each folder that nobody cannot enter.
closed=() below=()
for f in "${folders[@]}"; do
  enters "$f" && continue
  path="" top=""
  IFS=/ read -ra parts <<<"${f#/}"
  for part in "${parts[@]}"; do
    path="$path/$part"
    enters "$path" || { top=$path; break; }
  done
  [ -n "$top" ] || stop "nobody cannot enter $f, though every folder on the way lets it in"
  [ "$(id -u)" = 0 ] || { [ "$top" != "$f" ] || closed_itself "$f"; }
  [ "$(id -u)" = 0 ] || stop "nobody cannot enter $f ($top is closed to others); only root can show it to nobody"
  # A <folder> closed itself is shown entry by entry once bound (--inside),
  # also for the <folder>s below it: it is not covered first (a bind of it
  # would bring the cover along).
  known=0
  for c in "${closed[@]}" "${folders[@]}"; do [ "$c" = "$top" ] && known=1; done
  [ $known = 1 ] || closed+=("$top")
  below+=("$f")
done
[ ${#below[@]} -gt 0 ] || exec "$@"

unshare --mount --propagation private true 2>/dev/null ||
  stop "nobody cannot enter ${below[*]} (${closed[*]} closed to others) and no mount namespace can be made here" \
    "to show it: clone the checkout and build where others can enter (not in root's home)"
exec unshare --mount --propagation private -- "$0" --inside "${closed[@]}" -- "${below[@]}" -- "$@"

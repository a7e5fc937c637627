# Sourced by bash scripts that start a virtual X display of their own
# (scripts/start-system, the install test):
#
#   xvfb_start [--folder-socket] <folder> <first display> [Xvfb arguments...]
#
# starts Xvfb on a display that is the caller's own, under a background job
# of the calling shell that holds the display's claim (scripts/xvfb-hold),
# and sets xvfb_pid (that job: ending it ends Xvfb) and xvfb_display (the
# number); returns 1 when none could be had, with the reason in xvfb_why
# (one line; Xvfb's output is in <folder>/xvfb.out). A claim refused for a
# reason that holds for every number (/tmp or the socket folder not usable,
# scripts/xvfb-hold) ends the tries at the first number, with that reason.
#
# Xvfb listens on the abstract socket "@/tmp/.X11-unix/X<n>" only, which
# the clients of this network namespace reach, and never makes the socket
# folder /tmp/.X11-unix. With --folder-socket (root only: for clients in
# network namespaces of their own) it listens at /tmp/.X11-unix/X<n> too, in
# that folder as root's and sticky (scripts/xvfb-hold).
#
# Every display's lock file (/tmp/.X<n>-lock, holding the server's pid) and
# socket file (/tmp/.X11-unix/X<n>) are shared by the whole machine, but a
# server in another PID namespace is invisible here: Xvfb takes a lock whose
# pid it cannot see for a stale one and removes it, and one that listens in
# the folder replaces a socket file there of another network namespace's
# server, whose clients then lose their display. With -displayfd Xvfb makes
# no lock file at all and picks a number by its sockets alone. So a display
# whose lock file or socket file exists is never tried, whether or not its
# server can be seen from here: the numbers are tried upwards from <first
# display>, Xvfb gets the number (and makes its lock file), and the display
# counts as ours once the lock file holds our Xvfb's pid and a connection to
# its socket (each one it listens on) is answered by that Xvfb (the kernel
# names the listener's pid); a server that started on the same number at the
# same moment may have taken it instead, and then the next number is tried.
# Before Xvfb starts, the number is claimed with a lock on a file named after
# it in /tmp (scripts/xvfb-hold), held until that Xvfb ends: two runs that
# try one number at the same instant from different PID or network
# namespaces, where neither's pid check can tell the other's server from its
# own, never both get it.
#
# The lock file's name, like every name in /tmp, can be placed by any user:
# it is read only when it is a regular file of this user's (the user the
# server runs as) with one link, opened without following a link or
# blocking, and only the 11 bytes an X lock file holds ("%10d\n"). Xvfb
# opens that name too (and waits on a FIFO there): a server that has not
# come up within xvfb_bound seconds is ended (SIGKILL when it is not its
# display's, or when a SIGTERM does not end it within that bound either),
# and the next number is tried.
xvfb_hold=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb-hold
xvfb_in_folder=""
xvfb_bound=10
# True when the process <pid> (as this PID namespace numbers it) holds
# everything named: "lock=<file>" (an X lock file, or the temporary one
# Xvfb makes first, that holds <pid>), "socket=<address>" (a connection to
# the Unix socket <address>, "@name" for an abstract one, is answered by
# <pid>: the kernel names the listener's pid); with "remove" before a lock
# file, that file is removed once it is found to hold <pid> (/tmp is sticky:
# a file of this user's there stays this user's until removed).
xvfb_check() {  # xvfb_check <pid> [remove] lock=<file>|socket=<address>...
  python3 -I - "$@" 2>/dev/null <<'PY'
import os, socket, stat, struct, sys

LOCK_SIZE = 11


def lock_pid(path):
    """The pid an X lock file at path holds, or None where path is not a
    regular file of this user's with one link that holds one."""
    try:
        seen = os.lstat(path)
        if not stat.S_ISREG(seen.st_mode):
            return None
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if ((st.st_dev, st.st_ino) != (seen.st_dev, seen.st_ino) or not stat.S_ISREG(st.st_mode)
                or st.st_nlink != 1 or st.st_uid != os.geteuid() or st.st_size > LOCK_SIZE):
            return None
        text = os.read(fd, LOCK_SIZE + 1).strip()
    except OSError:
        return None
    finally:
        os.close(fd)
    return int(text) if 0 < len(text) <= LOCK_SIZE and text.isdigit() else None


def answered_by(address, pid):
    if address.startswith("@"):
        address = "\0" + address[1:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    s.settimeout(5)
    try:
        s.connect(address)
        return struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0] == pid
    except OSError:
        return False
    finally:
        s.close()


pid, remove = int(sys.argv[1]), False
for what in sys.argv[2:]:
    if what == "remove":
        remove = True
        continue
    kind, _, name = what.partition("=")
    if kind == "lock":
        if lock_pid(name) != pid:
            sys.exit(1)
        if remove:
            os.unlink(name)
    elif kind != "socket" or not answered_by(name, pid):
        sys.exit(1)
PY
}
# True when display <n>'s lock file holds <pid>.
xvfb_locked_by() {  # xvfb_locked_by <n> <pid>
  xvfb_check "$2" "lock=/tmp/.X$1-lock"
}
# True when a connection to the Unix socket <address> ("@name" for an
# abstract one) is answered by the process <pid> (as this PID namespace
# numbers it).
xvfb_answers() {  # xvfb_answers <address> <pid>
  xvfb_check "$2" "socket=$1"
}
# True when display <n> is <pid>'s: its lock file and its sockets (the one
# in the folder too after xvfb_start --folder-socket).
xvfb_holds() {  # xvfb_holds <n> <pid>
  xvfb_check "$2" "lock=/tmp/.X$1-lock" "socket=@/tmp/.X11-unix/X$1" \
    ${xvfb_in_folder:+"socket=/tmp/.X11-unix/X$1"}
}
# Ends the holder <job> of a try that did not give a display, and waits
# for it: <signal> (TERM, passed on to its server, or USR1, which kills the
# server) first, then, when it is still there after xvfb_bound seconds,
# USR1, and last SIGKILL (its server goes with it). Returns its status.
xvfb_end() {  # xvfb_end <job> TERM|USR1
  local sig i
  for sig in $([ "$2" = USR1 ] || echo "$2") USR1 KILL; do
    kill -"$sig" "$1" 2>/dev/null || break
    for ((i = 0; i < xvfb_bound * 10; i++)); do
      kill -0 "$1" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$1" 2>/dev/null
}

xvfb_start() {  # xvfb_start [--folder-socket] <folder> <first display> [Xvfb arguments...]
  local hold=("$xvfb_hold") folder first n tries holder pid up late deadline i status
  xvfb_in_folder=""
  if [ "${1:-}" = --folder-socket ]; then
    hold+=(--folder-socket) xvfb_in_folder=1
    shift
  fi
  folder=$1 first=$2 n=$2
  shift 2
  xvfb_pid="" xvfb_display="" xvfb_why=""
  for ((tries = 0; tries < 20; tries++, n++)); do
    for ((i = 0; i < 1000 && n < 65535; i++, n++)); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
    done
    rm -f "$folder/xvfb.pid"
    "${hold[@]}" "$n" "$folder/xvfb.pid" Xvfb ":$n" "$@" </dev/null >>"$folder/xvfb.out" 2>&1 &
    holder=$! pid="" up="" late=""
    deadline=$((SECONDS + xvfb_bound))
    while :; do
      [ -n "$pid" ] || pid=$(cat "$folder/xvfb.pid" 2>/dev/null) || pid=""
      [ -n "$pid" ] && xvfb_holds "$n" "$pid" && up=1 && break
      kill -0 "$holder" 2>/dev/null || break
      ((SECONDS < deadline)) || { late=1; break; }
      sleep 0.1
    done
    if [ -n "$up" ]; then
      xvfb_pid=$holder xvfb_display=$n
      return 0
    fi
    # An Xvfb that ends removes the lock file and socket of its number,
    # whoever's they are now: one that does not hold them is killed at once
    # (through its holder, which alone knows whether that pid is still the
    # server's).
    if [ -n "$pid" ] && xvfb_locked_by "$n" "$pid"; then
      xvfb_end "$holder" TERM
    else
      xvfb_end "$holder" USR1
    fi
    status=$?
    # What a server killed on its way to the lock file left: the temporary
    # file it makes first and links to the lock file's name.
    [ -z "$pid" ] || xvfb_check "$pid" remove "lock=/tmp/.tX$n-lock"
    # A holder that ended without a server (its pid file is there once it
    # has started one) and refused for a reason that holds for every number
    # (78), or was called wrongly (2): no other number is tried, and its
    # last line says why.
    if [ ! -e "$folder/xvfb.pid" ] && { [ "$status" = 78 ] || [ "$status" = 2 ]; }; then
      xvfb_why=$(tail -n 1 "$folder/xvfb.out")
      return 1
    fi
    if [ -n "$late" ]; then
      echo "(display :$n: Xvfb did not come up within $xvfb_bound seconds: trying the next one)" >>"$folder/xvfb.out"
    else
      echo "(display :$n is not this Xvfb's own: trying the next one)" >>"$folder/xvfb.out"
    fi
  done
  xvfb_why="none of the $tries displays tried from :$first on was free and this Xvfb's own"
  return 1
}

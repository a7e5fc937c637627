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
xvfb_hold=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb-hold
xvfb_in_folder=""
# True when display <n>'s lock file holds <pid>.
xvfb_locked_by() {  # xvfb_locked_by <n> <pid>
  [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$1-lock")" = "$2" ]
}
# True when a connection to the Unix socket <address> ("@name" for an
# abstract one) is answered by the process <pid> (as this PID namespace
# numbers it).
xvfb_answers() {  # xvfb_answers <address> <pid>
  python3 - "$1" "$2" 2>/dev/null <<'PY'
import socket, struct, sys
address, pid = sys.argv[1], int(sys.argv[2])
if address.startswith("@"):
    address = "\0" + address[1:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
s.settimeout(5)
try:
    s.connect(address)
    peer = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
except OSError:
    sys.exit(1)
sys.exit(0 if peer == pid else 1)
PY
}
# True when display <n> is <pid>'s: its lock file and its sockets (the one
# in the folder too after xvfb_start --folder-socket).
xvfb_holds() {  # xvfb_holds <n> <pid>
  xvfb_locked_by "$1" "$2" && xvfb_answers "@/tmp/.X11-unix/X$1" "$2" &&
    { [ -z "$xvfb_in_folder" ] || { [ -S "/tmp/.X11-unix/X$1" ] && xvfb_answers "/tmp/.X11-unix/X$1" "$2"; }; }
}

xvfb_start() {  # xvfb_start [--folder-socket] <folder> <first display> [Xvfb arguments...]
  local hold=("$xvfb_hold") folder first n tries holder pid i status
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
    holder=$! pid=""
    for ((i = 0; i < 100; i++)); do
      [ -n "$pid" ] || pid=$(cat "$folder/xvfb.pid" 2>/dev/null) || pid=""
      [ -n "$pid" ] && xvfb_holds "$n" "$pid" && break
      kill -0 "$holder" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$pid" ] && xvfb_holds "$n" "$pid" && kill -0 "$pid" 2>/dev/null; then
      xvfb_pid=$holder xvfb_display=$n
      return 0
    fi
    # An Xvfb that ends removes the lock file and socket of its number,
    # whoever's they are now: one that does not hold them is killed at once.
    if [ -z "$pid" ]; then
      kill "$holder" 2>/dev/null
    elif xvfb_locked_by "$n" "$pid"; then
      kill "$pid" 2>/dev/null
    else
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$holder" 2>/dev/null
    status=$?
    # A holder that ended without a server (its pid file is there once it
    # has started one) and refused for a reason that holds for every number
    # (78), or was called wrongly (2): no other number is tried, and its
    # last line says why.
    if [ ! -e "$folder/xvfb.pid" ] && { [ "$status" = 78 ] || [ "$status" = 2 ]; }; then
      xvfb_why=$(tail -n 1 "$folder/xvfb.out")
      return 1
    fi
    echo "(display :$n is not this Xvfb's own: trying the next one)" >>"$folder/xvfb.out"
  done
  xvfb_why="none of the $tries displays tried from :$first on was free and this Xvfb's own"
  return 1
}

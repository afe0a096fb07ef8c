# shellcheck shell=bash
# syslog_daemon_restart.sh KEY MODE [--stale]: the system-log daemon (MODE dgram or stream, on
# /var/run/syslog) goes away after the tool has connected, while the tool has sent nothing yet,
# and comes back while lsblk runs (with --stale the first one leaves its socket file behind, as a
# daemon that died would). The tool runs at CPU 3, I/O 2 under KEY with /nonexistent for its
# command, lsblk failing. Prints status= and kpid= of the run, then each line of the first
# daemon's output as d1=..., the second's as d2=..., the run's standard output as out=... and its
# standard error as err=...
#
# The two moments are fixed without sleeping (fixtures/faults/README.md): /proc/filesystems is a
# FIFO, which the tool opens after it has connected; the lsblk stand-in waits on a FIFO. The
# watchdog only unblocks the script should the tool never open it.
key=$1 mode=$2 stale=${3-}
d=$(mktemp -d)
cat /proc/filesystems >"$d/filesystems"
mkfifo "$d/fs" "$d/ask" "$d/go" "$d/idle"
# The first daemon, ready once it has said so.
# shellcheck disable=SC2086 # stale is no word or one
exec {d1}< <(exec "$PY" "$LISTENER" $stale "$mode:/var/run/syslog")
p1=$!
read -r -t 30 -u "$d1" _
mount --bind "$d/fs" /proc/filesystems
export ASK="$d/ask" GO="$d/go"
# shellcheck disable=SC2016 # the stand-in expands the fault
PATH="$FAULTS/bin:$PATH" LSBLK_STATUS=3 LSBLK_FAULT='echo >"$ASK"; read -r _ <"$GO"' \
  "$KADENCE" run --intensity-cpu 3 --intensity-io 2 --key "$key" /nonexistent \
  >"$d/out" 2>"$d/err" {d1}<&- &
kpid=$!
exec {idle}<>"$d/idle"
(
  read -r -t 30 -u "$idle" _
  kill -KILL $kpid
  exec 3<"$d/fs"
) &
wd=$!
# Opened for writing once the tool opens it for reading: it has connected. The daemon goes
# away (its output ends when it has exited), then the tool reads on.
exec {fs}>"$d/fs"
kill -TERM $p1
cat <&"$d1" >"$d/d1"
cat "$d/filesystems" >&"$fs"
exec {fs}>&-
# lsblk asks: the daemon comes back before lsblk ends.
exec {ask}<>"$d/ask"
if read -r -t 30 -u "$ask" _; then
  exec {d2}< <(exec "$PY" "$LISTENER" "$mode:/var/run/syslog")
  p2=$!
  read -r -t 30 -u "$d2" _
  exec {go}<>"$d/go"
  echo >&"$go"
fi
wait $kpid
echo "status=$?"
echo "kpid=$kpid"
kill $wd
# sed would read /proc/filesystems, which nobody feeds any more.
prefix() { while IFS= read -r l; do printf '%s=%s\n' "$1" "$l"; done; }
kill -TERM "$p2"
prefix d2 <&"$d2"
prefix d1 <"$d/d1"
prefix out <"$d/out"
prefix err <"$d/err"
rm -r "$d"

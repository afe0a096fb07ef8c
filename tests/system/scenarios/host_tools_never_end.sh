# shellcheck shell=bash
# host_tools_never_end.sh NAME FAULT KEY...: for each triple at once, a run at CPU 3, I/O 2 under
# KEY with the probe exiting 5, whose lsblk stand-in runs FAULT (a shell command that may start
# a process in the background, its pid written to "$BG") before it lists the host's disks. When
# all have ended, prints each run's output and status= line prefixed with "NAME-", its standard
# error lines with "err-NAME:", and kills what the faults left behind.
d=$(mktemp -d)
run() {
  LSBLK_LISTING=$(lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT) LSBLK_FAULT=$2 BG="$d/$1.bg" \
    PATH="$FAULTS/bin:$PATH" "$KADENCE" run --intensity-cpu 3 --intensity-io 2 --key "$3" \
    "$PROBE" 5 >"$d/$1.out" 2>"$d/$1.err"
  echo "status=$?" >>"$d/$1.out"
}
while [ $# -ge 3 ]; do
  run "$1" "$2" "$3" &
  shift 3
done
wait
for f in "$d"/*.bg; do [ -f "$f" ] && kill "$(cat "$f")"; done
for f in "$d"/*.out; do
  n=$(basename "$f" .out)
  sed "s/^/$n-/" "$f"
  sed "s/^/err-$n:/" "$d/$n.err"
done
rm -r "$d"

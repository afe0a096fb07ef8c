# shellcheck shell=bash
# standard_streams.sh KEY COMMAND: runs the tool at CPU 2, I/O 3 under KEY with COMMAND (the
# probe, by path or by name) and its argument 7, with its standard streams as they are, closed,
# FIFOs and a file, and with a system-log listener connected (datagram, then stream). For each
# run prints NAME=status STATUS and the probe's report (PROBE_REPORT), every line prefixed with
# "NAME-"; last dir=DIR, the directory of the FIFOs and the file (removed).
key=$1 command=$2
r=$(mktemp -d)
mkfifo "$r/in" "$r/err"
exec {keep}<>"$r/in"
run() {
  PROBE_REPORT="$r/report" "$KADENCE" run --intensity-cpu 2 --intensity-io 3 --key "$key" \
    "$command" 7 {keep}<&-
}
report() {
  echo "$1=status $2"
  [ -f "$r/report" ] && sed "s/^/$1-/" "$r/report"
  rm -f "$r/report"
}
run
report plain $?
run <&-
report stdin-closed $?
run >&-
report stdout-closed $?
run <&- >&- 2>&-
report all-closed $?
cat "$r/err" >/dev/null &
run <"$r/in" >"$r/file" 2>"$r/err"
report fifos-and-file $?
wait
# The listener runs the run in a shell of its own, which gets the function and what it reads.
printf -v inner '%s; r=%q keep=%q key=%q command=%q; run' "$(declare -f run)" "$r" "$keep" \
  "$key" "$command"
syslog_listener dgram:/var/run/syslog -- bash -c "$inner" {keep}<&- >/dev/null
report dgram-log $?
syslog_listener stream:/var/run/log -- bash -c "$inner" {keep}<&- >/dev/null
report stream-log $?
echo "dir=$r"
rm -r "$r"

# shellcheck shell=bash
# too_long_for_the_command.sh RUN...: runs RUN... followed by one command path and one argument,
# where the argument is as long as the tool itself can still be started with, and the command is
# a script whose interpreter line makes the kernel's argument list larger than the tool's. Exits
# with the last run's status, its standard streams on the script's.
#
# The kernel adds the interpreter line's words and the script's long path to the argument list,
# so a search for the largest argument the tool itself still starts with (a shell reports 126
# when it cannot) leaves one that fits the tool but not the command. A small stack limit keeps
# the search short.
d=$(mktemp -d)
s="$d/$(printf 'x%.0s' $(seq 200))"
printf '#!/bin/true %s\n' "$(printf 'y%.0s' $(seq 200))" >"$s"
chmod 755 "$s"
ulimit -s 256
try() { "$@" "$s" "$(head -c "$size" /dev/zero | tr '\0' a)" >"$d/out" 2>"$d/err"; }
lo=0 hi=131072
while [ $((hi - lo)) -gt 1 ]; do
  size=$(((lo + hi) / 2))
  try "$@"
  status=$?
  if [ $status -eq 126 ]; then hi=$size; else lo=$size; fi
done
size=$lo
try "$@"
status=$?
cat "$d/out"
cat "$d/err" >&2
rm -rf "$d"
exit $status

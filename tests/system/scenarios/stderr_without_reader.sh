# shellcheck shell=bash
# stderr_without_reader.sh: runs of the tool whose standard error is a pipe whose reader has gone:
# as user 65534 at CPU level 5 (a failure to log) with the probe exiting 7, then as root with a
# command that cannot be executed. Prints status= of each, then direct-sigblk=, the signals the
# probe finds blocked when run directly.
readerless_pipe
"$UNPRIVILEGED" "$KADENCE" run --intensity-cpu 5 --intensity-io 1 --key k "$PROBE" 7 2>&4 4>&-
echo "status=$?"
"$KADENCE" run --intensity-cpu 5 --intensity-io 1 --key k /nonexistent 2>&4 4>&-
echo "status=$?"
echo "direct-$("$PROBE" | grep '^sigblk=')"

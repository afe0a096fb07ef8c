# shellcheck shell=bash
# unprivileged_from_a_closed_place.sh: the binary and the probe copied into a directory closed to
# other users, as in a clone under a private home, then run as user 65534 at level 1, once
# through "$UNPRIVILEGED" (the probe's report, status=) and once directly through setpriv
# (direct=, the tool's status when it cannot execute the probe there).
d=$(mktemp -d)
chmod 700 "$d"
cp "$KADENCE" "$PROBE" "$d"
export KADENCE="$d/kadence" PROBE="$d/kadence_probe"
"$UNPRIVILEGED" "$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key k "$PROBE" 7
echo "status=$?"
setpriv --reuid=65534 --regid=65534 --clear-groups "$KADENCE" run --intensity-cpu 1 \
  --intensity-io 1 --key k "$PROBE" 7 2>/dev/null
echo "direct=$?"
rm -r "$d"

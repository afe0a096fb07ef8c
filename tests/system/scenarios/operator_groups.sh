# shellcheck shell=bash
# operator_groups.sh SANDBOX: status and clean on a tree of the sandbox groups /NAME/SANDBOX of
# the host's hierarchies (sandbox_cgroups), with keys busy-a (a process in it), empty-b-c (run
# and ended) and held (run and ended, a directory made inside it), and directories the tool did
# not make: one beside the keys, one beside the base slice, one at the root of the tree. Prints
# pid= of the busy process, then sections "== NAME": status as a table and as JSON (one group=
# line per group), status of one key, both as user 65534, the tree before and after a dry run,
# a clean, and a clean of the key busy once its process has ended.
sandbox_cgroups "$1"
no_syslog
B=/Velmora.slice/Scan.slice
d=$(mktemp -d)
mkfifo "$d/pid"
# shellcheck disable=SC2016 # the inner shell writes its own pid
"$KADENCE" run --intensity-cpu 3 --intensity-io 2 --key busy-a sh -c 'echo $$ >"$0"; exec sleep 300' "$d/pid" 2>/dev/null &
read -r PID <"$d/pid"
echo "pid=$PID"
"$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key empty-b-c true 2>/dev/null
"$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key held true 2>/dev/null
for h in /sys/fs/cgroup/*; do
  mkdir "$h$B/keep-me" "$h/Velmora.slice/other.slice" "$h/elsewhere.slice"
done
mkdir /sys/fs/cgroup/cpu$B/held.slice/mine
tree() { (cd /sys/fs/cgroup && find . -mindepth 2 -type d | sort); }
echo "== status"; "$KADENCE" status; echo "rc=$?"
echo "== json"; "$KADENCE" status --json >"$d/json"; echo "rc=$?"
python3 -c '
import json, sys
for g in json.load(open(sys.argv[1]))["groups"]:
    rates = sorted({(d["read_bps"], d["write_iops"]) for d in g["disks"]})
    print("group=%s %s %s pids=%s cpu=%s rates=%s used=%s" % (g["key_path"], g["method"], g["owner"],
          g["pids"], g["cpu"]["limit_percent"], rates, g["cpu"]["usage_usec"] is not None))
' "$d/json"
echo "== key"; "$KADENCE" status --json busy >"$d/json"; echo "rc=$?"
python3 -c 'import json, sys; print([g["key_path"] for g in json.load(open(sys.argv[1]))["groups"]])' "$d/json"
echo "== nobody"; "$UNPRIVILEGED" "$KADENCE" status --json >"$d/json"; echo "rc=$?"
python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["groups"]))' "$d/json"
"$UNPRIVILEGED" "$KADENCE" clean >"$d/out" 2>"$d/err"; echo "rc=$?"
cat "$d/out"; sed "s|/sys/fs/cgroup/[a-z_]*/|H/|" "$d/err"
echo "== before"; tree
echo "== dry"; "$KADENCE" clean --dry-run; echo "rc=$?"
echo "== after-dry"; tree
echo "== clean"; "$KADENCE" clean; echo "rc=$?"
echo "== after-clean"; tree
kill "$PID"; wait
echo "== clean-key"; "$KADENCE" clean busy; echo "rc=$?"
echo "== after-key"; tree
rm -r "$d"

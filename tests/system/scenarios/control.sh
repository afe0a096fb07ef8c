# shellcheck shell=bash
# Scenarios of the actions that change a running key, on the real cgroup v1 hierarchies of a
# test namespace (ns.sh sourced, the memory hierarchy hidden). Arguments: SCENARIO KEY GROUP,
# where GROUP is the key's group path. Prints name=value lines for the test to read.
scenario=$1 key=$2 group=$3
cg=/sys/fs/cgroup

# CPU time the group has used, in microseconds, the groups below it included.
usage_usec() { echo $(($(cat "$cg/cpuacct$1/cpuacct.usage") / 1000)); }
# Percent of one CPU the group used over the next second or so, to one decimal.
share() {
  local a b t0 t1
  t0=$(date +%s%N)
  a=$(usage_usec "$1")
  sleep 1
  b=$(usage_usec "$1")
  t1=$(date +%s%N)
  awk -v d=$((b - a)) -v t=$(((t1 - t0) / 1000)) 'BEGIN { printf "%.1f\n", 100 * d / t }'
}
# Waits (5 s at most) until the group holds the pid.
wait_in_group() {

  for _ in $(seq 100); do
    grep -qx "$2" "$cg/cpu$1/cgroup.procs" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "never joined=$1"
  return 1
}
# A busy loop under the key at the given levels; its pid in $job.
start_job() {
  "$KADENCE" run --intensity-cpu "$2" --intensity-io "$3" --key "$1" \
    sh -c 'while :; do :; done' 2>/dev/null &
  job=$!
}
# Bytes per second the process read from storage over four seconds, after one: the throttle
# lets a burst through at first, and a rate moves in steps of one 64 KiB read (3 % of two
# seconds at 1 MiB/s, as once measured at 105.1 %).
read_rate() {
  local a b t0 t1
  sleep 1
  t0=$(date +%s%N)
  a=$(awk '$1 == "read_bytes:" { print $2 }' "/proc/$1/io")
  sleep 4
  b=$(awk '$1 == "read_bytes:" { print $2 }' "/proc/$1/io")
  t1=$(date +%s%N)
  awk -v d=$((b - a)) -v t=$(((t1 - t0) / 1000)) 'BEGIN { printf "%.0f\n", 1e6 * d / t }'
}
stop() {
  for p in "$@"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

case $scenario in
set)
  start_job "$key" 1 1
  wait_in_group "$group" "$job" || exit 1
  sleep 0.3
  echo "before=$(share "$group")"
  "$KADENCE" set --intensity-cpu 5 "$key"
  echo "set_cpu=$?"
  sleep 0.2
  echo "after=$(share "$group")"
  "$KADENCE" set --intensity-io 3 --key "$key"
  echo "set_io=$?"
  echo "procs=$(tr '\n' ' ' <"$cg/cpu$group/cgroup.procs")"
  echo "job=$job"
  stop "$job"
  ;;
set_io)
  # An O_DIRECT reader, at I/O level 1 and then 2, of a zram disk made for it: the host's own
  # disks may not be opened here.
  # A sandbox may refuse the read that adds a device.
  zram=$(cat /sys/class/zram-control/hot_add 2>/dev/null) || { echo "skip=no zram"; exit 0; }
  trap 'stop "$job"; echo "$zram" >/sys/class/zram-control/hot_remove' EXIT
  echo 64M >"/sys/block/zram$zram/disksize"
  "$KADENCE" run --intensity-cpu 7 --intensity-io 1 --key "$key" \
    dd if="/dev/zram$zram" of=/dev/null bs=64k iflag=direct 2>/dev/null &
  job=$!
  wait_in_group "$group" "$job" || exit 1
  echo "before=$(read_rate "$job")"
  "$KADENCE" set --intensity-io 2 "$key"
  echo "set_io=$?"
  echo "after=$(read_rate "$job")"
  echo "procs=$(tr '\n' ' ' <"$cg/blkio$group/cgroup.procs")"
  echo "job=$job"
  ;;
pause)
  # The key's job and one under a sub-key, which pauses with it.
  start_job "$key" 7 7
  parent=$job
  start_job "$key-sub" 7 7
  child=$job
  wait_in_group "$group" "$parent" && wait_in_group "$group/sub.slice" "$child" || exit 1
  trap '"$KADENCE" resume "$key" 2>/dev/null; stop "$parent" "$child"' EXIT
  "$KADENCE" pause "$key"
  echo "pause=$?"
  echo "state=$(cat "$cg/freezer$group/freezer.state")"
  echo "sub_state=$(cat "$cg/freezer$group/sub.slice/freezer.state")"
  a=$(usage_usec "$group")
  sleep 0.3
  echo "paused_usec=$(($(usage_usec "$group") - a))"
  "$KADENCE" status "$key" | awk 'NR == 3 { print "status=" $0 }'
  "$KADENCE" resume "$key"
  echo "resume=$?"
  echo "resumed=$(share "$group")"
  "$KADENCE" resume "$key" 2>/dev/null
  stop "$parent" "$child"
  trap - EXIT
  for h in ${CGROUP_HIERARCHIES}; do rmdir "$cg/$h$group/sub.slice" 2>/dev/null; done
  ;;
faults)
  start_job "$key" 1 1
  wait_in_group "$group" "$job" || exit 1
  "$KADENCE" set --intensity-cpu 5 "$key-none" 2>&1
  echo "no_group=$?"
  "$UNPRIVILEGED" "$KADENCE" set --intensity-cpu 5 "$key" 2>&1
  echo "not_root=$?"
  # A disk the kernel does not know: the I/O rules are refused after the CPU quota was written,
  # which goes back to what it was.
  PATH=$STANDIN:$PATH LSBLK_LISTING=$'ghost 250:99 disk \n' \
    "$KADENCE" set --intensity-cpu 5 --intensity-io 3 "$key" 2>&1
  echo "refused=$?"
  echo "quota=$(cat "$cg/cpu$group/cpu.cfs_quota_us")"
  # A pause from inside the key's group would freeze itself.
  "$KADENCE" run --intensity-cpu 7 --intensity-io 7 --key "$key" "$KADENCE" pause "$key" 2>&1
  echo "own_group=$?"
  echo "state=$(cat "$cg/freezer$group/freezer.state")"
  stop "$job"
  ;;
races)
  # set while the key's jobs end and its group goes: each set succeeds, or fails naming the key,
  # and none hangs.
  for i in $(seq 20); do
    "$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key "$key" sleep "0.0$((i % 5))" 2>/dev/null &
    # The group goes as soon as the job has ended, in one hierarchy after another.
    (
      for _ in $(seq 40); do
        [ -d "$cg/cpu$group" ] || [ -d "$cg/blkio$group" ] || break
        rmdir "$cg"/*"$group" 2>/dev/null
        sleep 0.005
      done
    ) &
    sleep "0.0$((i % 7))"
    out=$(timeout 20 "$KADENCE" set --intensity-cpu 5 --intensity-io 3 "$key" 2>&1)
    status=$?
    case $status:$out in
    0: | "1:set: no group for key "* | "1:set: key "*": "*) ;;
    *) echo "bad=$status:$out" ;;
    esac
    wait
  done
  echo "rounds=$i"
  ;;
esac
# The killed jobs' statuses are not the scenario's.
true

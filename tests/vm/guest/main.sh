#!/bin/sh
# Runs the checks in /vm/checks/*.sh in name order. Every file is read twice: once to count the
# checks it declares (the plan line "1..N" the host holds the results to), once to run them.
. /vm/lib.sh
taskset -p 1 $$ >/dev/null

VM_ONLY=
for word in $(cat /proc/cmdline); do
    case $word in
    kadence.only=*) VM_ONLY=${word#kadence.only=} ;;
    esac
done

VM_MODE=plan
VM_COUNT=0
for file in /vm/checks/*.sh; do
    . "$file"
done
echo "1..$VM_COUNT"
echo "# clock source: $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"

# The ext4 file system of the second disk, for buffered writes.
mkdir -p "$VM_FS"
mount -t ext4 /dev/vdb "$VM_FS" || echo "# cannot mount /dev/vdb on $VM_FS"
mkdir -p "$VM_SCRATCH"

VM_MODE=run
echo "# checks start at $(cut -d ' ' -f 1 /proc/uptime) s of guest uptime"
for file in /vm/checks/*.sh; do
    . "$file"
done
echo "# checks end at $(cut -d ' ' -f 1 /proc/uptime) s of guest uptime"

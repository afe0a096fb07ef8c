#!/bin/sh
# Runs the checks in /vm/checks/*.sh in name order, with the library both guests share.
# shellcheck source=tests/vm/guest/lib.sh
. /vm/lib.sh

echo "# clock source: $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
# The ext4 file system of the second disk (vdb), for buffered writes; checks write in
# VM_SCRATCH, which is emptied after each.
VM_FS=/mnt/fs
VM_SCRATCH=$VM_FS/scratch
mkdir -p "$VM_FS"
mount -t ext4 /dev/vdb "$VM_FS" || echo "# cannot mount /dev/vdb on $VM_FS"
mkdir -p "$VM_SCRATCH"

run_checks /vm/checks/*.sh

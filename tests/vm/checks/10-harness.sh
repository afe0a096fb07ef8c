# shellcheck shell=sh
# The guest kernel and the harness's own measurements, with raw cgroup v2 files and no kadence:
# when these fail, kadence's checks mean nothing.

kernel_controllers() {
    read -r controllers <"$VM_CG/cgroup.controllers"
    for controller in cpu io memory; do
        case " $controllers " in
        *" $controller "*) ;;
        *) fail "no $controller controller in '$controllers'" || return ;;
        esac
    done
    grep -q "^cgroup2 $VM_CG cgroup2 " /proc/mounts || fail "$VM_CG is not a cgroup2 mount" || return
    echo "$VM_CG is cgroup2 with $controllers"
}
check kernel_controllers kernel_controllers

lsblk_disks() {
    listing=$(lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT 2>&1) || fail "lsblk: $listing" || return
    echo "$listing"
    for disk in vda vdb; do
        echo "$listing" | grep -q "^$disk .* disk" || fail "lsblk lists no disk $disk" || return
    done
    echo "lsblk lists vda and vdb as disks"
}
check lsblk_disks lsblk_disks

raw_cpu_max() {
    cg_new vm-raw && cg_set "$VM_GROUP" cpu.max "20000 100000" || return
    spawn vm-in-group "$VM_GROUP" vm-spin
    near "$(cpu_share "$VM_PID")" 20 1 "% of a CPU"
}
measure raw_cpu_max raw_cpu_max

raw_io_max_direct_read() {
    cg_new vm-raw && cg_set "$VM_GROUP" io.max "$(devnum vda) rbps=1048576" || return
    spawn vm-in-group "$VM_GROUP" vm-direct-read vda
    near_pct "$(read_rate "$VM_PID")" 1048576 5 B/s
}
measure raw_io_max_direct_read raw_io_max_direct_read

raw_io_max_direct_write() {
    cg_new vm-raw && cg_set "$VM_GROUP" io.max "$(devnum vda) wbps=2097152" || return
    spawn vm-in-group "$VM_GROUP" vm-direct-write vda
    near_pct "$(write_rate "$VM_PID")" 2097152 5 B/s
}
measure raw_io_max_direct_write raw_io_max_direct_write

# Buffered writes reach the disk through writeback, charged to the writer's group.
raw_io_max_fsync_write() {
    cg_new vm-raw && cg_set "$VM_GROUP" io.max "$(devnum vdb) wbps=1048576" || return
    spawn vm-in-group "$VM_GROUP" vm-fsync-write "$VM_SCRATCH/file"
    near_pct "$(write_rate "$VM_PID")" 1048576 5 B/s
}
measure raw_io_max_fsync_write raw_io_max_fsync_write

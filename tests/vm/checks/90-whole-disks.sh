# shellcheck shell=sh
# The whole disks the cgroup2 method limits come from sysfs: the same choice as lsblk's listing
# gives, with the devices of the checks' own making (guest/lib.sh). Last, as the modules they load
# may be held after them.
check whole_disks_as_booted whole_disks_as_booted
check whole_disks_zram whole_disks_zram
check whole_disks_loop whole_disks_loop
check whole_disks_md whole_disks_md
check whole_disks_ram whole_disks_ram

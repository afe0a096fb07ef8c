# shellcheck shell=sh
# The library of both guests' checks (POSIX sh: busybox in the cgroup v2 guest, dash in the
# systemd guest), in /vm with the build's level table (levels.sh). A check file declares checks
# with
#   check NAME FUNCTION [ARG...]
# FUNCTION runs in a subshell; the last line it prints is the detail of the result line
# "ok NAME detail" or "not ok NAME detail" (its exit status decides which), earlier lines become
# "# " comments. Every process started with spawn and every group made with cg_new is removed
# after the check, whatever it did, and the scratch directory (VM_SCRATCH, when the guest has
# one) emptied. run_checks runs the files.
#
# Measurements are rates over a window of guest time (/proc/uptime, 10 ms steps): a counter is
# sampled, the window passes, the counter is sampled again. Shares and rates are asserted, never
# amounts of work, so the speed of the emulation does not matter.

VM_WARMUP=${VM_WARMUP:-1} # seconds a workload runs before its measurement starts
VM_WINDOW=${VM_WINDOW:-4} # seconds of one measurement
VM_CG=/sys/fs/cgroup
VM_CLEANUP=/tmp/vm-cleanup
VM_SPAWNED=0
# Every CPU, as an affinity mask: run_checks keeps the checks' own shell on the first CPU so that
# its wake-ups do not preempt a measured workload; spawn lets the workloads run anywhere.
VM_ALL_CPUS=$(printf '%x' $(((1 << $(grep -c '^processor' /proc/cpuinfo)) - 1)))
# The checks asked for on the kernel command line (kadence.only=NAME,PATTERN*,...).
VM_ONLY=$(sed -n 's/.*kadence[.]only=\([^ ]*\).*/\1/p' /proc/cmdline)
# shellcheck source=/dev/null
. /vm/levels.sh

# --- Checks ---------------------------------------------------------------------------------

# selected NAME: whether NAME is among the checks asked for on the kernel command line
# (kadence.only=NAME,PATTERN*,...); all are when none were named.
selected() {
    [ -z "$VM_ONLY" ] && return 0
    _old_ifs=$IFS
    IFS=,
    for _pattern in $VM_ONLY; do
        # shellcheck disable=SC2254
        case $1 in $_pattern)
            IFS=$_old_ifs
            return 0
            ;;
        esac
    done
    IFS=$_old_ifs
    return 1
}

check() {
    _name=$1
    shift
    selected "$_name" || return 0
    if [ "$VM_MODE" = plan ]; then
        VM_COUNT=$((VM_COUNT + 1))
        return 0
    fi
    _tries=1
    [ -n "${VM_AGAIN-}" ] && _tries=2
    while :; do
        : >"$VM_CLEANUP"
        _out=$(
            "$@" 2>&1
            _status=$?
            cleanup >/dev/console 2>&1
            exit $_status
        )
        _status=$?
        cleanup
        _detail=$(printf '%s\n' "$_out" | tail -n 1)
        printf '%s\n' "$_out" | sed '$d' | sed 's/^/# /'
        _tries=$((_tries - 1))
        [ "$_status" -eq 0 ] || [ "$_tries" -eq 0 ] && break
        echo "# first attempt missed, measured once more: $_detail"
    done
    if [ "$_status" -eq 0 ]; then
        echo "ok $_name $_detail"
    else
        echo "not ok $_name $_detail"
    fi
}

# measure NAME FUNCTION [ARG...]: a check of a measured figure (a share, a rate, a latency, a
# time). The guests share a host whose load moves such a figure now and then: one that misses
# is measured once more, the first attempt printed as comments. A fault misses both times.
measure() {
    VM_AGAIN=1
    check "$@"
    VM_AGAIN=
}

# fail MESSAGE: prints MESSAGE as the detail and fails the check (use as `fail ...; return`).
fail() {
    echo "$*"
    return 1
}

# run_checks FILE...: the plan line "1..N" for the checks the files declare, then every check
# between "# checks start at T" and "# checks end at T" (T: seconds of guest uptime). Every file
# is read twice, once to count and once to run, so it does nothing at top level but define
# functions and call check.
run_checks() {
    taskset -p 1 $$ >/dev/null
    VM_MODE=plan
    VM_COUNT=0
    for _file in "$@"; do
        # shellcheck source=/dev/null
        . "$_file"
    done
    echo "1..$VM_COUNT"
    VM_MODE=run
    echo "# checks start at $(cut -d ' ' -f 1 /proc/uptime) s of guest uptime"
    for _file in "$@"; do
        # shellcheck source=/dev/null
        . "$_file"
    done
    echo "# checks end at $(cut -d ' ' -f 1 /proc/uptime) s of guest uptime"
}

# wait_for SECONDS COMMAND [ARG...]: runs COMMAND every tenth of a second until it succeeds, until
# it fails with a status of 2 or more (nothing left to wait for: a process that is gone), or for
# SECONDS; prints what its last run printed and returns its status. A command that prints its
# reason for failing, as fail does, makes the reason the caller's. A function runs in this shell,
# without a fork: the waits of a check must not take the CPU from what it measures.
wait_for() {
    _wait_tries=$(($1 * 10))
    shift
    while :; do
        "$@" >/tmp/vm-wait.out 2>&1
        _wait_status=$?
        if [ $_wait_status -ne 1 ] || [ $_wait_tries -le 0 ]; then break; fi
        sleep 0.1
        _wait_tries=$((_wait_tries - 1))
    done
    cat /tmp/vm-wait.out
    return "$_wait_status"
}

# --- Processes ------------------------------------------------------------------------------

# spawn COMMAND [ARG...]: starts COMMAND in the background in a process group of its own, free to
# run on every CPU, its output in /tmp/spawn.N.log; sets VM_PID (COMMAND's own pid). The check's cleanup kills the whole process group.
spawn() {
    VM_SPAWNED=$((VM_SPAWNED + 1))
    setsid taskset "$VM_ALL_CPUS" "$@" >"/tmp/spawn.$VM_SPAWNED.log" 2>&1 &
    VM_PID=$!
    echo "pid $VM_PID" >>"$VM_CLEANUP"
}

# stop PID: kills the process group of a spawned process and waits for it.
stop() {
    # No "--": dash's kill takes it for a pid and kills nothing.
    kill -KILL "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 0
}

# nice_of PID: the nice value of a process.
nice_of() {
    awk '{ sub(/^.*\) /, ""); print $17 }' "/proc/$1/stat"
}

# --- Groups ---------------------------------------------------------------------------------

# cg_new PATH [CONTROLLER...]: makes the group $VM_CG/PATH, enabling the controllers (default:
# cpu io memory) in the subtree_control of each of its ancestors; sets VM_GROUP. The check's
# cleanup removes it.
cg_new() {
    _path=$1
    shift
    [ $# -gt 0 ] || set -- cpu io memory
    _dir=$VM_CG
    _rest=$_path
    while :; do
        for _controller in "$@"; do
            echo "+$_controller" >"$_dir/cgroup.subtree_control" || return 1
        done
        _part=${_rest%%/*}
        _dir=$_dir/$_part
        if [ ! -d "$_dir" ]; then
            mkdir "$_dir" || return 1
            echo "group $_dir" >>"$VM_CLEANUP"
        fi
        [ "$_rest" = "$_part" ] && break
        _rest=${_rest#*/}
    done
    # shellcheck disable=SC2034 # for the checks
    VM_GROUP=$_dir
}

# cg_fresh: the root's controllers back to none handed down, as on a freshly booted kernel (for a
# check of something that must enable them itself). Needs no group left below the root.
cg_fresh() {
    read -r _controllers <"$VM_CG/cgroup.subtree_control"
    for _controller in $_controllers; do
        echo "-$_controller" >"$VM_CG/cgroup.subtree_control" ||
            fail "cannot disable $_controller at the root" || return
    done
}

# cg_set GROUP FILE VALUE: writes VALUE to a control file, saying which write failed.
cg_set() {
    echo "$3" >"$1/$2" || fail "cannot write '$3' to $1/$2"
}

# devnum DISK: the MAJ:MIN of a disk (vda, vdb).
devnum() {
    cat "/sys/block/$1/dev"
}

# cg_adopt PATH: has the check's cleanup remove a group that something else made (kadence),
# with every group below it.
cg_adopt() {
    echo "group $1" >>"$VM_CLEANUP"
}

# undo COMMAND...: has the check's cleanup run the shell command COMMAND (a device or a module
# the check made goes again).
undo() {
    echo "undo $*" >>"$VM_CLEANUP"
}

# cleanup: lifts the I/O limits of the groups (I/O still queued behind a limit would hold up the
# processes' deaths and every check after), kills the spawned processes, removes the groups from
# the deepest up, runs the undo commands, last first, and empties the scratch directory.
cleanup() {
    if [ -s "$VM_CLEANUP" ]; then
        sed -n 's/^group //p' "$VM_CLEANUP" >"$VM_CLEANUP.groups"
        for _dir in $(groups_below <"$VM_CLEANUP.groups"); do
            [ -f "$_dir/io.max" ] || continue
            for _disk in /sys/block/*; do
                echo "$(cat "$_disk/dev") rbps=max wbps=max riops=max wiops=max" \
                    >"$_dir/io.max" 2>/dev/null
            done
        done
        sed -n 's/^pid //p' "$VM_CLEANUP" | while read -r _pid; do stop "$_pid"; done
        for _dir in $(groups_below <"$VM_CLEANUP.groups"); do
            [ -f "$_dir/cgroup.kill" ] && echo 1 >"$_dir/cgroup.kill"
            wait_for 5 rmdir "$_dir" >/dev/null || echo "# cleanup: cannot remove $_dir"
        done
        # The undo commands, the last given first.
        sed -n 's/^undo //p' "$VM_CLEANUP" | sed -n '1!G;h;$p' >"$VM_CLEANUP.undo"
        while read -r _undo; do
            eval "$_undo" >/dev/null 2>&1 || echo "# cleanup: $_undo failed"
        done <"$VM_CLEANUP.undo"
        : >"$VM_CLEANUP"
    fi
    if [ -n "${VM_SCRATCH:-}" ]; then
        rm -rf "$VM_SCRATCH"
        mkdir -p "$VM_SCRATCH"
    fi
}

# groups_below <DIRS: the existing groups at and below the DIRs (one a line), deepest first.
groups_below() {
    while read -r _top; do
        [ -d "$_top" ] && find "$_top" -type d
    done | awk '{ print gsub("/", "/"), $0 }' | sort -rn | cut -d ' ' -f 2- | uniq
}

# --- Whole disks: the tool's choice from sysfs against lsblk's ------------------------------

# load_module NAME [PARAM=VALUE...]: the kernel module NAME, loaded from /vm/modules (staged with
# the modules it depends on, which are loaded first) unless the kernel has it already; the
# check's cleanup unloads it. Fails when the module is neither in the kernel nor staged.
load_module() {
    [ -d "/sys/module/$(echo "$1" | tr - _)" ] && return 0
    [ -f "/vm/modules/$1.ko" ] || return 1
    for _dep in $(tr '\0' '\n' <"/vm/modules/$1.ko" | sed -n 's/^depends=//p' | tr , ' '); do
        load_module "$_dep" || return 1
    done
    _ko=/vm/modules/$1.ko
    _module=$(echo "$1" | tr - _)
    shift
    insmod "$_ko" "$@" || return 1
    undo wait_for 5 rmmod "$_module"
}

# disks_agree WHAT: the whole disks the tool reads from sysfs are the ones it takes from lsblk's
# listing (disks_bench check, of the tool's own code: both choices, one a line); VM_DISKS becomes
# the choice. Prints both and lsblk's listing, then WHAT and the choice.
disks_agree() {
    _both=$(disks_bench check 2>&1)
    _agree=$?
    printf '%s\n' "$_both"
    lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT 2>&1 | sed 's/^/  /'
    [ $_agree -eq 0 ] || fail "$1: sysfs and lsblk choose differently" || return
    VM_DISKS=$(printf '%s\n' "$_both" | sed -n 's/^sysfs[[:space:]]*//p')
    echo "$1: $VM_DISKS"
}

# disk_chosen DEVICE yes|no: whether the choice (VM_DISKS) holds the device (/dev/NAME) is as
# wanted.
disk_chosen() {
    _num=$(cat "/sys/class/block/${1#/dev/}/dev")
    case " $VM_DISKS " in *" $_num "*) _is=yes ;; *) _is=no ;; esac
    [ "$_is" = "$2" ] || fail "$1 ($_num) chosen: $_is, want $2"
}

# whole_disks_as_booted: the guest's disks as they are.
whole_disks_as_booted() {
    disks_agree "as booted"
}

# whole_disks_zram: a zram device added for the check: not initialised (size 0), swap, read-only.
whole_disks_zram() {
    load_module zram num_devices=0 || { echo "skipped: this kernel has no zram" && return; }
    load_module lzo-rle # zram's default compressor, when it is a module
    _id=$(cat /sys/class/zram-control/hot_add) || fail "no zram device added" || return
    _zram=/dev/zram$_id
    undo "echo $_id >/sys/class/zram-control/hot_remove"
    wait_for 5 test -b "$_zram" || fail "no $_zram" || return
    disks_agree "zram$_id of size 0" && disk_chosen "$_zram" yes || return
    echo 4M >"/sys/block/zram$_id/disksize" || fail "cannot size $_zram" || return
    mkswap "$_zram" >/dev/null && swapon "$_zram" || fail "cannot swap on $_zram" || return
    undo "! grep -q \"^$_zram \" /proc/swaps || swapoff $_zram"
    disks_agree "zram$_id as swap" && disk_chosen "$_zram" no || return
    swapoff "$_zram" && blockdev --setro "$_zram" || fail "cannot make $_zram read-only" || return
    disks_agree "zram$_id read-only" && disk_chosen "$_zram" yes
}

# attach_loop FILE [-r]: a free loop device bound to FILE (read-only with -r), in VM_LOOP; the
# check's cleanup detaches it.
attach_loop() {
    VM_LOOP=$(losetup -f) || fail "no free loop device" || return
    losetup ${2:+"$2"} "$VM_LOOP" "$1" || fail "cannot bind $VM_LOOP to $1" || return
    undo losetup -d "$VM_LOOP"
}

# whole_disks_loop: loop devices, unbound, bound to a file, and bound read-only.
whole_disks_loop() {
    load_module loop || { echo "skipped: this kernel has no loop devices" && return; }
    disks_agree "unbound loop devices" || return
    _image=/tmp/whole-disks.img
    truncate -s 8M "$_image" && undo rm -f "$_image" || return
    attach_loop "$_image" && disks_agree "$VM_LOOP bound" && disk_chosen "$VM_LOOP" no || return
    attach_loop "$_image" -r && disks_agree "$VM_LOOP bound read-only" || return
}

# whole_disks_md: an md array made through sysfs (no mdadm here): empty, then raid1 over a loop
# device, active; the array is drawn below its member, so neither is a disk to throttle.
whole_disks_md() {
    if ! load_module raid1 || [ ! -w /sys/module/md_mod/parameters/new_array ]; then
        echo "skipped: this kernel has no md raid1" && return
    fi
    load_module loop || { echo "skipped: this kernel has no loop devices" && return; }
    _md=md_kadence
    echo "$_md" >/sys/module/md_mod/parameters/new_array || fail "cannot make $_md" || return
    undo "echo clear >/sys/block/$_md/md/array_state"
    wait_for 5 test -b "/dev/$_md" || fail "no /dev/$_md" || return
    disks_agree "empty md array" || return
    _image=/tmp/whole-disks-md.img
    truncate -s 8M "$_image" && undo rm -f "$_image" || return
    attach_loop "$_image" || return
    _sysmd=/sys/block/$_md/md
    echo none >"$_sysmd/metadata_version" && echo raid1 >"$_sysmd/level" &&
        echo 1 >"$_sysmd/raid_disks" && cat "/sys/class/block/${VM_LOOP#/dev/}/dev" >"$_sysmd/new_dev" ||
        fail "cannot give $_md its member $VM_LOOP" || return
    disks_agree "inactive raid1 over $VM_LOOP" || return
    _member=$_sysmd/dev-${VM_LOOP#/dev/}
    echo 0 >"$_member/slot" && echo 4096 >"$_member/size" && echo active >"$_sysmd/array_state" ||
        fail "cannot start $_md" || return
    disks_agree "active $(cat "$_sysmd/level") over $VM_LOOP"
}

# whole_disks_ram: RAM disks (major 1), which neither way throttles.
whole_disks_ram() {
    load_module brd rd_nr=1 rd_size=1024 || { echo "skipped: this kernel has no RAM disks" && return; }
    disks_agree "with RAM disks"
}

# --- Counters: each sets VM_V to a cumulative value, with shell builtins only ----------------

# cpu_ns PID: nanoseconds the process (its main thread) has run.
cpu_ns() {
    read -r VM_V _ <"/proc/$1/schedstat"
}

# cg_usage_us GROUP: microseconds of CPU the group has used.
cg_usage_us() {
    while read -r _key _value; do
        [ "$_key" = usage_usec ] && VM_V=$_value && return 0
    done <"$1/cpu.stat"
}

# pid_io PID read_bytes|write_bytes: bytes the process has had read from or sent to storage.
pid_io() {
    VM_V=0
    while read -r _key _value; do
        [ "$_key" = "$2:" ] && VM_V=$_value
    done <"/proc/$1/io"
}

# cg_io GROUP DISK rbytes|wbytes|rios|wios: the group's I/O to a disk from its io.stat.
cg_io() {
    VM_V=0
    _num=$(devnum "$2")
    while read -r _dev _fields; do
        [ "$_dev" = "$_num" ] || continue
        for _field in $_fields; do
            case $_field in "$3"=*) VM_V=${_field#*=} ;; esac
        done
    done <"$1/io.stat"
}

# disk_io DISK read|write: bytes read from or written to a whole disk, by anyone.
disk_io() {
    read -r _ _ _sectors_read _ _ _ _sectors_written _ <"/sys/block/$1/stat"
    if [ "$2" = read ]; then VM_V=$((_sectors_read * 512)); else VM_V=$((_sectors_written * 512)); fi
}

# --- Measurements ---------------------------------------------------------------------------

# clock_cs: sets VM_T to the guest's clock, in centiseconds of uptime.
clock_cs() {
    read -r _uptime _ </proc/uptime
    VM_T=$((${_uptime%.*} * 100 + 1${_uptime#*.} - 100))
}

# sample COUNTER [ARG...]: reads a counter and then the guest clock; sets VM_V and VM_T.
sample() {
    "$@"
    clock_cs
}

# rate COUNTER [ARG...]: how fast a counter grows per second of guest time over VM_WINDOW
# seconds, after VM_WARMUP seconds for the workload to settle.
rate() {
    sleep "$VM_WARMUP"
    sample "$@"
    _v0=$VM_V
    _t0=$VM_T
    sleep "$VM_WINDOW"
    sample "$@"
    awk -v dv=$((VM_V - _v0)) -v dt=$((VM_T - _t0)) 'BEGIN { printf "%.3f\n", dv * 100 / dt }'
}

# cpu_share PID: percent of one CPU the process gets.
cpu_share() {
    rate cpu_ns "$1" | awk '{ printf "%.2f\n", $1 / 1e7 }'
}

# cg_cpu_share GROUP: percent of one CPU the group gets.
cg_cpu_share() {
    rate cg_usage_us "$1" | awk '{ printf "%.2f\n", $1 / 1e4 }'
}

# read_rate PID / write_rate PID: bytes per second the process reads from or writes to storage.
read_rate() {
    rate pid_io "$1" read_bytes | awk '{ printf "%.0f\n", $1 }'
}
write_rate() {
    rate pid_io "$1" write_bytes | awk '{ printf "%.0f\n", $1 }'
}

# disk_rate DISK read|write: bytes per second a whole disk reads or writes.
disk_rate() {
    rate disk_io "$1" "$2" | awk '{ printf "%.0f\n", $1 }'
}

# cg_io_rate GROUP DISK rbytes|wbytes: bytes per second of the group's I/O to a disk.
cg_io_rate() {
    rate cg_io "$1" "$2" "$3" | awk '{ printf "%.0f\n", $1 }'
}

# pause_key KEY GROUP SECONDS: kadence pause KEY; sets VM_MS to how long the call took and VM_V
# to the microseconds of CPU the key's GROUP used in the SECONDS after it returned.
pause_key() {
    clock_cs && _t0=$VM_T
    kadence pause "$1" || fail "pause failed" || return
    # shellcheck disable=SC2034 # read by the checks
    clock_cs && VM_MS=$(((VM_T - _t0) * 10))
    cg_usage_us "$2" && _u0=$VM_V
    sleep "$3"
    cg_usage_us "$2" && VM_V=$((VM_V - _u0))
}

# --- Verdicts: print one detail line, succeed when the value is in range --------------------

# near VALUE TARGET POINTS UNIT: VALUE within TARGET +-POINTS (shares in percentage points).
near() {
    awk -v v="$1" -v t="$2" -v d="$3" -v u="$4" 'BEGIN {
        printf "%s%s (want %s%s +-%s)\n", v, u, t, u, d
        exit !(v >= t - d && v <= t + d)
    }'
}

# near_pct VALUE TARGET PERCENT UNIT: VALUE within PERCENT % of TARGET (rates).
near_pct() {
    awk -v v="$1" -v t="$2" -v p="$3" -v u="$4" 'BEGIN {
        printf "%s %s = %.1f%% of %s (want +-%s%%)\n", v, u, v * 100 / t, t, p
        exit !(v >= t * (1 - p / 100) && v <= t * (1 + p / 100))
    }'
}

# at_least VALUE FLOOR UNIT
at_least() {
    awk -v v="$1" -v f="$2" -v u="$3" 'BEGIN {
        printf "%s%s (want at least %s%s)\n", v, u, f, u
        exit !(v >= f)
    }'
}

# --- The level table of the build (levels.sh, from run-kadence/level.cc) ---------------------

# level_value LEVEL "V1 ... V7": the level's value in the list.
level_value() { echo "$2" | cut -d ' ' -f "$1"; }
level_cpu() { level_value "$1" "$LEVEL_CPU_PERCENT"; }     # percent of one CPU
level_bps() { level_value "$1" "$LEVEL_IO_BPS"; }          # bytes/s
level_iops() { level_value "$1" "$LEVEL_IO_IOPS"; }        # operations/s
level_nice() { level_value "$1" "$LEVEL_NICE"; }           # nice value
level_ioprio() { level_value "$1" "$LEVEL_IO_PRIORITY"; }  # best-effort class data

# --- Yielding: run --yield against a foreground, the same in both guests -------------------------
# The guest's third disk (YIELD_DISK) is throttled by the emulator like a slow disk; the others
# are files in the host's page cache that show no contention at all.
YIELD_DISK=vdc

# procs_cpu_ns PID...: nanoseconds the processes have run, added up.
procs_cpu_ns() {
    _sum=0
    for _p in "$@"; do
        read -r _ns _ <"/proc/$_p/schedstat" && _sum=$((_sum + _ns))
    done
    VM_V=$_sum
}

# process_gone PID: the process has ended.
process_gone() { [ ! -d "/proc/$1" ]; }

# spawn_foreground WHERE COMMAND...: COMMAND spawned, in the group WHERE (a directory of the
# tree) when one is given ("-": where the checks run); sets VM_PID.
spawn_foreground() {
    _where=$1
    shift
    if [ "$_where" = - ]; then
        spawn "$@"
    else
        # shellcheck disable=SC2016 # expanded by the spawned shell
        spawn sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$_where" "$@"
    fi
}

# started PID NAME: waits until the spawned process runs NAME (the reaction of the key counts
# from the foreground's start, not from the shell's spawning of it).
started() {
    while :; do
        read -r _c <"/proc/$1/comm" || return
        [ "$_c" = "$2" ] && return 0
        sleep 0.02
    done
}

# cpu_quota GROUP / yield_rbps GROUP: set VM_V to the quota in the group's cpu.max, or to the
# rbps of YIELD_DISK in its io.max, with shell builtins only (where the checks run is watched by
# the loop as the host's own work, which a fork per look would load).
cpu_quota() { read -r VM_V _ <"$1/cpu.max"; }
yield_rbps() {
    read -r _dev <"/sys/block/$YIELD_DISK/dev"
    VM_V=
    while read -r _d _rbps _; do
        [ "$_d" = "$_dev" ] && VM_V=${_rbps#rbps=}
    done <"$1/io.max"
}

# moves_to READER GROUP TO SECONDS: waits up to SECONDS for READER (cpu_quota, yield_rbps) to
# read TO, looking every 50 ms; sets VM_MS to how long it took and VM_STEPS to the values seen
# on the way.
moves_to() {
    clock_cs && _t0=$VM_T
    VM_STEPS=
    _tries=$(($4 * 20))
    while :; do
        "$1" "$2"
        [ "$VM_V" = "${VM_STEPS##* }" ] || VM_STEPS="$VM_STEPS $VM_V"
        [ "$VM_V" = "$3" ] && break
        _tries=$((_tries - 1))
        [ $_tries -gt 0 ] || fail "$1 stayed at $VM_V, steps:$VM_STEPS" || return
        sleep 0.05
    done
    clock_cs && VM_MS=$(((VM_T - _t0) * 10))
}

# loop_of GROUP: the pid of the key's loop, from status's line; fails when none runs.
loop_of() {
    _pid=$(kadence status --json "$1" | sed -n 's/.*"loop_pid": \([0-9]*\).*/\1/p')
    echo "$_pid"
    [ -n "$_pid" ]
}

# ratio A B: A as percent of B.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b > 0 ? a * 100 / b : 0) }'; }

# yield_cpu KEY GROUP FG_WHERE: the CPU table (foreground of two busy loops alone, beside a job
# at fixed level 7, beside a yielding one; the jobs' own shares on a quiet guest), the reaction
# times and the loop's cost. GROUP: the key's group directory.
yield_cpu() {
    _key=$1 _group=$2 _fg=$3
    VM_WARMUP=0.5 VM_WINDOW=3
    spawn_foreground "$_fg" kadence run --intensity-cpu 7 --intensity-io 7 --key "${_key}fix" vm-spin
    _job=$VM_PID
    sleep 1
    _fixed_alone=$(cpu_share "$_job")
    spawn_foreground "$_fg" vm-spin && _f1=$VM_PID
    spawn_foreground "$_fg" vm-spin && _f2=$VM_PID
    _fg_fixed=$(rate procs_cpu_ns "$_f1" "$_f2" | awk '{ printf "%.2f\n", $1 / 1e7 }')
    stop "$_job"
    _fg_alone=$(rate procs_cpu_ns "$_f1" "$_f2" | awk '{ printf "%.2f\n", $1 / 1e7 }')
    stop "$_f1" && stop "$_f2"

    spawn_foreground "$_fg" kadence run --yield --intensity-cpu 7 --intensity-io 7 --key "$_key" \
        vm-spin
    _job=$VM_PID
    sleep 2
    _loop=$(loop_of "$_key") || fail "no loop for the yielding key" || return
    # The status call just made is the host's work to the loop (370 ms of CPU under emulation):
    # the key's share on a quiet guest is taken once it is back at its ceiling.
    sleep 1.5
    moves_to cpu_quota "$_group" 100000 8 || return
    grep -q "^0::${_group#/sys/fs/cgroup}/" "/proc/$_loop/cgroup" &&
        fail "the loop runs in the key's group" && return
    read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _lu0 _ls0 _ <"/proc/$_loop/stat"
    _yield_alone=$(cpu_share "$_job")
    spawn_foreground "$_fg" vm-spin && _f1=$VM_PID
    spawn_foreground "$_fg" vm-spin && _f2=$VM_PID
    started "$_f1" vm-spin && started "$_f2" vm-spin || fail "the foreground did not start" ||
        return
    moves_to cpu_quota "$_group" 1000 3 || return
    _down=$VM_MS
    # Over a longer window: each change of the key's limits costs the service manager's work
    # at once, which a short window would weigh too much.
    _fg_yield=$(VM_WARMUP=1 VM_WINDOW=5 rate procs_cpu_ns "$_f1" "$_f2" |
        awk '{ printf "%.2f\n", $1 / 1e7 }')
    kadence status "$_key" | grep '^  yield:'
    stop "$_f1" && stop "$_f2"
    moves_to cpu_quota "$_group" 100000 8 || return
    _up=$VM_MS
    _steps=$VM_STEPS
    # The loop waiting on a quiet guest: its CPU time and memory.
    read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _lw0 _sw0 _ <"/proc/$_loop/stat"
    sleep 10
    read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _lu1 _ls1 _ <"/proc/$_loop/stat"
    _wait_ms=$(((_lu1 + _ls1 - _lw0 - _sw0) * 10))
    # From the page tables: the status file's counters lag behind on this kernel.
    _rss=$(awk '$1 == "Rss:" { print $2 }' "/proc/$_loop/smaps_rollup")
    stop "$_job"
    wait_for 5 process_gone "$_loop" || fail "the loop outlived the key's jobs" ||
        return

    echo "| CPU (% of one CPU) | foreground | job |"
    echo "| alone | $_fg_alone | - |"
    echo "| beside fixed level 7 | $_fg_fixed | $_fixed_alone (quiet guest) |"
    echo "| beside yielding level 7 | $_fg_yield | $_yield_alone (quiet guest) |"
    echo "floor in $_down ms after the foreground started; ceiling in $_up ms after it ended;" \
        "quotas on the way: $_steps"
    echo "loop: $(((_lu1 + _ls1 - _lu0 - _ls0) * 10)) ms of CPU over the run, $_wait_ms ms in" \
        "10 s of waiting at the ceiling, RSS $_rss KiB"
    at_least "$(ratio "$_fg_yield" "$_fg_alone")" 95 "% of the foreground's rate alone" ||
        return
    at_least "$(ratio "$_yield_alone" "$_fixed_alone")" 90 "% of fixed level 7's share" ||
        return
    [ "$_down" -le 1000 ] || fail "floor after $_down ms" || return
    [ "$_up" -le 5000 ] || fail "ceiling after $_up ms" || return
    [ "$_rss" -le 2048 ] || fail "loop RSS $_rss KiB" || return
    # 0.5 % of one CPU over 10 s; the kernel counts in ticks of 10 ms.
    [ "$_wait_ms" -le 50 ] || fail "the loop took $_wait_ms ms of CPU in 10 s of waiting" || return
}

# no_loop_left: waits (up to 5 s, with shell builtins) until no yield loop runs.
no_loop_left() {
    _tries=100
    while [ $_tries -gt 0 ]; do
        _found=
        for _p in /proc/[0-9]*; do
            read -r _c 2>/dev/null <"$_p/comm" && [ "$_c" = kadence-yield ] && _found=1 && break
        done
        [ -z "$_found" ] && return 0
        _tries=$((_tries - 1))
        sleep 0.05
    done
}

# yield_start KEY RUNS: how much later a run starts its command with --yield than without: the
# median, over RUNS runs of each kind taken in turns, of the time from starting kadence to the
# command's first instruction (vm-start-lag), each run after the same pause. A run's move into its
# group waits for an RCU grace period, 20-50 ms on the plain tree and of no kind's making, which
# spreads single runs over 25-55 ms: the median of 41 runs moves by about 7 % from one set to the
# next, of 121 by about 4 %. The bound catches a run that waits for its loop's program (10 ms and
# more here), and the figures are printed for the record. Each yielding run starts a loop, the
# key's group being empty after it; the next run waits for that loop to end.
yield_start() {
    _key=$1
    # The key's group made first, untimed.
    kadence run --intensity-cpu 7 --intensity-io 7 --key "$_key" true || fail "run failed" || return
    start_turns "$2" plain yield || return
    for _kind in plain yield; do
        echo "$_kind (us): $(tr '\n' ' ' <"/tmp/start-$_kind")"
    done
    awk '
        NR == FNR { p[FNR] = $1; next }
        { y[FNR] = $1; n = FNR }
        END {
            m = int((n + 1) / 2); q = int((n + 3) / 4)
            printf "median start: %d us without --yield, %d us with it: %.2fx " \
                "(want at most 1.25x); lower quartiles %d and %d us\n", p[m], y[m], y[m] / p[m],
                p[q], y[q]
            exit !(y[m] <= 1.25 * p[m]) }' /tmp/start-plain /tmp/start-yield
}

# The two kinds of yield_start's runs; each yielding run starts a loop, which the next run waits
# to end.
start_plain() {
    vm-start-lag kadence run --intensity-cpu 7 --intensity-io 7 --key "$_key" vm-start-lag --now ||
        fail "run failed" || return
    no_loop_left
    sleep 0.1
}
start_yield() {
    vm-start-lag kadence run --yield --intensity-cpu 7 --intensity-io 7 --key "$_key" \
        vm-start-lag --now || fail "run --yield failed" || return
    no_loop_left
    sleep 0.1
}

# start_turns RUNS A B: RUNS runs of each of two kinds in turns, each the function start_A or
# start_B, which prints a run's start as vm-start-lag measured it. Which kind goes first
# alternates, as the first run after a wait starts on idle CPUs. The figures end up sorted in
# /tmp/start-A and /tmp/start-B.
start_turns() {
    _turns=$1 _a=$2 _b=$3
    : >"/tmp/start-$_a"
    : >"/tmp/start-$_b"
    undo "rm -f /tmp/start-$_a /tmp/start-$_b"
    _n=0
    while [ $_n -lt "$_turns" ]; do
        _n=$((_n + 1))
        for _kind in $([ $((_n % 2)) = 1 ] && echo "$_a $_b" || echo "$_b $_a"); do
            "start_$_kind" >>"/tmp/start-$_kind" || return
        done
    done
    for _kind in "$_a" "$_b"; do sort -n -o "/tmp/start-$_kind" "/tmp/start-$_kind"; done
}

# start_medians A B LABEL_A LABEL_B BOUND [GOAL]: after start_turns RUNS A B, prints the medians
# of both kinds and their ratio (with the goal, when given); fails when A's median is above BOUND
# times B's.
start_medians() {
    awk -v la="$3" -v lb="$4" -v bound="$5" -v goal="${6-}" '
        NR == FNR { a[FNR] = $1; next }
        { b[FNR] = $1; n = FNR }
        END {
            m = int((n + 1) / 2)
            printf "start to exec, medians of %d: %s %.1f ms, %s %.1f ms: %.2fx (want at most " \
                "%sx%s)\n", n, la, a[m] / 1000, lb, b[m] / 1000, a[m] / b[m], bound,
                goal == "" ? "" : "; the goal is " goal "x"
            exit !(a[m] <= bound * b[m]) }' "/tmp/start-$1" "/tmp/start-$2"
}

# yield_turn KIND SECONDS: a turn of the foreground's latency measurement, noted in
# /tmp/yield-turns as "KIND FROM TO" (centiseconds of uptime).
yield_turn() {
    clock_cs && _from=$VM_T
    sleep "$2"
    clock_cs && echo "$1 $_from $VM_T" >>/tmp/yield-turns
}

# turn_p99 KIND: the 99th percentile of the latencies (/tmp/yield-lat) of reads that ended in the
# turns of that kind.
turn_p99() {
    turn_lat "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR * 99 / 100) + 1] }'
}

# turn_lat KIND: the latencies of the reads that ended in the turns of that kind.
turn_lat() {
    awk -v kind="$1" 'NR == FNR { if ($1 == kind) { from[++n] = $2; to[n] = $3 } next }
        { t = $1 / 10000; for (i = 1; i <= n; i++) if (t >= from[i] && t < to[i]) print $2 }' \
        /tmp/yield-turns /tmp/yield-lat
}

# yield_io KEY GROUP FG_WHERE: the disk table (p99 latency of QD1 4 KiB random reads alone,
# beside a sequential O_DIRECT reader at fixed level 7, beside a yielding one; the readers' rates
# on a quiet disk) and the reaction times, on YIELD_DISK.
yield_io() {
    _key=$1 _group=$2 _fg=$3
    VM_WARMUP=0.5 VM_WINDOW=3
    _floor=$(($(level_bps 1) / 16))
    undo "rm -f /tmp/yield-lat /tmp/yield-turns"
    spawn_foreground "$_fg" kadence run --intensity-cpu 7 --intensity-io 7 --key "${_key}fix" \
        vm-direct-read "$YIELD_DISK"
    _job=$VM_PID
    sleep 1
    _fixed_rate=$(read_rate "$_job")
    _fg_fixed=$(vm-randread "$YIELD_DISK" 4 | awk '{ print $6 }')
    stop "$_job"
    # Long windows: a 99th percentile of a few thousand reads on an emulated disk moves by a
    # tenth from one run to the next.
    _fg_alone=$(vm-randread "$YIELD_DISK" 10 | awk '{ print $6 }')

    spawn_foreground "$_fg" kadence run --yield --intensity-cpu 7 --intensity-io 7 --key "$_key" \
        vm-direct-read "$YIELD_DISK"
    _job=$VM_PID
    sleep 2
    loop_of "$_key" >/dev/null || fail "no loop for the yielding key" || return
    sleep 1.5
    moves_to yield_rbps "$_group" "$(level_bps 7)" 8 || return
    _yield_rate=$(read_rate "$_job")
    # The foreground's latency beside the key at its floor and alone, in turns of two seconds
    # (the key paused between): the tail of an emulated disk's latency drifts by a tenth and more
    # from one minute to the next, and turns compare like with like.
    spawn_foreground "$_fg" vm-randread "$YIELD_DISK" 18 0 /tmp/yield-lat && _f1=$VM_PID
    started "$_f1" vm-randread || fail "the foreground did not start" || return
    moves_to yield_rbps "$_group" "$_floor" 3 || return
    _down=$VM_MS
    sleep 1
    : >/tmp/yield-turns
    for _turn in 1 2 3; do
        yield_turn with 2 && kadence pause "$_key" || fail "pause failed" || return
        yield_turn alone 2 && kadence resume "$_key" || fail "resume failed" || return
    done
    wait "$_f1"
    moves_to yield_rbps "$_group" "$(level_bps 7)" 8 || return
    _up=$VM_MS
    _steps=$VM_STEPS
    stop "$_job"
    _fg_yield=$(turn_p99 with)
    _fg_turns_alone=$(turn_p99 alone)

    echo "| disk | foreground p99 (us) | job (B/s) |"
    echo "| alone | $_fg_alone | - |"
    echo "| beside fixed level 7 | $_fg_fixed | $_fixed_rate (quiet disk) |"
    echo "| beside yielding level 7 | $_fg_yield (alone in the turns between: $_fg_turns_alone) |" \
        "$_yield_rate (quiet disk) |"
    echo "floor in $_down ms after the foreground started; ceiling in $_up ms after it ended;" \
        "rates on the way:$_steps"
    awk -v y="$_fg_yield" -v a="$_fg_turns_alone" 'BEGIN {
        printf "p99 beside the yielding job: %.2fx alone (want at most 1.2x)\n", y / a
        exit !(y <= 1.2 * a) }' || return
    at_least "$(ratio "$_yield_rate" "$_fixed_rate")" 90 "% of fixed level 7's rate" ||
        return
    [ "$_down" -le 1000 ] || fail "floor after $_down ms" || return
    [ "$_up" -le 5000 ] || fail "ceiling after $_up ms" || return
}

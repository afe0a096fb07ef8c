# shellcheck shell=sh
# kadence on a host with the unified tree alone: the cgroup2 method. Every run's groups are below
# the base slice, removed after each check.

KADENCE_SLICE=$VM_CG/Velmora.slice/Scan.slice

# group_is PID GROUP: the process is in GROUP (a path below the root); status 2 when it is gone.
group_is() {
    read -r _cgroup 2>/dev/null <"/proc/$1/cgroup" || { echo "process $1 is gone" && return 2; }
    [ "${_cgroup#0::}" = "$2" ] || fail "process $1 is in ${_cgroup#0::}, not $2"
}

# in_group PID GROUP: waits up to 30 s for the process to be in GROUP.
in_group() { wait_for 30 group_is "$@"; }

# has_limits GROUP CPU_LEVEL IO_LEVEL: the group's cpu.max and an io.max line per disk.
has_limits() {
    read -r _cpu_max <"$1/cpu.max"
    [ "$_cpu_max" = "$(($(level_cpu "$2") * 1000)) 100000" ] || fail "cpu.max '$_cpu_max'" || return
    for _disk in vda vdb; do
        _line="$(devnum "$_disk") rbps=$(level_bps "$3") wbps=$(level_bps "$3")"
        _line="$_line riops=$(level_iops "$3") wiops=$(level_iops "$3")"
        grep -qx "$_line" "$1/io.max" || fail "io.max lacks '$_line': $(cat "$1/io.max")" || return
    done
}

# runs_command PID NAME: the process runs the command NAME; status 2 when it is gone.
runs_command() {
    read -r _comm 2>/dev/null <"/proc/$1/comm" || { echo "process $1 is gone" && return 2; }
    [ "$_comm" = "$2" ] || fail "process $1 runs $_comm, not $2"
}

# became PID NAME: waits up to 60 s for the process to run the command NAME.
became() { wait_for 60 runs_command "$@"; }

# limits_in GROUP CPU_LEVEL IO_LEVEL: waits up to 30 s for a run to write the group's limits
# (it lists the disks first, inside the group already).
limits_in() { wait_for 30 has_limits "$@"; }

cgroup2_show() {
    method=$(kadence show)
    [ "$method" = cgroup2 ] || fail "kadence show printed '$method'" || return
    echo "kadence show: $method"
}
check cgroup2_show cgroup2_show

# On a freshly booted kernel no controller is handed down: kadence enables them itself.
cgroup2_fresh_run() {
    cg_fresh || return
    cg_adopt "$VM_CG/Velmora.slice"
    out=$(kadence run --intensity-cpu 3 --intensity-io 2 --key on-demand vm-self 7 2>&1)
    status=$?
    echo "$out"
    group=$KADENCE_SLICE/on.slice/demand.slice
    [ $status -eq 7 ] || fail "exit status $status, not the command's 7" || return
    echo "$out" | grep -qx "cgroup ${group#"$VM_CG"}/run" || fail "not in the group's run" || return
    echo "$out" | grep -q 'failed to apply' && fail "limits not applied" && return 1
    has_limits "$group" 3 2 || return
    echo "in ${group#"$VM_CG"}/run, cpu.max $(cat "$group/cpu.max"), io.max on vda and vdb," \
        "exit status 7"
}
check cgroup2_fresh_run cgroup2_fresh_run

cgroup2_cpu() {
    cg_adopt "$VM_CG/Velmora.slice"
    spawn kadence run --intensity-cpu "$1" --intensity-io 7 --key vm vm-spin
    near "$(cpu_share "$VM_PID")" "$(level_cpu "$1")" 1 "% of a CPU"
}
for level in 1 2 3 4 5 6 7; do measure cgroup2_cpu_level_$level cgroup2_cpu $level; done

cgroup2_direct_read() {
    cg_adopt "$VM_CG/Velmora.slice"
    spawn kadence run --intensity-cpu 7 --intensity-io "$1" --key vm vm-direct-read vda
    near_pct "$(read_rate "$VM_PID")" "$(level_bps "$1")" 5 B/s
}
for level in 1 2; do measure cgroup2_direct_read_level_$level cgroup2_direct_read $level; done

# Buffered writes are charged to the writer's group when the page cache is written back. Held
# near the level's rate, not to it: 101.1 % and 93.9 % measured on a quiet host, where the raw
# check above gave 99.5 %.
cgroup2_fsync_write() {
    cg_adopt "$VM_CG/Velmora.slice"
    spawn kadence run --intensity-cpu 7 --intensity-io 1 --key vm vm-fsync-write "$VM_SCRATCH/file"
    near_pct "$(write_rate "$VM_PID")" "$(level_bps 1)" 10 B/s
}
measure cgroup2_fsync_write_level_1 cgroup2_fsync_write

# Keys nest: a's group holds a-b's, and both hold jobs at once, together under a's limit.
cgroup2_nested_keys() {
    cg_adopt "$VM_CG/Velmora.slice"
    spawn kadence run --intensity-cpu 1 --intensity-io 7 --key a vm-spin
    a=$VM_PID
    spawn kadence run --intensity-cpu 2 --intensity-io 7 --key a-b vm-spin
    in_group "$a" "${KADENCE_SLICE#"$VM_CG"}/a.slice/run" || return
    in_group "$VM_PID" "${KADENCE_SLICE#"$VM_CG"}/a.slice/b.slice/run" || return
    limits_in "$KADENCE_SLICE/a.slice" 1 7 || return
    limits_in "$KADENCE_SLICE/a.slice/b.slice" 2 7 || return
    near "$(cg_cpu_share "$KADENCE_SLICE/a.slice")" "$(level_cpu 1)" 1 "% of a CPU for a and a-b"
}
check cgroup2_nested_keys cgroup2_nested_keys

# Fifty runs at once on a fresh kernel race to make the same groups and hand down the same
# controllers: all end in the group, under its limits, none failing.
cgroup2_fifty_runs() {
    cg_fresh || return
    cg_adopt "$VM_CG/Velmora.slice"
    first=$((VM_SPAWNED + 1))
    pids=
    for _ in $(seq 50); do
        spawn kadence run --intensity-cpu 5 --intensity-io 3 --key many sleep 600
        pids="$pids $VM_PID"
    done
    group=$KADENCE_SLICE/many.slice
    for pid in $pids; do became "$pid" sleep || return; done
    for pid in $pids; do in_group "$pid" "${group#"$VM_CG"}/run" || return; done
    for n in $(seq "$first" "$VM_SPAWNED"); do
        ! grep -q 'failed to apply' "/tmp/spawn.$n.log" || fail "$(cat "/tmp/spawn.$n.log")" || return
    done
    has_limits "$group" 5 3 || return
    echo "50 runs in ${group#"$VM_CG"}/run, cpu.max $(cat "$group/cpu.max"), io.max on vda and vdb"
}
check cgroup2_fifty_runs cgroup2_fifty_runs

# A limit that cannot be applied: the kernel's reason is logged, the nice method's priorities stand
# in, and the command runs with its own exit status.
cgroup2_failure() {
    cg_adopt "$VM_CG/Velmora.slice"
    case $1 in
    read_only)
        cg_fresh || return
        set -- vm-cgroup-view ro - - kadence
        # Told at once, with no write tried.
        want="the cgroup tree at /sys/fs/cgroup is mounted read-only (a container's view)"
        ;;
    non_root)
        cg_fresh || return
        set -- vm-as-user 65534 kadence
        want="open /sys/fs/cgroup/cgroup.subtree_control: permission denied"
        want="$want (changing cgroups needs root)"
        ;;
    missing_controller)
        # The group handed the cpu controller alone, though its controller list claims io too.
        cg_fresh && echo +cpu >"$VM_CG/cgroup.subtree_control" && mkdir "$VM_CG/vm-offer" || return
        cg_adopt "$VM_CG/vm-offer"
        set -- vm-cgroup-view offer "cpu io" "$VM_CG/vm-offer" kadence
        want="write /sys/fs/cgroup/cgroup.subtree_control: no such file or directory"
        want="$want (a controller the parent group does not offer)"
        ;;
    busy)
        # A process in the base slice itself: it cannot hand controllers down.
        cg_new Velmora.slice/Scan.slice cpu io || return
        spawn vm-in-group "$VM_GROUP" sleep 60
        in_group "$VM_PID" /Velmora.slice/Scan.slice || return
        set -- kadence
        want="write /sys/fs/cgroup/Velmora.slice/Scan.slice/cgroup.subtree_control: device or"
        want="$want resource busy (the group holds processes, and a group handing controllers"
        want="$want down may not)"
        ;;
    esac
    out=$("$@" run --intensity-cpu 1 --intensity-io 1 --key vm vm-self 7 2>&1)
    status=$?
    echo "$out"
    [ $status -eq 7 ] || fail "exit status $status, not the command's 7" || return
    echo "$out" | grep -q '^pid ' || fail "the command did not run" || return
    echo "$out" | grep -qF "failed to apply limits: could not create cgroup: $want" ||
        fail "no log line with '$want'" || return
    # Level 1's priorities stand in for the group's limits, and the line says so.
    instead="; applied instead: nice $(level_nice 1), best-effort I/O priority $(level_ioprio 1)"
    echo "$out" | grep -qF "$want$instead" || fail "no '$instead' after the reason" || return
    echo "$out" | grep -qx "nice $(level_nice 1)" &&
        echo "$out" | grep -qx "ionice best-effort: prio $(level_ioprio 1)" ||
        fail "the command runs without level 1's priorities" || return
    echo "logged '$want$instead', exit status 7, the command at those priorities"
}
for case in read_only non_root missing_controller busy; do
    check cgroup2_failure_$case cgroup2_failure $case
done

# Start to exec on the cgroup2 path, the key's group there, levels 7 and 7, against the least any
# wrapper does there (vm-join-exec: the same move into the group and the same limit writes, then
# the exec): 41 runs of each in turns, each timed from its start to the command's first
# instruction (vm-start-lag), after the same pause. Both wait for the move's RCU grace period,
# which spreads single runs over 20-50 ms. The bound catches a run doing far more than the floor;
# the goal, 1.10x, and the figures are printed.
cgroup2_cost() {
    kadence run --intensity-cpu 7 --intensity-io 7 --key cost true || fail "run failed" || return
    _cost_group=$KADENCE_SLICE/cost.slice
    read -r _cost_cpu <"$_cost_group/cpu.max"
    start_turns 41 kadence floor || return
    start_medians kadence floor kadence "the floor with the same group writes" 1.5 1.10
}
measure cgroup2_cost cgroup2_cost

# cgroup2_cost's two kinds of runs.
start_kadence() {
    vm-start-lag kadence run --intensity-cpu 7 --intensity-io 7 --key cost vm-start-lag --now ||
        fail "run failed" || return
    sleep 0.1
}
start_floor() {
    set --
    while read -r _line; do set -- "$@" "$_line"; done <"$_cost_group/io.max"
    vm-start-lag vm-join-exec "$_cost_group/run/cgroup.procs" "$_cost_group" "$_cost_cpu" "$@" \
        -- vm-start-lag --now || fail "vm-join-exec failed" || return
    sleep 0.1
}

# shellcheck shell=sh
# Changing a running key on the unified tree: set moves a running job to new limits with the same
# pid, pause stops it and the keys below it, resume lets them go on. (in_group and limits_in come
# from 30-kadence-cgroup2.sh.)

SET_SLICE=$VM_CG/Velmora.slice/Scan.slice

# set_job CPU IO KEY CMD...: a job under the key, in its group with its limits written.
set_job() {
    _cpu=$1 _io=$2 _key=$3
    shift 3
    spawn kadence run --intensity-cpu "$_cpu" --intensity-io "$_io" --key "$_key" "$@"
    in_group "$VM_PID" "${SET_SLICE#"$VM_CG"}/$_key.slice/run" || return
    limits_in "$SET_SLICE/$_key.slice" "$_cpu" "$_io"
}

# A busy loop at CPU level 1 goes to level 5's share once set, the same process throughout.
set_cpu_level() {
    cg_adopt "$VM_CG/Velmora.slice"
    set_job 1 7 vmset vm-spin || return
    pid=$VM_PID
    near "$(cpu_share "$pid")" "$(level_cpu 1)" 1 "% of a CPU before set" || return
    kadence set --intensity-cpu 5 vmset || fail "set failed" || return
    [ -d "/proc/$pid" ] || fail "the job is gone" || return
    # Within 2 points: 74.99 % measured twice here under a loaded emulator (75.46 % for a run
    # started at level 5 in the same conditions).
    near "$(cpu_share "$pid")" "$(level_cpu 5)" 2 "% of a CPU after set, pid $pid"
}
check set_cpu_level set_cpu_level

# An O_DIRECT reader at I/O level 1 goes to level 2's rate.
set_io_level() {
    cg_adopt "$VM_CG/Velmora.slice"
    set_job 7 1 vmset vm-direct-read vda || return
    pid=$VM_PID
    near_pct "$(read_rate "$pid")" "$(level_bps 1)" 5 "B/s before set" || return
    kadence set --intensity-io 2 vmset || fail "set failed" || return
    near_pct "$(read_rate "$pid")" "$(level_bps 2)" 5 "B/s after set, pid $pid"
}
check set_io_level set_io_level

# pause stops the key and a key below it at once; resume lets them run again.
pause_resume() {
    cg_adopt "$VM_CG/Velmora.slice"
    set_job 2 7 vmp vm-spin || return
    spawn kadence run --intensity-cpu 2 --intensity-io 7 --key vmp-sub vm-spin
    in_group "$VM_PID" "${SET_SLICE#"$VM_CG"}/vmp.slice/sub.slice/run" || return
    pause_key vmp "$SET_SLICE/vmp.slice" 0.1 || return
    grep -qx 'frozen 1' "$SET_SLICE/vmp.slice/sub.slice/cgroup.events" ||
        fail "the sub-key is not frozen" || return
    echo "pause took $VM_MS ms; $VM_V us of CPU in the 100 ms after it"
    [ "$VM_V" -lt 1000 ] || fail "the key ran on after pause returned" || return
    near "$(cg_cpu_share "$SET_SLICE/vmp.slice")" 0 1 "% of a CPU while paused" || return
    clock_cs && t0=$VM_T
    kadence resume vmp || fail "resume failed" || return
    clock_cs && echo "resume took $(((VM_T - t0) * 10)) ms"
    # Both jobs share vmp's limit, the sub-key's group being inside it.
    at_least "$(cg_cpu_share "$SET_SLICE/vmp.slice")" $(($(level_cpu 2) / 2)) "% of a CPU resumed"
}
check pause_resume pause_resume

set_without_group() {
    out=$(kadence set --intensity-cpu 2 nokey 2>&1)
    [ $? -eq 1 ] && [ "$out" = "set: no group for key nokey.slice" ] || fail "$out" || return
    echo "$out"
}
check set_without_group set_without_group

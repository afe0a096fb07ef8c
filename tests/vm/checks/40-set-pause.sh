# shellcheck shell=sh
# Changing a running key on the unified tree: set moves a running job to new limits with the same
# pid, pause stops it and the keys below it, resume lets them go on.

SET_SLICE=$VM_CG/Velmora.slice/Scan.slice

# A busy loop at CPU level 1 goes to level 5's share once set, the same process throughout.
set_cpu_level() {
    spawn kadence run --intensity-cpu 1 --intensity-io 7 --key vmset vm-spin
    pid=$VM_PID
    near "$(cpu_share "$pid")" "$(level_cpu 1)" 1 "% of a CPU before set" || return
    kadence set --intensity-cpu 5 vmset || fail "set failed" || return
    [ -d "/proc/$pid" ] || fail "the job is gone" || return
    near "$(cpu_share "$pid")" "$(level_cpu 5)" 1 "% of a CPU after set, pid $pid"
}
check set_cpu_level set_cpu_level

# An O_DIRECT reader at I/O level 1 goes to level 2's rate.
set_io_level() {
    spawn kadence run --intensity-cpu 7 --intensity-io 1 --key vmset vm-direct-read vda
    pid=$VM_PID
    near_pct "$(read_rate "$pid")" "$(level_bps 1)" 5 "B/s before set" || return
    kadence set --intensity-io 2 vmset || fail "set failed" || return
    near_pct "$(read_rate "$pid")" "$(level_bps 2)" 5 "B/s after set, pid $pid"
}
check set_io_level set_io_level

# pause stops the key and a key below it at once; resume gives them their shares back.
pause_resume() {
    spawn kadence run --intensity-cpu 2 --intensity-io 7 --key vmp vm-spin
    spawn kadence run --intensity-cpu 2 --intensity-io 7 --key vmp-sub vm-spin
    sleep 1
    kadence pause vmp || fail "pause failed" || return
    grep -qx 'frozen 1' "$SET_SLICE/vmp.slice/sub.slice/cgroup.events" ||
        fail "the sub-key is not frozen" || return
    near "$(cg_cpu_share "$SET_SLICE/vmp.slice")" 0 1 "% of a CPU while paused" || return
    kadence resume vmp || fail "resume failed" || return
    near "$(cg_cpu_share "$SET_SLICE/vmp.slice")" $(($(level_cpu 2) * 2)) 2 "% of a CPU resumed"
}
check pause_resume pause_resume

set_without_group() {
    out=$(kadence set --intensity-cpu 2 nokey 2>&1)
    [ $? -eq 1 ] && [ "$out" = "set: no group for key nokey.slice" ] || fail "$out" || return
    echo "$out"
}
check set_without_group set_without_group

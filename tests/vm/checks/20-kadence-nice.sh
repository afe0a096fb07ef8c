# shellcheck shell=sh
# kadence where the unified tree is not what /sys/fs/cgroup holds (a tmpfs there, in a mount
# namespace of the run's own): no method limits, so it falls back to the nice value and I/O
# priority, which cap nothing.

kadence_show_nice() {
    method=$(vm-no-unified kadence show)
    [ "$method" = nice ] || fail "kadence show printed '$method'" || return
    echo "kadence show without the unified tree: $method"
}
check kadence_show_nice kadence_show_nice

kadence_nice_run() {
    out=$(vm-no-unified kadence run --intensity-cpu 1 --intensity-io 1 --key vm vm-self 7 2>&1)
    status=$?
    echo "$out"
    [ $status -eq 7 ] || fail "exit status $status, not the command's 7" || return
    nice=$(level_nice 1) prio=$(level_ioprio 1)
    echo "$out" | grep -qx "nice $nice" || fail "not at nice $nice" || return
    echo "$out" | grep -qx "ionice best-effort: prio $prio" || fail "not at best-effort $prio" || return
    echo "nice $nice, best-effort $prio, the command's exit status 7"
}
check kadence_nice_run kadence_nice_run

# The fallback caps nothing: a busy loop at CPU level 1 alone in the guest gets a whole CPU.
kadence_nice_share() {
    spawn vm-no-unified kadence run --intensity-cpu 1 --intensity-io 1 --key vm vm-spin
    at_least "$(cpu_share "$VM_PID")" 90 "% of a CPU at level 1 under nice"
}
measure kadence_nice_share kadence_nice_share

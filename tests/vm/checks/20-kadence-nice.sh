# kadence as it is on a host with cgroup v2 alone: no method limits there, so it falls back to
# the nice value and I/O priority.

kadence_show() {
    method=$(kadence show)
    [ "$method" = nice ] || fail "kadence show printed '$method'" || return
    echo "kadence show: $method"
}
check kadence_show kadence_show

kadence_nice_run() {
    out=$(kadence run --intensity-cpu 1 --intensity-io 1 --key vm vm-self 7 2>&1)
    status=$?
    echo "$out"
    [ $status -eq 7 ] || fail "exit status $status, not the command's 7" || return
    echo "$out" | grep -qx 'nice 10' || fail "not at nice 10" || return
    echo "$out" | grep -qx 'ionice best-effort: prio 7' || fail "not at best-effort 7" || return
    echo "nice 10, best-effort 7, the command's exit status 7"
}
check kadence_nice_run kadence_nice_run

# The fallback caps nothing: a busy loop at CPU level 1 alone in the guest gets a whole CPU.
kadence_nice_share() {
    spawn kadence run --intensity-cpu 1 --intensity-io 1 --key vm vm-spin
    at_least "$(cpu_share "$VM_PID")" 90 "% of a CPU at level 1 under nice"
}
check kadence_nice_share kadence_nice_share

# Nor does it cap the disk: an O_DIRECT read at I/O level 1 runs as fast as the disk goes.
kadence_nice_read() {
    spawn kadence run --intensity-cpu 1 --intensity-io 1 --key vm vm-direct-read vda
    at_least "$(read_rate "$VM_PID")" $((10 * $(level_bps 1))) " B/s at level 1 under nice"
}
check kadence_nice_read kadence_nice_read

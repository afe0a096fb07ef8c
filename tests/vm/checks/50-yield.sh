# shellcheck shell=sh
# run --yield on the unified tree: the key's limits follow a foreground in a group beside the
# base slice (work in the root group itself is not watched), a loop per key outside the key's
# group that ends with the key's jobs. The tables are what the closing of the work reports.

YIELD_SLICE=$VM_CG/Velmora.slice/Scan.slice

yield_cpu_v2() {
    cg_adopt "$VM_CG/Velmora.slice"
    cg_new fg cpu io
    yield_cpu vmy "$YIELD_SLICE/vmy.slice" "$VM_GROUP"
}
measure yield_cpu yield_cpu_v2

yield_io_v2() {
    cg_adopt "$VM_CG/Velmora.slice"
    cg_new fg cpu io
    yield_io vmyio "$YIELD_SLICE/vmyio.slice" "$VM_GROUP"
}
measure yield_io yield_io_v2

# A run of the key without --yield writes its levels; the loop, the foreground still there,
# puts the floor back within a couple of seconds.
yield_static_run() {
    cg_adopt "$VM_CG/Velmora.slice"
    cg_new fg cpu io
    fg=$VM_GROUP
    spawn kadence run --yield --intensity-cpu 7 --intensity-io 7 --key vmyst vm-spin
    sleep 2
    spawn_foreground "$fg" vm-spin
    spawn_foreground "$fg" vm-spin
    moves_to cpu_quota "$YIELD_SLICE/vmyst.slice" 1000 3 || return
    kadence run --intensity-cpu 7 --intensity-io 7 --key vmyst true || fail "run failed" || return
    read -r quota _ <"$YIELD_SLICE/vmyst.slice/cpu.max"
    [ "$quota" = 100000 ] || fail "the run without --yield left $quota" || return
    moves_to cpu_quota "$YIELD_SLICE/vmyst.slice" 1000 3 || return
    echo "the floor back $VM_MS ms after the run without --yield"
}
check yield_static_run yield_static_run

yield_start_v2() {
    cg_adopt "$VM_CG/Velmora.slice"
    yield_start vmys 121
}
measure yield_start yield_start_v2

# A loop killed leaves the limits it last wrote, and status says no loop runs; a later yielding
# run of the key starts one again; one loop however many runs.
yield_loop_killed() {
    cg_adopt "$VM_CG/Velmora.slice"
    spawn kadence run --yield --intensity-cpu 3 --intensity-io 2 --key vmyk vm-spin
    wait_for 10 loop_of vmyk >/dev/null || fail "no loop" || return
    loop=$(loop_of vmyk)
    kill -KILL "$loop"
    wait_for 5 process_gone "$loop" || fail "the loop lives on" || return
    out=$(kadence status vmyk)
    echo "$out" | grep -qx '  yield: ceiling 3/2, no loop running' || fail "$out" || return
    has_limits "$YIELD_SLICE/vmyk.slice" 3 2 || return
    spawn kadence run --yield --intensity-cpu 3 --intensity-io 2 --key vmyk vm-spin
    spawn kadence run --yield --intensity-cpu 3 --intensity-io 2 --key vmyk vm-spin
    wait_for 10 loop_of vmyk >/dev/null || fail "no loop after a later run" || return
    sleep 1
    loops=$(grep -lx kadence-yield /proc/[0-9]*/comm 2>/dev/null | wc -l)
    [ "$loops" = 1 ] || fail "$loops loops for one key" || return
    kadence status vmyk | grep '^  yield:'
}
check yield_loop_killed yield_loop_killed

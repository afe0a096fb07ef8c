# shellcheck shell=sh
# status and clean on a real cgroup v2 tree laid out as runs lay it: key groups below the base
# slice holding cpu.max and io.max, their processes in each key's leaf `run`, a directory the tool
# did not make beside the keys and a group outside the base slice. The groups are made here by
# hand, so the checks need no method of their own.

VM_ST=$VM_CG/Velmora.slice/Scan.slice/vmst.slice

# st_layout: vmst-busy (a busy loop in its leaf, limits set), vmst-empty (an empty leaf),
# vmst.slice/foreign, and Velmora.slice/outside.slice.
st_layout() {
    cg_adopt "$VM_CG/Velmora.slice"
    cg_new Velmora.slice/Scan.slice/vmst.slice/busy.slice/run cpu io || return
    cg_set "$VM_ST/busy.slice" cpu.max "20000 100000" || return
    cg_set "$VM_ST/busy.slice" io.max "$(devnum vda) rbps=1048576 wbps=2097152 riops=max wiops=50" ||
        return
    cg_new Velmora.slice/Scan.slice/vmst.slice/empty.slice/run cpu io || return
    mkdir "$VM_ST/foreign" "$VM_CG/Velmora.slice/outside.slice" || return
    spawn vm-in-group "$VM_ST/busy.slice/run" vm-spin
    # The loop is in its leaf once the shell has written its pid and become vm-spin.
    wait_for 5 grep -qx "$VM_PID" "$VM_ST/busy.slice/run/cgroup.procs"
}

status_v2_json() {
    st_layout || return
    out=$(kadence status --json vmst)
    status=$?
    echo "$out"
    [ $status -eq 0 ] || fail "exit status $status" || return
    # One line per group: each entry runs from its "method" to its "errors".
    one=$(echo "$out" | awk '/"method"/ { e = "" } { e = e $0 } /"errors"/ { print e }' |
        grep '"key_path": "vmst.slice/busy.slice"')
    for want in '"method": "cgroup2"' '"owner": "kadence"' "\"pids\": \\[$VM_PID\\]" \
        '"limit_percent": 20,' "\"device\": \"$(devnum vda)\", \"read_bps\": 1048576, \"write_bps\": 2097152, \"read_iops\": null, \"write_iops\": 50"; do
        echo "$one" | grep -q "$want" || fail "no $want in the busy group's entry" || return
    done
    echo "$out" | grep -q '"key_path": "vmst.slice/empty.slice", "pids": \[\]' ||
        fail "no empty group" || return
    echo "$out" | grep -q 'foreign\|outside' && fail "a directory the tool did not make is shown" && return 1
    echo "busy group with pid $VM_PID, 20 %, vda's limits; empty group; nothing else"
}
check status_v2_json status_v2_json

status_v2_table() {
    st_layout || return
    out=$(kadence status vmst-busy)
    status=$?
    echo "$out"
    [ $status -eq 0 ] || fail "exit status $status" || return
    echo "$out" | grep -q "^vmst.slice/busy.slice  *cgroup2  *1/custom  *20%  .*  running  *$VM_PID\$" ||
        fail "no row of the busy group" || return
    echo "$out" | grep -q "^  $(devnum vda)  *1 MiB/s max op/s  *2 MiB/s 50 op/s " ||
        fail "no row of vda's limits" || return
    echo "a row of the group and one of its disk"
}
check status_v2_table status_v2_table

clean_v2() {
    st_layout || return
    out=$(kadence clean --dry-run vmst)
    echo "$out"
    [ "$out" = "would remove /Velmora.slice/Scan.slice/vmst.slice/empty.slice/run
would remove /Velmora.slice/Scan.slice/vmst.slice/empty.slice" ] || fail "dry run: $out" || return
    [ -d "$VM_ST/empty.slice/run" ] || fail "the dry run removed a group" || return
    out=$(kadence clean vmst)
    status=$?
    echo "$out"
    [ $status -eq 0 ] || fail "exit status $status" || return
    [ "$out" = "removed /Velmora.slice/Scan.slice/vmst.slice/empty.slice/run
removed /Velmora.slice/Scan.slice/vmst.slice/empty.slice" ] || fail "first clean: $out" || return
    stop "$VM_PID"
    out=$(kadence clean)
    echo "$out"
    [ "$out" = "removed /Velmora.slice/Scan.slice/vmst.slice/busy.slice/run
removed /Velmora.slice/Scan.slice/vmst.slice/busy.slice" ] || fail "second clean: $out" || return
    for kept in "$VM_ST/foreign" "$VM_CG/Velmora.slice/outside.slice" "$VM_ST"; do
        [ -d "$kept" ] || fail "$kept was removed" || return
    done
    echo "empty groups removed deepest first, the busy one after its process ended, the rest kept"
}
check clean_v2 clean_v2

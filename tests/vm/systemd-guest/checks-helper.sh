# Checks of the kadence-systemd helper on its own, in the systemd guest: its verbs (set, freeze,
# thaw), --user, how it reaches systemd (the bus, or systemd's private socket when the bus daemon
# is down) and what a join costs. Sourced by checks.sh after its harness (check, fail, spawn, at, devnum, ...);
# helper_checks declares the checks.

HELPER=/usr/libexec/kadence/kadence-systemd

# helper_disks: the device arguments the tool passes for both disks.
helper_disks() { echo "/dev/block/$(devnum vda) /dev/block/$(devnum vdb)"; }

# helper_join KEY CPU_LEVEL IO_LEVEL PID: the helper's first form for the key's slice.
helper_join() {
    # shellcheck disable=SC2046
    $HELPER "Velmora-Scan-$1.slice" "$4" $(($(cpu_percent "$2") * 10000)) "$(io_bps "$3")" \
        "$(io_iops "$3")" $(helper_disks)
}

helper_usage() {
    for args in "" "--user" "set" "set X.slice" "set X.slice cpu" "set X.slice cpu 1 cpu 2" \
        "set X.slice io 1" "set X.slice mem 1" "freeze" "thaw a b" "--user freeze"; do
        # shellcheck disable=SC2086
        out=$($HELPER $args 2>&1)
        status=$?
        echo "'$args': $status $out"
        [ $status = 2 ] || fail "'$args' exited with $status" || return
        case $out in usage:*) ;; *) fail "'$args' printed '$out'" || return ;; esac
    done
    [ "$($HELPER 2>&1)" = "usage: kadence-systemd SLICE PID CPU_QUOTA_USEC_PER_SEC BYTES_PER_SEC IOPS [DEVICE...]" ] ||
        fail "the first form's usage changed" || return
    for args in "X.slice 0 1 1 1" "set X.slice cpu x" "set X.slice weight 0" "set X.slice io 1 x"; do
        # shellcheck disable=SC2086
        out=$($HELPER $args 2>&1)
        status=$?
        echo "'$args': $status $out"
        [ $status = 2 ] || fail "'$args' exited with $status" || return
    done
    echo "usage errors exit 2 with one line"
}

# A first run of a key: the slice (transient, with the limits) and the scope come up together.
helper_new_slice() {
    spawn sleep 60
    helper_join new 3 2 "$PID" || fail "join failed" || return
    slice=Velmora-Scan-new.slice
    show=$(systemctl show "$slice" -p Transient -p ActiveState -p CPUQuotaPerSecUSec -p IOReadIOPSMax)
    echo "$show"
    grep -q "^0::/Velmora.slice/Velmora-Scan.slice/$slice/kadence-$PID-.*\.scope$" "/proc/$PID/cgroup" ||
        fail "pid in $(cat "/proc/$PID/cgroup")" || return
    echo "$show" | grep -qx 'Transient=yes' && echo "$show" | grep -qx 'ActiveState=active' &&
        echo "$show" | grep -qx 'CPUQuotaPerSecUSec=480ms' || fail "slice $show" || return
    [ "$(cat "$BASE/$slice/cpu.max")" = "48000 100000" ] || fail "cpu.max $(cat "$BASE/$slice/cpu.max")" || return
    grep -qx "$(devnum vdb) rbps=2097152 wbps=2097152 riops=2048 wiops=2048" "$BASE/$slice/io.max" ||
        fail "io.max: $(cat "$BASE/$slice/io.max")" || return
    echo "new slice transient and active at 480ms, 2097152 B/s, 2048 IOPS; pid in its scope"
}

# A second run at other levels changes the slice; a third at the same levels leaves it as it is.
helper_existing_slice() {
    spawn sleep 60
    helper_join again 1 1 "$PID" || fail "first join failed" || return
    helper_join again 5 3 "$PID" || fail "second join failed" || return
    d=$BASE/Velmora-Scan-again.slice
    second="$(cat "$d/cpu.max"); $(grep "^$(devnum vda) " "$d/io.max")"
    helper_join again 5 3 "$PID" || fail "third join failed" || return
    third="$(cat "$d/cpu.max"); $(grep "^$(devnum vda) " "$d/io.max")"
    echo "after the second run: $second; after the third: $third"
    [ "$second" = "76000 100000; $(devnum vda) rbps=5242880 wbps=5242880 riops=3072 wiops=3072" ] ||
        fail "second run left $second" || return
    [ "$third" = "$second" ] || fail "third run left $third" || return
    grep -q "^0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-again.slice/kadence-$PID-.*\.scope$" \
        "/proc/$PID/cgroup" || fail "pid in $(cat "/proc/$PID/cgroup")" || return
    echo "levels 1/1, then 5/3 twice: $third"
}

helper_set() {
    spawn sleep 60
    helper_join set 1 1 "$PID" || fail "join failed" || return
    slice=Velmora-Scan-set.slice
    d=$BASE/$slice
    io_before=$(cat "$d/io.max")
    $HELPER set $slice cpu 760000 || fail "set cpu failed" || return
    cpu=$(cat "$d/cpu.max")
    [ "$cpu" = "76000 100000" ] || fail "cpu.max right after set: $cpu" || return
    [ "$(cat "$d/io.max")" = "$io_before" ] || fail "set cpu changed io.max" || return
    # shellcheck disable=SC2046
    $HELPER set $slice io 5242880 3072 $(helper_disks) || fail "set io failed" || return
    grep -qx "$(devnum vda) rbps=5242880 wbps=5242880 riops=3072 wiops=3072" "$d/io.max" ||
        fail "io.max right after set: $(cat "$d/io.max")" || return
    [ "$(cat "$d/cpu.max")" = "76000 100000" ] || fail "set io changed cpu.max" || return
    $HELPER set $slice weight idle || fail "set weight idle failed" || return
    idle="cpu.idle $(cat "$d/cpu.idle"), CPUWeight=$(systemctl show -P CPUWeight $slice)"
    $HELPER set $slice weight 50 cpu 200000 || fail "set weight 50 failed" || return
    fifty="cpu.idle $(cat "$d/cpu.idle"), cpu.weight $(cat "$d/cpu.weight"), cpu.max $(cat "$d/cpu.max")"
    $HELPER set $slice weight default || fail "set weight default failed" || return
    default="cpu.idle $(cat "$d/cpu.idle"), cpu.weight $(cat "$d/cpu.weight"), CPUWeight=$(systemctl show -P CPUWeight $slice)"
    $HELPER set $slice io 1048576 1024 || fail "set io without disks failed" || return
    none=$(cat "$d/io.max")
    echo "idle: $idle; 50: $fifty; default: $default; io.max without disks: '$none'"
    [ "$idle" = "cpu.idle 1, CPUWeight=idle" ] || fail "idle: $idle" || return
    [ "$fifty" = "cpu.idle 0, cpu.weight 50, cpu.max 20000 100000" ] || fail "50: $fifty" || return
    [ "$default" = "cpu.idle 0, cpu.weight 100, CPUWeight=[not set]" ] || fail "default: $default" || return
    [ -z "$none" ] || fail "io.max kept '$none'" || return
    echo "set cpu, io, weight idle/50/default: each in force when the helper returns, the rest untouched"
}

helper_set_no_key() {
    out=$($HELPER set Velmora-Scan-never.slice cpu 200000 2>&1)
    status=$?
    echo "never run: $status $out"
    [ $status = 1 ] && [ "$out" = "no active unit Velmora-Scan-never.slice: org.freedesktop.systemd1.NoSuchUnit: Unit Velmora-Scan-never.slice not loaded." ] ||
        fail "never run: $status $out" || return
    ! systemctl is-active -q Velmora-Scan-never.slice || fail "set started the slice" || return
    # A slice systemd has loaded and not started: a running unit ordered after it holds it.
    mkdir -p /run/systemd/system
    printf '[Slice]\n' >/run/systemd/system/Velmora-Scan-idle.slice
    printf '[Unit]\nAfter=Velmora-Scan-idle.slice\n[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n' \
        >/run/systemd/system/kadence-hold.service
    systemctl daemon-reload
    systemctl start kadence-hold.service
    state=$(systemctl show -P LoadState,ActiveState Velmora-Scan-idle.slice | tr '\n' ' ')
    out=$($HELPER set Velmora-Scan-idle.slice cpu 200000 2>&1)
    status=$?
    systemctl stop kadence-hold.service
    rm -f /run/systemd/system/Velmora-Scan-idle.slice /run/systemd/system/kadence-hold.service
    systemctl daemon-reload
    echo "loaded, not started ($state): $status $out"
    [ $status = 1 ] && [ "$out" = "no active unit Velmora-Scan-idle.slice: it is inactive" ] ||
        fail "inactive: $status $out" || return
    echo "exit 1: '$out'"
}

# cpu_moves PID: whether the process used CPU time over half a second (1) or not (0).
cpu_moves() {
    a=$(cpu_ns "$1")
    sleep 0.5
    [ "$(cpu_ns "$1")" != "$a" ] && echo 1 || echo 0
}

# Freezing a key's slice stops every run in it and in its keys below; thawing resumes them.
helper_freeze_slice() {
    spawn sh -c 'while :; do :; done'
    outer=$PID
    spawn sh -c 'while :; do :; done'
    inner=$PID
    helper_join fz 7 7 $outer && helper_join fz-sub 7 7 $inner || fail "join failed" || return
    slice=Velmora-Scan-fz.slice
    sub=Velmora-Scan-fz-sub.slice
    outer_scope=$(sed -n 's,^0::.*/,,p' /proc/$outer/cgroup)
    inner_scope=$(sed -n 's,^0::.*/,,p' /proc/$inner/cgroup)
    t0=$(uptime_cs)
    $HELPER freeze $slice || fail "freeze failed" || return
    t1=$(uptime_cs)
    states=$(for u in $slice $sub "$outer_scope" "$inner_scope"; do systemctl show -P FreezerState "$u"; done | tr '\n' ' ')
    frozen="$(grep frozen "$BASE/$slice/cgroup.events") $(grep frozen "$BASE/$slice/$sub/cgroup.events")"
    moving="$(cpu_moves $outer)$(cpu_moves $inner)"
    echo "frozen in $(((t1 - t0) * 10)) ms: FreezerState $states; cgroup.events $frozen; CPU moving: $moving"
    # A run that joins the frozen key waits in its scope until the thaw.
    spawn sh -c 'while :; do :; done'
    late=$PID
    helper_join fz 7 7 $late || fail "join into the frozen slice failed" || return
    late_moving=$(cpu_moves $late)
    late_state=$(systemctl show -P FreezerState "$(sed -n 's,^0::.*/,,p' /proc/$late/cgroup)")
    echo "a run joined while frozen: CPU moving $late_moving, its scope's FreezerState $late_state"
    $HELPER thaw $slice || fail "thaw failed" || return
    states_after=$(for u in $slice $sub "$outer_scope" "$inner_scope"; do systemctl show -P FreezerState "$u"; done | tr '\n' ' ')
    moving_after="$(cpu_moves $outer)$(cpu_moves $inner)$(cpu_moves $late)"
    echo "thawed: FreezerState $states_after; CPU moving: $moving_after"
    [ "$states" = "frozen frozen frozen frozen " ] || fail "frozen states: $states" || return
    [ "$moving" = 00 ] || fail "runs moved while frozen ($moving)" || return
    [ "$states_after" = "running running running running " ] || fail "thawed states: $states_after" || return
    [ "$moving_after" = 111 ] || fail "runs after the thaw: $moving_after" || return
    echo "slice, sub-slice and both scopes frozen in $(((t1 - t0) * 10)) ms and thawed;" \
        "a run joining the frozen key: CPU moving $late_moving until the thaw"
}

helper_freeze_errors() {
    out=$($HELPER freeze Velmora-Scan-never.slice 2>&1)
    status=$?
    echo "missing unit: $status $out"
    [ $status = 1 ] || fail "freeze of a missing unit exited $status" || return
    spawn sleep 60
    helper_join fzscope 7 7 "$PID" || fail "join failed" || return
    scope=$(sed -n 's,^0::.*/,,p' /proc/$PID/cgroup)
    $HELPER thaw "$scope" || fail "thaw of a running scope failed" || return
    $HELPER freeze "$scope" && $HELPER freeze "$scope" || fail "freeze twice failed" || return
    state=$(systemctl show -P FreezerState "$scope")
    $HELPER thaw "$scope" || fail "thaw failed" || return
    echo "scope: thaw while running ok, freeze twice ok ($state), thaw ok; missing: $out"
    [ "$state" = frozen ] || fail "scope $state" || return
}

# Without the bus daemon a root helper still reaches systemd, over its private socket; the bus
# alone (that socket hidden) serves too; with neither, the bus's failure is the text.
helper_private_socket() {
    spawn sleep 60
    systemctl stop dbus.socket dbus.service
    helper_join nobus 2 2 "$PID"
    status=$?
    systemctl start dbus.socket dbus.service
    tries=0
    until busctl status org.freedesktop.systemd1 >/dev/null 2>&1 || [ $tries -ge 100 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    [ $status = 0 ] || fail "no join without the bus daemon" || return
    # shellcheck disable=SC2016
    out=$(unshare -m sh -c 'mount --bind /dev/null /run/systemd/private && "$@"' - \
        $HELPER Velmora-Scan-viabus.slice "$PID" 200000 1048576 1024 2>&1) ||
        fail "no join over the bus: $out" || return
    grep -q "Velmora-Scan-viabus.slice/kadence-" /proc/$PID/cgroup || fail "pid in $(cat /proc/$PID/cgroup)" || return
    systemctl stop dbus.socket dbus.service
    # shellcheck disable=SC2016
    out=$(unshare -m sh -c 'mount --bind /dev/null /run/systemd/private && "$@"' - \
        $HELPER Velmora-Scan-viabus.slice "$PID" 200000 1048576 1024 2>&1)
    status=$?
    systemctl start dbus.socket dbus.service
    tries=0
    until busctl status org.freedesktop.systemd1 >/dev/null 2>&1 || [ $tries -ge 100 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    echo "neither: $status $out"
    case $status:$out in "1:connect to the system bus: "*) ;; *) fail "without both: $status $out" || return ;; esac
    echo "joined with the bus daemon stopped, and over the bus with the private socket hidden;" \
        "with neither: $out"
}

# The caller's own service manager (here root's), over its private socket. The guest has no
# pam_systemd to give the manager its runtime directory; a drop-in does.
helper_user() {
    mkdir -p /run/systemd/system/user@0.service.d
    printf '[Service]\nEnvironment=XDG_RUNTIME_DIR=/run/user/0\n' >/run/systemd/system/user@0.service.d/runtime.conf
    systemctl daemon-reload
    if ! systemctl start user@0.service; then
        journalctl -q -b -o cat -u user@0.service | tail -n 20
        fail "no user manager for root" || return
    fi
    export XDG_RUNTIME_DIR=/run/user/0
    spawn sleep 60
    out=$($HELPER --user Velmora-Scan-user.slice "$PID" 200000 1048576 1024 2>&1) ||
        fail "join: $out" || return
    cg=$(cat /proc/$PID/cgroup)
    echo "$cg"
    case $cg in "0::/user.slice/user-0.slice/user@0.service/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-user.slice/kadence-$PID-"*.scope) ;;
    *) fail "pid in $cg" || return ;; esac
    $HELPER --user set Velmora-Scan-user.slice cpu 340000 || fail "set failed" || return
    quota=$(systemctl --user show -P CPUQuotaPerSecUSec Velmora-Scan-user.slice)
    $HELPER --user freeze Velmora-Scan-user.slice || fail "freeze failed" || return
    state=$(systemctl --user show -P FreezerState Velmora-Scan-user.slice)
    $HELPER --user thaw Velmora-Scan-user.slice || fail "thaw failed" || return
    unset XDG_RUNTIME_DIR
    out=$($HELPER --user set Velmora-Scan-user.slice cpu 340000 2>&1)
    status=$?
    echo "quota after set $quota, FreezerState after freeze $state; without XDG_RUNTIME_DIR: $status $out"
    [ "$quota" = 340ms ] && [ "$state" = frozen ] || fail "quota $quota, state $state" || return
    [ $status = 1 ] || fail "without XDG_RUNTIME_DIR: $status" || return
    echo "--user: scope under user@0.service, set, freeze and thaw there"
}

# helper_args KEY CPU_LEVEL IO_LEVEL PID: the arguments of helper_join.
helper_args() {
    echo "Velmora-Scan-$1.slice $4 $(($(cpu_percent "$2") * 10000)) $(io_bps "$3") $(io_iops "$3") $(helper_disks)"
}

# helper_median_ms LABEL N CMD... [-- CMD...]: runs the command N times (every other time the
# second one, when given; %i in an argument becomes the run's number) and prints the median
# wall time in ms, with the fastest and slowest.
helper_median_ms() {
    bash -s -- "$@" <<'EOF'
label=$1 n=$2
shift 2
first=() second=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do first+=("$1") && shift; done
[ $# -gt 0 ] && shift && second=("$@")
times=()
for ((i = 0; i < n; i++)); do
    cmd=("${first[@]}")
    ((i % 2 == 1 && ${#second[@]} > 0)) && cmd=("${second[@]}")
    cmd=("${cmd[@]//%i/$i}")
    s=${EPOCHREALTIME/./}
    "${cmd[@]}" >/dev/null 2>&1 || { echo "$label run $i failed: ${cmd[*]}"; exit 1; }
    e=${EPOCHREALTIME/./}
    times+=($((e - s)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
m=${sorted[$((n / 2))]}
printf '%s %d.%d ms (%d..%d)\n' "$label" $((m / 1000)) $((m % 1000 / 100)) \
    $((sorted[0] / 1000)) $((sorted[n - 1] / 1000))
EOF
}

# What one call of the helper costs, median of 15 with the fastest and slowest: a join into a
# slice that has the levels already, one that changes them, the first run of a key, a set, a
# freeze or thaw.
helper_cost() {
    n=15
    spawn sleep 600
    helper_join cost 2 2 "$PID" || fail "join failed" || return
    # shellcheck disable=SC2046
    {
        helper_median_ms "join, same levels:" $n $HELPER $(helper_args cost 2 2 "$PID") &&
            helper_median_ms "join, other levels:" $n $HELPER $(helper_args cost 1 2 "$PID") -- \
                $HELPER $(helper_args cost 2 2 "$PID") &&
            helper_median_ms "join, new key:" $n $HELPER $(helper_args cost-%i 2 2 "$PID") &&
            helper_median_ms "set cpu:" $n $HELPER set Velmora-Scan-cost.slice cpu 200000 -- \
                $HELPER set Velmora-Scan-cost.slice cpu 340000 &&
            helper_median_ms "freeze or thaw:" $n $HELPER freeze Velmora-Scan-cost.slice -- \
                $HELPER thaw Velmora-Scan-cost.slice
    } >/tmp/helper-cost || fail "$(tail -n 1 /tmp/helper-cost)" || return
    cat /tmp/helper-cost
    tr '\n' ';' </tmp/helper-cost
    echo
}

helper_checks() {
    check helper_usage helper_usage
    check helper_new_slice helper_new_slice
    check helper_existing_slice helper_existing_slice
    check helper_set helper_set
    check helper_set_no_key helper_set_no_key
    check helper_freeze_slice helper_freeze_slice
    check helper_freeze_errors helper_freeze_errors
    check helper_private_socket helper_private_socket
    check helper_user helper_user
    check helper_cost helper_cost
}

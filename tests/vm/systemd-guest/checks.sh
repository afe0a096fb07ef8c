# shellcheck shell=sh
# The checks of the systemd guest, run by kadence-test.service as root with systemd as PID 1, with
# the guests' library (tests/vm/guest/lib.sh) and its run_checks. Every run here is the tool's own
# `kadence run`, which asks systemd over D-Bus for the key's slice and a scope.
# Shares and rates are measured against the guest's clock, which runs true under emulation.

DISK=vdb # the raw scratch disk for O_DIRECT reads
BASE=/sys/fs/cgroup/Velmora.slice/Velmora-Scan.slice

# run_at CPU_LEVEL IO_LEVEL KEY COMMAND...: kadence run at these levels under the key.
run_at() {
    _cpu=$1 _io=$2 _key=$3
    shift 3
    kadence run --intensity-cpu "$_cpu" --intensity-io "$_io" --key "$_key" "$@"
}

# scope_entered PID: the run is in its scope and has become its command. The spawned process is
# first a shell, then taskset, then kadence, so the name alone says nothing until the scope is
# there; a process that is gone ends the wait (grep's status 2).
scope_entered() {
    grep -q '[.]scope$' "/proc/$1/cgroup" || return
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" != kadence ]
}

# spawn_run CPU_LEVEL IO_LEVEL KEY COMMAND...: spawns run_at's run (VM_PID) and waits until it is
# in its scope and has become COMMAND: twenty runs at once on a busy emulated host take long,
# so the wait (120 s) only bounds a hang.
spawn_run() {
    _cpu=$1 _io=$2 _key=$3
    shift 3
    spawn kadence run --intensity-cpu "$_cpu" --intensity-io "$_io" --key "$_key" "$@"
    wait_for 120 scope_entered "$VM_PID" >/dev/null
}

# quota_ms LEVEL: the slice's CPUQuotaPerSecUSec as systemctl shows it, for levels below 100 %.
quota_ms() { echo "$(level_cpu "$1")0ms"; }

# repeat N COMMAND...: runs COMMAND N times.
repeat() {
    _times=$1
    shift
    for _ in $(seq "$_times"); do "$@"; done
}

# journal_since EPOCH: the tool's records since then.
journal_since() { journalctl -q -t kadence --since "@$1" -o cat 2>/dev/null; }

# ran_and_logged EPOCH STATUS OUTPUT WANT_STATUS PATTERN: a command that prints "ran" and exits
# with WANT_STATUS ran although its limits failed, and the tool's records since EPOCH have a line
# matching PATTERN.
ran_and_logged() {
    logged=$(journal_since "$1")
    echo "$logged"
    [ "$2" = "$4" ] && [ "$3" = ran ] || fail "status $2, output '$3'" || return
    echo "$logged" | grep -q "$5" || fail "not logged: $logged" || return
    echo "command ran (status $2), logged: $(echo "$logged" | tail -n 1)"
}

guest() {
    [ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm)" || return
    [ -d /run/systemd/system ] || fail "no /run/systemd/system" || return
    grep -q "^cgroup2 /sys/fs/cgroup cgroup2 " /proc/mounts || fail "no cgroup2 at /sys/fs/cgroup" || return
    read -r controllers </sys/fs/cgroup/cgroup.controllers
    for c in cpu io; do
        case " $controllers " in *" $c "*) ;; *) fail "root offers '$controllers'" || return ;; esac
    done
    for d in vda vdb; do
        [ -b "/dev/block/$(devnum "$d")" ] || fail "no /dev/block/$(devnum "$d")" || return
    done
    echo "systemd $(systemctl --version | head -n 1 | cut -d ' ' -f 2) is PID 1;" \
        "root offers $controllers; udev links in /dev/block"
}

scope_cgroup() {
    out=$(run_at 1 1 on-demand cat /proc/self/cgroup 2>&1) || fail "run failed: $out" || return
    echo "$out"
    case $out in
    "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-on.slice/Velmora-Scan-on-demand.slice/kadence-"*.scope)
        echo "run in ${out#0::}" ;;
    *) fail "run in '$out'" ;;
    esac
}

slice_properties() {
    run_at 3 2 props true || fail "run failed" || return
    slice=Velmora-Scan-props.slice
    show=$(systemctl show "$slice" -p CPUQuotaPerSecUSec -p IOReadBandwidthMax \
        -p IOWriteBandwidthMax -p IOReadIOPSMax -p IOWriteIOPSMax -p Transient)
    echo "$show"
    dir=$BASE/Velmora-Scan-props.slice
    echo "cpu.max: $(cat "$dir/cpu.max")"
    cat "$dir/io.max"
    bps=$(level_bps 2) iops=$(level_iops 2)
    echo "$show" | grep -qx "CPUQuotaPerSecUSec=$(quota_ms 3)" || fail "quota not $(quota_ms 3)" || return
    echo "$show" | grep -qx 'Transient=yes' || fail "slice is not transient" || return
    for d in vda vdb; do
        n=$(devnum $d)
        echo "$show" | grep -q "^IOReadBandwidthMax=.*/dev/block/$n $bps" ||
            fail "no read bandwidth for $n" || return
        echo "$show" | grep -q "^IOWriteIOPSMax=.*/dev/block/$n $iops" ||
            fail "no write IOPS for $n" || return
        grep -qx "$n rbps=$bps wbps=$bps riops=$iops wiops=$iops" "$dir/io.max" ||
            fail "io.max lacks $n" || return
    done
    [ "$(cat "$dir/cpu.max")" = "$(($(level_cpu 3) * 1000)) 100000" ] ||
        fail "cpu.max is $(cat "$dir/cpu.max")" || return
    echo "slice at CPU 3 / I/O 2: $(quota_ms 3) per s, both disks at $bps B/s and $iops IOPS"
}

cpu_level() {
    level=$1
    spawn_run "$level" 7 "cpu$level" sh -c 'while :; do :; done'
    near "$(cpu_share "$VM_PID")" "$(level_cpu "$level")" 1 "%"
}

io_level() {
    level=$1
    spawn_run 7 "$level" "io$level" dd if=/dev/$DISK of=/dev/null bs=64k iflag=direct
    near_pct "$(read_rate "$VM_PID")" "$(level_bps "$level")" 5 B/s
}

# A second run under the key with other levels changes the slice for every run in it.
slice_update() {
    run_at 1 1 upd true || fail "first run failed" || return
    first=$(cat $BASE/Velmora-Scan-upd.slice/cpu.max)
    spawn_run 5 3 upd sh -c 'while :; do :; done'
    share=$(cpu_share "$VM_PID")
    second=$(cat $BASE/Velmora-Scan-upd.slice/cpu.max)
    io=$(grep "^$(devnum $DISK) " $BASE/Velmora-Scan-upd.slice/io.max)
    echo "first cpu.max $first, then $second; $io"
    [ "$first" = "$(($(level_cpu 1) * 1000)) 100000" ] &&
        [ "$second" = "$(($(level_cpu 5) * 1000)) 100000" ] ||
        fail "cpu.max went from '$first' to '$second'" || return
    bps=$(level_bps 3) iops=$(level_iops 3)
    [ "$io" = "$(devnum $DISK) rbps=$bps wbps=$bps riops=$iops wiops=$iops" ] ||
        fail "io.max is '$io'" || return
    near "$share" "$(level_cpu 5)" 1 "%"
}

nested_keys() {
    spawn_run 1 1 a sleep 30
    outer=$VM_PID
    spawn_run 2 1 a-b sleep 30
    inner=$VM_PID
    co=$(cat "/proc/$outer/cgroup") ci=$(cat "/proc/$inner/cgroup")
    echo "a: $co"
    echo "a-b: $ci"
    case $co in "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-a.slice/kadence-"*.scope) ;;
    *) fail "a runs in $co" || return ;; esac
    case $ci in "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-a.slice/Velmora-Scan-a-b.slice/kadence-"*.scope) ;;
    *) fail "a-b runs in $ci" || return ;; esac
    qa=$(systemctl show -P CPUQuotaPerSecUSec Velmora-Scan-a.slice)
    qb=$(systemctl show -P CPUQuotaPerSecUSec Velmora-Scan-a-b.slice)
    [ "$qa" = "$(quota_ms 1)" ] && [ "$qb" = "$(quota_ms 2)" ] || fail "quotas $qa and $qb" || return
    echo "a and a-b run at once, each in a scope of its slice ($qa, $qb)"
}

# printed_groups FIRST LAST: every spawned run from FIRST to LAST has printed its group.
printed_groups() {
    [ "$(for n in $(seq "$1" "$2"); do cat "/tmp/spawn.$n.log"; done | grep -c '^0::')" -ge $(($2 - $1 + 1)) ]
}

many_runs() {
    since=$(date +%s)
    first=$((VM_SPAWNED + 1))
    for _ in $(seq 20); do
        spawn kadence run --intensity-cpu 2 --intensity-io 2 --key many sh -c 'cat /proc/self/cgroup; sleep 20'
    done
    # Every run has printed its group once it ran, in a scope or not. Twenty runs at once in an
    # emulated guest on a busy host take long; the wait only bounds a hang.
    wait_for 240 printed_groups "$first" "$VM_SPAWNED"
    groups=$(for n in $(seq "$first" "$VM_SPAWNED"); do cat "/tmp/spawn.$n.log"; done)
    in=$(echo "$groups" | grep -c "^0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-many.slice/kadence-.*\.scope$")
    scopes=$(echo "$groups" | grep "^0::/Velmora.slice/" | sort -u | wc -l)
    echo "$groups" | grep -v "^0::/Velmora.slice/" | sort | uniq -c | head -n 5
    journal_since "$since" | sort | uniq -c | head -n 5
    [ "$in" = 20 ] && [ "$scopes" = 20 ] || fail "$in of 20 runs in the slice, $scopes scopes" || return
    echo "20 runs at once, 20 scopes in Velmora-Scan-many.slice"
}

scope_gone() {
    out=$(run_at 1 1 gone cat /proc/self/cgroup) || fail "run failed" || return
    scope=${out##*/}
    sleep 1
    state=$(systemctl show -P LoadState "$scope")
    left=$(find $BASE/Velmora-Scan-gone.slice -mindepth 1 -maxdepth 1 -name 'kadence-*' | wc -l)
    echo "$scope after the command ended: LoadState=$state; scope groups left in the slice: $left"
    [ "$state" = not-found ] && [ "$left" = 0 ] || fail "scope $scope stays ($state, $left)" || return
    [ "$(systemctl show -P ActiveState Velmora-Scan-gone.slice)" = active ] ||
        fail "the slice did not stay" || return
    echo "scope $scope gone, slice stays active and empty"
}

# The tool itself: the cgroup2 method, and a run in its scope under the key's slice.
kadence_run() {
    method=$(kadence show)
    out=$(kadence run --intensity-cpu 2 --intensity-io 1 --key tool-run cat /proc/self/cgroup 2>&1)
    quota=$(systemctl show -P CPUQuotaPerSecUSec Velmora-Scan-tool-run.slice)
    echo "show: $method; run: $out; quota $quota"
    [ "$method" = cgroup2 ] || fail "show printed $method" || return
    case $out in "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-tool.slice/Velmora-Scan-tool-run.slice/kadence-"*.scope) ;;
    *) fail "run in $out" || return ;; esac
    [ "$quota" = "$(quota_ms 2)" ] || fail "quota $quota" || return
    echo "kadence show: cgroup2; kadence run in ${out#0::} ($quota)"
}

# How a job looks to systemctl and systemd-cgls (printed for the manual page).
status_views() {
    spawn_run 2 3 on-demand sleep 60
    systemctl status --no-pager --lines=0 Velmora-Scan-on-demand.slice | sed 's/[[:space:]]*$//'
    scope=$(sed -n 's,^0::.*/,,p' "/proc/$VM_PID/cgroup")
    systemctl status --no-pager --lines=0 "$scope" | sed 's/[[:space:]]*$//'
    systemd-cgls --no-pager /Velmora.slice
    [ -n "$scope" ] && systemctl is-active -q "$scope" || fail "no active scope" || return
    echo "job in $scope, shown under Velmora-Scan-on-demand.slice"
}


# systemd refuses a property: a disk node that is not a normalized path. The run gets one from
# the kernel's name of vda made "./vda", with udev's links hidden, in a mount namespace of its own.
refused_property() {
    since=$(date +%s)
    uevent=/sys/dev/block/$(devnum vda)/uevent
    sed 's,^DEVNAME=,DEVNAME=./,' "$uevent" >/tmp/uevent.vda
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    out=$(unshare -m sh -c 'mount -t tmpfs tmpfs /dev/block && mount --bind /tmp/uevent.vda "$0" &&
        exec "$@"' "$uevent" kadence run --intensity-cpu 1 --intensity-io 1 --key refused \
        sh -c 'echo ran; exit 7' 2>&1)
    status=$?
    sleep 1
    ran_and_logged "$since" $status "$out" 7 \
        "^failed to apply limits: could not join a systemd scope: .*org.freedesktop.DBus.Error.InvalidArgs"
}

non_root() {
    since=$(date +%s)
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups kadence run --intensity-cpu 1 \
        --intensity-io 1 --key nonroot sh -c 'echo ran; nice; ionice; exit 3' 2>&1)
    status=$?
    sleep 1
    # Level 1's priorities stand in for the scope systemd would not give.
    echo "$out" | grep -qx "$(level_nice 1)" && echo "$out" | grep -qx "best-effort: prio $(level_ioprio 1)" ||
        fail "the command runs without level 1's priorities: $out" || return
    ran_and_logged "$since" $status "$(echo "$out" | head -n 1)" 3 \
        "^failed to apply limits: could not join a systemd scope: .*; applied instead: nice $(level_nice 1), best-effort I/O priority $(level_ioprio 1)\$"
}

# user_ready: nobody's service manager answers on its private socket.
user_ready() { [ -S /run/user/65534/systemd/private ] || return 1; }

# A caller without root, its own service manager running: the run gets a scope in that manager's
# slice of the key with level 1's CPU quota, and, the io controller not being delegated to users
# by default, level 1's I/O priority, which one log line names.
user_manager() {
    loginctl enable-linger nobody || fail "linger refused" || return
    wait_for 60 user_ready ||
        fail "no service manager for nobody: $(systemctl status --no-pager user@65534.service 2>&1 | tail -n 3)" ||
        return
    since=$(date +%s)
    spawn setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_RUNTIME_DIR=/run/user/65534 \
        kadence run --intensity-cpu 1 --intensity-io 1 --key userkey sh -c 'while :; do :; done'
    wait_for 120 scope_entered "$VM_PID" >/dev/null ||
        fail "never in a scope: $(cat "/tmp/spawn.$VM_SPAWNED.log")" || return
    group=$(sed -n 's,^0::,,p' "/proc/$VM_PID/cgroup")
    echo "in $group"
    case $group in
    /user.slice/user-65534.slice/user@65534.service/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-userkey.slice/kadence-*.scope) ;;
    *) fail "not in nobody's slice of the key" || return ;;
    esac
    io=$(ionice -p "$VM_PID")
    [ "$io" = "best-effort: prio $(level_ioprio 1)" ] || fail "I/O priority $io" || return
    sleep 1
    logged=$(journal_since "$since")
    echo "$logged"
    [ "$logged" = "failed to apply limits: the caller's service manager has no io controller to limit the disks with; applied instead: best-effort I/O priority $(level_ioprio 1)" ] ||
        fail "not the one line" || return
    # status, as root, finds the run in nobody's manager.
    kadence status userkey
    kadence status --json userkey | grep -q "\"owner\": \"user@65534.service\".*\"pids\": \[$VM_PID\]" ||
        fail "status --json does not show the run" || return
    near "$(cpu_share "$VM_PID")" "$(level_cpu 1)" 1.5 "% of a CPU through nobody's service manager"
}

# The same caller when its service manager was given the io controller too: the disk rates hold
# in its slice, and nothing is logged.
user_manager_io() {
    mkdir -p /etc/systemd/system/user@65534.service.d
    printf '[Service]\nDelegate=pids memory cpu io\n' >/etc/systemd/system/user@65534.service.d/io.conf
    systemctl daemon-reload && loginctl enable-linger nobody && systemctl restart user@65534.service ||
        fail "no restart" || return
    wait_for 60 user_ready || fail "no service manager for nobody" || return
    # The raw disk, readable by everyone for the while.
    mode=$(stat -c %a /dev/$DISK)
    chmod o+r /dev/$DISK
    since=$(date +%s)
    spawn setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_RUNTIME_DIR=/run/user/65534 \
        kadence run --intensity-cpu 7 --intensity-io 1 --key userio dd if=/dev/$DISK of=/dev/null bs=64k iflag=direct
    wait_for 120 scope_entered "$VM_PID" >/dev/null ||
        fail "never in a scope: $(cat "/tmp/spawn.$VM_SPAWNED.log"); logged: $(journal_since "$since")" || return
    rate=$(read_rate "$VM_PID")
    logged=$(journal_since "$since")
    chmod "$mode" /dev/$DISK
    rm -r /etc/systemd/system/user@65534.service.d
    systemctl daemon-reload
    [ -z "$logged" ] || fail "logged: $logged" || return
    near_pct "$rate" "$(level_bps 1)" 5 "B/s through nobody's service manager"
}

# The bus daemon is stopped: as root the run reaches systemd over its private socket, and the
# run gets its scope all the same.
no_bus() {
    systemctl stop dbus.socket dbus.service
    since=$(date +%s)
    out=$(run_at 1 1 nobus cat /proc/self/cgroup 2>&1)
    status=$?
    systemctl start dbus.socket dbus.service
    # systemd itself reconnects to the bus; later checks need it there.
    wait_for 20 busctl status org.freedesktop.systemd1 >/dev/null
    logged=$(journal_since "$since")
    [ $status -eq 0 ] || fail "status $status: $out" || return
    case $out in "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-nobus.slice/kadence-"*.scope) ;;
    *) fail "run in $out; logged: $logged" || return ;; esac
    ! echo "$logged" | grep -q "failed to apply" || fail "logged: $logged" || return
    echo "with the bus stopped, run in ${out#0::}, nothing logged"
}

# The bus stops answering: the run gives up at its deadline and the command runs.
hung_bus() {
    bus=$(systemctl show -P MainPID dbus.service)
    since=$(date +%s)
    kill -STOP "$bus"
    clock_cs
    t0=$VM_T
    out=$(run_at 1 1 hung sh -c 'echo ran' 2>&1)
    clock_cs
    t1=$VM_T
    kill -CONT "$bus"
    sleep 1
    logged=$(journal_since "$since")
    [ "$out" = ran ] || fail "output '$out'" || return
    echo "$logged" | grep -q "^failed to apply limits: could not join a systemd scope: systemd did not answer within 20 seconds" ||
        fail "not logged: $logged" || return
    [ $((t1 - t0)) -le 2500 ] || fail "the command ran after $(((t1 - t0) / 100)) s" || return
    echo "command ran after $(((t1 - t0) / 100)) s with the bus stopped; logged: $(echo "$logged" | tail -n 1)"
}

journal_record() {
    since=$(date +%s)
    run_at 1 1 'a-.-b' true
    sleep 1
    rec=$(journalctl -q -t kadence --since "@$since" -o export | grep -a -E '^(PRIORITY|SYSLOG_IDENTIFIER|SYSLOG_PID|_PID|MESSAGE)=')
    echo "$rec"
    echo "$rec" | grep -qx 'PRIORITY=5' || fail "priority is not 5" || return
    echo "$rec" | grep -qx 'SYSLOG_IDENTIFIER=kadence' || fail "tag is not kadence" || return
    echo "$rec" | grep -q '^SYSLOG_PID=[0-9]' || fail "no pid" || return
    echo "journalctl -t kadence: priority 5, tag kadence, $(echo "$rec" | grep '^SYSLOG_PID=')"
}

# Start-to-exec on the scope path against systemd-run --scope with the same limits in the same
# slice: 21 runs of each in turns (which goes first alternates), each timed from its start to the
# command's first instruction (vm-start-lag); the medians and their ratio, at most 0.8: a run
# speaks D-Bus itself where systemd-run first loads its libraries. Then the parts, mean wall times
# of 10 runs each: lsblk, one D-Bus round trip (busctl GetUnit), a bare true.
cost() {
    n=10
    # The slice made by each first, untimed.
    start_kadence >/dev/null && start_systemd_run >/dev/null || return
    start_turns 21 kadence systemd_run || return
    clock_cs && t2=$VM_T
    repeat $n lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT >/dev/null
    clock_cs && t4=$VM_T
    repeat $n busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 \
        org.freedesktop.systemd1.Manager GetUnit s Velmora-Scan-cost.slice >/dev/null
    clock_cs && t5=$VM_T
    repeat $n /usr/bin/true
    clock_cs && t6=$VM_T
    echo "lsblk $(((t4 - t2) * 10 / n)) ms, busctl GetUnit $(((t5 - t4) * 10 / n)) ms," \
        "bare true $(((t6 - t5) * 10 / n)) ms"
    start_medians kadence systemd_run "scope path" "systemd-run --scope with the same limits" 0.8
}

# cost's two kinds of runs, at level 1; systemd-run with level 1's limits as properties.
start_kadence() {
    vm-start-lag kadence run --intensity-cpu 1 --intensity-io 1 --key cost vm-start-lag --now ||
        fail "run failed"
}
start_systemd_run() {
    set -- -p "CPUQuota=$(level_cpu 1)%"
    for d in vda vdb; do
        for p in IOReadBandwidthMax IOWriteBandwidthMax; do
            set -- "$@" -p "$p=/dev/block/$(devnum $d) $(level_bps 1)"
        done
        for p in IOReadIOPSMax IOWriteIOPSMax; do
            set -- "$@" -p "$p=/dev/block/$(devnum $d) $(level_iops 1)"
        done
    done
    vm-start-lag systemd-run -q --scope --slice=Velmora-Scan-cost.slice "$@" vm-start-lag --now ||
        fail "systemd-run failed"
}

# scope_ended UNIT: systemd no longer knows the scope.
scope_ended() { [ "$(systemctl show -P LoadState "$1")" = not-found ]; }

# A key whose bytes systemd escapes in unit names: status and clean find the slices run made,
# and the commands clean prints, run by a shell, stop them.
escaped_key() {
    key='sp ace-ü'
    spawn_run 2 3 "$key" sleep 60
    out=$(kadence status "$key")
    status=$?
    echo "$out"
    [ $status -eq 0 ] || fail "status exit $status" || return
    # The row names the slices as systemd does.
    echo "$out" | G='Velmora-Scan-sp\x20ace.slice/Velmora-Scan-sp\x20ace-\xc3\xbc.slice' P=$VM_PID \
        awk '$1 == ENVIRON["G"] && $2 == "cgroup2" && $3 == "2/3" && $NF == ENVIRON["P"] { f = 1 }
            END { exit !f }' || fail "no row of the key's slice with pid $VM_PID" || return
    json=$(kadence status --json "$key") || fail "status --json failed" || return
    echo "$json" | grep -q "\"pids\": \[$VM_PID\]" || fail "no pid in: $json" || return
    scope=$(sed -n 's,^0::.*/,,p' "/proc/$VM_PID/cgroup")
    stop "$VM_PID"
    # The scope goes once its process has: until then it keeps the slices.
    wait_for 10 scope_ended "$scope" >/dev/null
    # The key's slice, then the one above it, each with the command that stops it.
    for k in "$key" 'sp ace'; do
        out=$(kadence clean "$k")
        echo "$out"
        [ "$(echo "$out" | grep -c '^systemd owns .*: systemctl stop ')" = 1 ] ||
            fail "not one command for '$k'" || return
        echo "$out" | sed 's/^[^:]*: //' | sh || fail "the printed command failed" || return
    done
    left=$(find "$BASE" -maxdepth 1 -name 'Velmora-Scan-sp*')
    [ -z "$left" ] || fail "left: $left" || return
    echo "status, status --json and clean found 'sp ace-ü'; clean's commands stopped both slices"
}

# set changes the running key's slice through systemd: the busy loop goes from level 1's share
# to level 5's, the reader from level 1's rate to level 2's, the same processes throughout.
sd_set_cpu() {
    spawn_run 1 7 sdset sh -c 'while :; do :; done'
    pid=$VM_PID
    near "$(cpu_share "$pid")" "$(level_cpu 1)" 1 "% before set" || return
    kadence set --intensity-cpu 5 sdset || fail "set failed" || return
    quota=$(systemctl show -P CPUQuotaPerSecUSec Velmora-Scan-sdset.slice)
    [ "$quota" = "$(quota_ms 5)" ] || fail "quota $quota" || return
    [ -d "/proc/$pid" ] || fail "the job is gone" || return
    # Within 2 points, as in the v2 guest: 75.66-76.00 % alone, 73.94 % once late in a full run
    # under a loaded emulator.
    near "$(cpu_share "$pid")" "$(level_cpu 5)" 2 "% after set, pid $pid, $quota"
}

sd_set_io() {
    spawn_run 7 1 sdsetio dd if=/dev/$DISK of=/dev/null bs=64k iflag=direct
    pid=$VM_PID
    near_pct "$(read_rate "$pid")" "$(level_bps 1)" 5 "B/s before set" || return
    kadence set --intensity-io 2 sdsetio || fail "set failed" || return
    systemctl show -P IOReadBandwidthMax Velmora-Scan-sdsetio.slice |
        grep -q "/dev/block/$(devnum $DISK) $(level_bps 2)" || fail "no new read rate" || return
    near_pct "$(read_rate "$pid")" "$(level_bps 2)" 5 "B/s after set, pid $pid"
}

# pause freezes the key's slice and a sub-key's with it; the CPU the key uses after pause returns
# is nothing, and resume lets both run again. Prints how long each call took.
sd_pause() {
    spawn_run 2 7 sdp sh -c 'while :; do :; done'
    spawn_run 2 7 sdp-sub sh -c 'while :; do :; done'
    dir=$BASE/Velmora-Scan-sdp.slice
    pause_key sdp "$dir" 1 || return
    paused_ms=$VM_MS paused_us=$VM_V
    state=$(systemctl show -P FreezerState Velmora-Scan-sdp.slice)
    grep -qx 'frozen 1' "$dir/Velmora-Scan-sdp-sub.slice/cgroup.events" ||
        fail "the sub-key is not frozen" || return
    kadence status sdp | grep -q ' paused ' || fail "status does not say paused" || return
    clock_cs && t2=$VM_T
    kadence resume sdp || fail "resume failed" || return
    clock_cs && t3=$VM_T
    echo "pause took $paused_ms ms, resume $(((t3 - t2) * 10)) ms;" \
        "$paused_us us of CPU in the second after pause; slice $state"
    [ "$state" = frozen ] || fail "FreezerState $state" || return
    [ "$paused_us" -lt 10000 ] || fail "used $paused_us us while paused" || return
    # The two jobs share the key's limit again, the sub-key's slice being inside it.
    near "$(cg_cpu_share "$dir")" "$(level_cpu 2)" 1 "% of a CPU for both, resumed"
}

# pause from inside the key's own slice would freeze itself: refused, nothing frozen.
sd_pause_self() {
    out=$(run_at 7 7 sdself kadence pause sdself 2>&1)
    status=$?
    echo "$out"
    [ $status = 1 ] || fail "exit $status" || return
    echo "$out" | grep -q '^pause: key sdself.slice: its group holds this process' ||
        fail "not refused" || return
    [ "$(systemctl show -P FreezerState Velmora-Scan-sdself.slice)" = running ] ||
        fail "the slice is not running" || return
}

sd_no_group() {
    out=$(kadence set --intensity-cpu 2 sdnone 2>&1)
    [ $? -eq 1 ] && [ "$out" = "set: no group for key sdnone.slice" ] || fail "$out" || return
    echo "$out"
}

# --- Containers ------------------------------------------------------------------------------

# vm-container NAME VIEW COMMAND...: runs COMMAND as a container runtime under systemd runs a
# container's processes: in a group of their own (ctr in the delegated scope NAME.scope, whose
# other processes sit in a sibling group), in new cgroup, mount and PID namespaces with their own
# cgroup2 mount, whose root is that group, and a sleep beside COMMAND at that root. VIEW: own (a
# tmpfs over /run: no systemd in sight), ro (that, with the cgroup mount read-only) or host-run
# (the host's /run/systemd stays visible, as a bind mount would show it). Prints the sleep's group
# after COMMAND, as "other GROUP". A script, so that spawn can start it.
cat >/tmp/vm-container <<'EOF'
#!/bin/sh
name=$1 view=$2
shift 2
systemd-run -q --scope -p Delegate=yes --unit "$name" sleep 600 &
holder=$!
trap 'kill $holder' EXIT
until systemctl is-active -q "$name.scope"; do sleep 0.1; done
scope=/sys/fs/cgroup$(systemctl show -P ControlGroup "$name.scope")
mkdir "$scope/holder" "$scope/ctr" && echo $holder >"$scope/holder/cgroup.procs" &&
    echo "+cpu +io" >"$scope/cgroup.subtree_control" || exit 99
# shellcheck disable=SC2016 # the inner shells expand their own arguments
unshare --pid --fork --kill-child --mount-proc sh -c 'echo $$ >"$0/cgroup.procs" || exit 99
    inner=$1
    shift
    exec unshare --cgroup --mount --propagation private sh -c "$inner" sh "$@"' "$scope/ctr" '
        view=$1
        shift
        if [ "$view" = ro ]; then opts=-oro; else opts=-orw; fi
        umount -l /sys/fs/cgroup && mount -t cgroup2 "$opts" cgroup2 /sys/fs/cgroup || exit 99
        [ "$view" = host-run ] || mount -t tmpfs tmpfs /run || exit 99
        sleep 300 &
        other=$!
        "$@"
        status=$?
        echo "other $(cat /proc/$other/cgroup)"
        kill $other
        exit $status' "$view" "$@"
EOF
chmod +x /tmp/vm-container
container() { /tmp/vm-container "$@"; }

# The command of a container run prints its priorities and group.
# shellcheck disable=SC2016 # expanded by the container's shell
CTR_SELF='echo "nice $(nice)"; echo "ionice $(ionice)"; echo "group $(cat /proc/self/cgroup)"'

# Without consent the root's processes stay: level 1's priorities stand in, one log line says
# why and what was applied, and no group is made.
container_refused() {
    out=$(container ctr-refused own kadence run --intensity-cpu 1 --intensity-io 1 --key ctr \
        sh -c "$CTR_SELF" 2>&1)
    echo "$out"
    instead="applied instead: nice $(level_nice 1), best-effort I/O priority $(level_ioprio 1)"
    [ "$(echo "$out" | grep -c 'kadence\|failed\|cgroup not found')" = 1 ] &&
        echo "$out" | grep -q "failed to apply limits: could not create cgroup: the container's cgroup root /sys/fs/cgroup holds its processes, .*; $instead\$" ||
        fail "not the one line" || return
    echo "$out" | grep -qx "nice $(level_nice 1)" && echo "$out" | grep -qx "ionice best-effort: prio $(level_ioprio 1)" &&
        echo "$out" | grep -qx "group 0::/" || fail "not at level 1's priorities in the root" || return
    echo "level 1's priorities, one line, the command at the container's root"
}

container_read_only() {
    out=$(container ctr-ro ro kadence run --intensity-cpu 1 --intensity-io 1 --key ctr \
        sh -c "$CTR_SELF" 2>&1)
    echo "$out"
    echo "$out" | grep -q "failed to apply limits: could not create cgroup: the cgroup tree at /sys/fs/cgroup is mounted read-only (a container's view); applied instead: nice $(level_nice 1)" ||
        fail "no line" || return
    echo "$out" | grep -qx "nice $(level_nice 1)" || fail "not at level 1's nice value" || return
}

# The host's /run/systemd in sight: its systemd does not run this namespace, so the command stays
# in the container's group.
container_host_systemd() {
    out=$(container ctr-hostrun host-run kadence run --intensity-cpu 1 --intensity-io 1 --key ctr \
        sh -c "$CTR_SELF" 2>&1)
    echo "$out"
    echo "$out" | grep -qx "group 0::/" || fail "the command left the container's group" || return
    echo "$out" | grep -qx "nice $(level_nice 1)" || fail "not at level 1's nice value" || return
    echo "the command stays at the container's root, at level 1's nice value"
}

scope_active() { systemctl is-active -q "$1" || return 1; }
# ctr_group UNIT: the key ctr's group of the container in UNIT, seen from the host.
ctr_group() {
    echo "/sys/fs/cgroup$(systemctl show -P ControlGroup "$1")/ctr/Velmora.slice/Scan.slice/ctr.slice"
}
# ctr_joined GROUP: the job is in the group's leaf.
ctr_joined() { [ -n "$(cat "$1/run/cgroup.procs" 2>/dev/null)" ]; }

# With consent (KADENCE_CONTAINER=nest) the root's processes move into a leaf, and the job gets
# level 1's real limits.
container_nest_cpu() {
    spawn /tmp/vm-container ctr-nest-cpu own env KADENCE_CONTAINER=nest kadence run --intensity-cpu 1 \
        --intensity-io 7 --key ctr sh -c 'while :; do :; done'
    wait_for 60 scope_active ctr-nest-cpu.scope || fail "no scope" || return
    group=$(ctr_group ctr-nest-cpu.scope)
    wait_for 60 ctr_joined "$group" ||
        fail "the job never joined $group: $(cat "/tmp/spawn.$VM_SPAWNED.log")" || return
    root=${group%/Velmora.slice/Scan.slice/ctr.slice}
    leaf=$(wc -l <"$root/leaf/cgroup.procs")
    [ "$leaf" -ge 2 ] && [ -z "$(cat "$root/cgroup.procs")" ] ||
        fail "$leaf processes in the leaf; root holds $(cat "$root/cgroup.procs")" || return
    echo "the container's other processes ($leaf) run in ${root#/sys/fs/cgroup}/leaf"
    near "$(cg_cpu_share "$group")" "$(level_cpu 1)" 1.5 "% of a CPU in the container's group"
}

container_nest_io() {
    spawn /tmp/vm-container ctr-nest-io own env KADENCE_CONTAINER=nest kadence run --intensity-cpu 7 \
        --intensity-io 1 --key ctr dd if=/dev/$DISK of=/dev/null bs=64k iflag=direct
    wait_for 60 scope_active ctr-nest-io.scope || fail "no scope" || return
    group=$(ctr_group ctr-nest-io.scope)
    wait_for 60 ctr_joined "$group" ||
        fail "the job never joined $group: $(cat "/tmp/spawn.$VM_SPAWNED.log")" || return
    near_pct "$(cg_io_rate "$group" $DISK rbytes)" "$(level_bps 1)" 5 "B/s read in the container's group"
}

# --- Checks, in order -------------------------------------------------------------------------

check guest guest
check scope_cgroup scope_cgroup
check slice_properties slice_properties
for level in 1 2 3 4 5 6 7; do measure "cpu_share_$level" cpu_level $level; done
for level in 1 2; do measure "direct_read_$level" io_level $level; done
check slice_update slice_update
check nested_keys nested_keys
check many_runs many_runs
check scope_gone scope_gone
check kadence_run kadence_run
check status_views status_views
check refused_property refused_property
check non_root non_root
check user_manager user_manager
check user_manager_io user_manager_io
check no_bus no_bus
check hung_bus hung_bus
check journal_record journal_record
check escaped_key escaped_key
check sd_set_cpu sd_set_cpu
check sd_set_io sd_set_io
check sd_pause sd_pause
check sd_pause_self sd_pause_self
check sd_no_group sd_no_group
check container_refused container_refused
check container_read_only container_read_only
check container_host_systemd container_host_systemd
measure container_nest_cpu container_nest_cpu
measure container_nest_io container_nest_io
measure cost cost
# checks_aside: moves the checks' shell into a group of Velmora.slice, which holds the keys and
# so is never watched by a yield loop: what the checks do to start, watch and measure is not the
# host's work (under emulation a status call is 370 ms of CPU). Sets VM_HOME to the group it came
# from, in system.slice, where the foreground and the runs then start.
checks_aside() {
    systemctl start Velmora.slice || return
    read -r _self _ </proc/self/stat
    VM_HOME=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)
    mkdir -p /sys/fs/cgroup/Velmora.slice/checks || return
    undo "rmdir /sys/fs/cgroup/Velmora.slice/checks"
    echo "$_self" >/sys/fs/cgroup/Velmora.slice/checks/cgroup.procs || return
    undo "echo $_self >$VM_HOME/cgroup.procs"
}

# run --yield through the slice's properties: the foreground and the runs start in system.slice,
# beside the base slice, where the loop then lives as it would beside a real caller.
sd_yield_cpu() {
    checks_aside || return
    yield_cpu sdy "$BASE/Velmora-Scan-sdy.slice" "$VM_HOME"
}
sd_yield_io() {
    checks_aside || return
    yield_io sdyio "$BASE/Velmora-Scan-sdyio.slice" "$VM_HOME"
}
sd_yield_start() {
    checks_aside || return
    yield_start sdys 41
}
measure sd_yield_cpu sd_yield_cpu
measure sd_yield_io sd_yield_io
measure sd_yield_start sd_yield_start
# The whole disks the scope path limits come from sysfs: the same choice as lsblk's listing
# gives, with udev at work and the devices of the checks' own making (guest/lib.sh). Last, as the
# modules they load may be held after them.
check whole_disks_as_booted whole_disks_as_booted
check whole_disks_zram whole_disks_zram
check whole_disks_loop whole_disks_loop
check whole_disks_md whole_disks_md
check whole_disks_ram whole_disks_ram

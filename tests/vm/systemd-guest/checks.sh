#!/bin/sh
# The checks of the systemd guest, run by kadence-test.service as root with systemd as PID 1.
# Prints the plan "1..N", then "ok NAME detail" or "not ok NAME detail" per check; lines of a
# check's output before its last become "# " comments. Shares and rates are measured against
# the guest's clock, which runs true under emulation.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C

WARMUP=1      # seconds a workload runs before its measurement starts
WINDOW=4      # seconds of one measurement
DISK=vdb      # the raw scratch disk for O_DIRECT reads
BASE=/sys/fs/cgroup/Velmora.slice/Velmora-Scan.slice

# The checks' shell stays on the first CPU and the workloads may use both, so that its wake-ups
# take no time from a measured busy loop.
taskset -p -c 0 $$ >/dev/null

ONLY=
for word in $(cat /proc/cmdline); do
    case $word in kadence.only=*) ONLY=${word#kadence.only=} ;; esac
done

# --- Harness --------------------------------------------------------------------------------

selected() {
    [ -z "$ONLY" ] && return 0
    old_ifs=$IFS
    IFS=,
    for pattern in $ONLY; do
        # shellcheck disable=SC2254
        case $1 in $pattern)
            IFS=$old_ifs
            return 0
            ;;
        esac
    done
    IFS=$old_ifs
    return 1
}

MODE=plan
COUNT=0
check() {
    name=$1
    shift
    selected "$name" || return 0
    if [ $MODE = plan ]; then
        COUNT=$((COUNT + 1))
        return 0
    fi
    : >/tmp/pids
    echo "# $name at $(cut -d ' ' -f 1 /proc/uptime) s"
    out=$("$@" 2>&1)
    status=$?
    while read -r pid; do kill -KILL "$pid" 2>/dev/null; done </tmp/pids
    detail=$(printf '%s\n' "$out" | tail -n 1)
    printf '%s\n' "$out" | sed '$d' | sed 's/^/# /'
    if [ $status -eq 0 ]; then echo "ok $name $detail"; else echo "not ok $name $detail"; fi
}

fail() {
    echo "$*"
    return 1
}

# spawn COMMAND...: starts COMMAND in the background, output in /tmp/spawn.log; sets PID.
spawn() {
    taskset -c 0,1 "$@" >/tmp/spawn.log 2>&1 &
    PID=$!
    echo $PID >>/tmp/pids
    [ "$1" != systemd-join ] || started $PID
}

# uptime_cs: the guest's clock in centiseconds.
uptime_cs() {
    read -r up _ </proc/uptime
    echo $((${up%.*} * 100 + 1${up#*.} - 100))
}

# started PID: waits until a run of the driver is in its scope and has become its command. The
# background child is first the shell, then taskset, then the driver, so the name alone says
# nothing until the scope is there.
started() {
    tries=0
    until { grep -q '[.]scope$' "/proc/$1/cgroup" && [ "$(cat "/proc/$1/comm")" != systemd-join ]; } 2>/dev/null ||
        [ ! -d "/proc/$1" ] || [ $tries -ge 1200 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}

# rate FILE_READER PID: growth per second of a counter over WINDOW seconds after WARMUP.
cpu_ns() { read -r v _ <"/proc/$1/schedstat" && echo "$v"; }
read_bytes() { sed -n 's/^read_bytes: //p' "/proc/$1/io"; }
rate() {
    sleep $WARMUP
    v0=$("$1" "$2") t0=$(uptime_cs)
    sleep $WINDOW
    v1=$("$1" "$2") t1=$(uptime_cs)
    awk -v dv=$((v1 - v0)) -v dt=$((t1 - t0)) 'BEGIN { printf "%.3f\n", dv * 100 / dt }'
}

near() { # VALUE TARGET POINTS UNIT
    awk -v v="$1" -v t="$2" -v d="$3" -v u="$4" 'BEGIN {
        printf "%s%s (want %s%s +-%s)\n", v, u, t, u, d; exit !(v >= t - d && v <= t + d) }'
}
near_pct() { # VALUE TARGET PERCENT UNIT
    awk -v v="$1" -v t="$2" -v p="$3" -v u="$4" 'BEGIN {
        printf "%.0f %s = %.1f%% of %s (want +-%s%%)\n", v, u, v * 100 / t, t, p
        exit !(v >= t * (1 - p / 100) && v <= t * (1 + p / 100)) }'
}

# The tables of the levels, 1..7.
cpu_percent() { echo 20 34 48 62 76 90 100 | cut -d ' ' -f "$1"; }
io_bps() { echo 1048576 2097152 5242880 7340032 10485760 12582912 314572800 | cut -d ' ' -f "$1"; }
io_iops() { echo 1024 2048 3072 4096 5120 6144 7168 | cut -d ' ' -f "$1"; }

# at KEY CPU_LEVEL IO_LEVEL: the driver's arguments for a run at these levels, as in
# `systemd-join $(at KEY 1 2) COMMAND...`, which joins the scope and becomes COMMAND.
at() {
    echo "$1 $(cpu_percent "$2") $(io_bps "$3") $(io_iops "$3")"
}


devnum() { cat "/sys/block/$1/dev"; }

# journal_since EPOCH: the tool's records since then.
journal_since() { journalctl -q -t kadence --since "@$1" -o cat 2>/dev/null; }

# --- Checks ---------------------------------------------------------------------------------

guest() {
    [ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm)" || return
    [ -d /run/systemd/system ] || fail "no /run/systemd/system" || return
    grep -q "^cgroup2 /sys/fs/cgroup cgroup2 " /proc/mounts || fail "no cgroup2 at /sys/fs/cgroup" || return
    read -r controllers </sys/fs/cgroup/cgroup.controllers
    for c in cpu io; do
        case " $controllers " in *" $c "*) ;; *) fail "root offers '$controllers'" || return ;; esac
    done
    for d in vda vdb; do
        [ -b "/dev/block/$(devnum $d)" ] || fail "no /dev/block/$(devnum $d)" || return
    done
    echo "systemd $(systemctl --version | head -n 1 | cut -d ' ' -f 2) is PID 1;" \
        "root offers $controllers; udev links in /dev/block"
}

scope_cgroup() {
    out=$(systemd-join $(at on-demand 1 1) cat /proc/self/cgroup 2>&1) || fail "run failed: $out" || return
    echo "$out"
    case $out in
    "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-on.slice/Velmora-Scan-on-demand.slice/kadence-"*.scope)
        echo "run in ${out#0::}" ;;
    *) fail "run in '$out'" ;;
    esac
}

slice_properties() {
    systemd-join $(at props 3 2) true || fail "run failed" || return
    slice=Velmora-Scan-props.slice
    show=$(systemctl show "$slice" -p CPUQuotaPerSecUSec -p IOReadBandwidthMax \
        -p IOWriteBandwidthMax -p IOReadIOPSMax -p IOWriteIOPSMax -p Transient)
    echo "$show"
    dir=$BASE/Velmora-Scan-props.slice
    echo "cpu.max: $(cat "$dir/cpu.max")"
    cat "$dir/io.max"
    echo "$show" | grep -qx 'CPUQuotaPerSecUSec=480ms' || fail "quota not 480ms" || return
    echo "$show" | grep -qx 'Transient=yes' || fail "slice is not transient" || return
    for d in vda vdb; do
        n=$(devnum $d)
        echo "$show" | grep -q "^IOReadBandwidthMax=.*/dev/block/$n 2097152" ||
            fail "no read bandwidth for $n" || return
        echo "$show" | grep -q "^IOWriteIOPSMax=.*/dev/block/$n 2048" ||
            fail "no write IOPS for $n" || return
        grep -qx "$n rbps=2097152 wbps=2097152 riops=2048 wiops=2048" "$dir/io.max" ||
            fail "io.max lacks $n" || return
    done
    [ "$(cat "$dir/cpu.max")" = "48000 100000" ] || fail "cpu.max is $(cat "$dir/cpu.max")" || return
    echo "slice at CPU 3 / I/O 2: 480ms per s, both disks at 2097152 B/s and 2048 IOPS"
}

cpu_level() {
    level=$1
    spawn systemd-join $(at "cpu$level" "$level" 7) sh -c 'while :; do :; done'
    near "$(rate cpu_ns "$PID" | awk '{ printf "%.2f", $1 / 1e7 }')" "$(cpu_percent "$level")" 1 "%"
}

io_level() {
    level=$1
    spawn systemd-join $(at "io$level" 7 "$level") dd if=/dev/$DISK of=/dev/null bs=64k iflag=direct
    near_pct "$(rate read_bytes "$PID")" "$(io_bps "$level")" 5 B/s
}

# A second run under the key with other levels changes the slice for every run in it.
slice_update() {
    systemd-join $(at upd 1 1) true || fail "first run failed" || return
    first=$(cat $BASE/Velmora-Scan-upd.slice/cpu.max)
    spawn systemd-join $(at upd 5 3) sh -c 'while :; do :; done'
    share=$(rate cpu_ns "$PID" | awk '{ printf "%.2f", $1 / 1e7 }')
    second=$(cat $BASE/Velmora-Scan-upd.slice/cpu.max)
    io=$(grep "^$(devnum $DISK) " $BASE/Velmora-Scan-upd.slice/io.max)
    echo "first cpu.max $first, then $second; $io"
    [ "$first" = "20000 100000" ] && [ "$second" = "76000 100000" ] ||
        fail "cpu.max went from '$first' to '$second'" || return
    [ "$io" = "$(devnum $DISK) rbps=5242880 wbps=5242880 riops=3072 wiops=3072" ] ||
        fail "io.max is '$io'" || return
    near "$share" 76 1 "%"
}

nested_keys() {
    spawn systemd-join $(at a 1 1) sleep 30
    outer=$PID
    spawn systemd-join $(at a-b 2 1) sleep 30
    inner=$PID
    sleep 3
    co=$(cat /proc/$outer/cgroup) ci=$(cat /proc/$inner/cgroup)
    echo "a: $co"
    echo "a-b: $ci"
    case $co in "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-a.slice/kadence-"*.scope) ;;
    *) fail "a runs in $co" || return ;; esac
    case $ci in "0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-a.slice/Velmora-Scan-a-b.slice/kadence-"*.scope) ;;
    *) fail "a-b runs in $ci" || return ;; esac
    qa=$(systemctl show -P CPUQuotaPerSecUSec Velmora-Scan-a.slice)
    qb=$(systemctl show -P CPUQuotaPerSecUSec Velmora-Scan-a-b.slice)
    [ "$qa" = 200ms ] && [ "$qb" = 340ms ] || fail "quotas $qa and $qb" || return
    echo "a and a-b run at once, each in a scope of its slice (200ms, 340ms)"
}

many_runs() {
    since=$(date +%s)
    i=0
    while [ $i -lt 20 ]; do
        systemd-join $(at many 2 2) sh -c 'cat /proc/self/cgroup; sleep 20' >/tmp/many.$i 2>&1 &
        echo $! >>/tmp/pids
        i=$((i + 1))
    done
    # Every run has printed its group once it ran, in a scope or not. Twenty helpers at once in
    # an emulated guest on a busy host take long; the wait only bounds a hang.
    deadline=$(($(uptime_cs) + 24000))
    while [ "$(cat /tmp/many.* 2>/dev/null | grep -c '^0::')" -lt 20 ] && [ "$(uptime_cs)" -lt $deadline ]; do
        sleep 1
    done
    in=$(cat /tmp/many.* | grep -c "^0::/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-many.slice/kadence-.*\.scope$")
    scopes=$(cat /tmp/many.* | grep "^0::/Velmora.slice/" | sort -u | wc -l)
    cat /tmp/many.* | grep -v "^0::/Velmora.slice/" | sort | uniq -c | head -n 5
    journal_since "$since" | sort | uniq -c | head -n 5
    rm -f /tmp/many.*
    [ "$in" = 20 ] && [ "$scopes" = 20 ] || fail "$in of 20 runs in the slice, $scopes scopes" || return
    echo "20 runs at once, 20 scopes in Velmora-Scan-many.slice"
}

scope_gone() {
    out=$(systemd-join $(at gone 1 1) cat /proc/self/cgroup) || fail "run failed" || return
    scope=${out##*/}
    sleep 1
    state=$(systemctl show -P LoadState "$scope")
    left=$(ls -d $BASE/Velmora-Scan-gone.slice/kadence-* 2>/dev/null | wc -l)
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
    [ "$quota" = 340ms ] || fail "quota $quota" || return
    echo "kadence show: cgroup2; kadence run in ${out#0::} (340ms)"
}

# How a job looks to systemctl and systemd-cgls (printed for the manual page).
status_views() {
    spawn systemd-join $(at on-demand 2 3) sleep 60
    systemctl status --no-pager --lines=0 Velmora-Scan-on-demand.slice | sed 's/[[:space:]]*$//'
    scope=$(sed -n 's,^0::.*/,,p' /proc/$PID/cgroup)
    systemctl status --no-pager --lines=0 "$scope" | sed 's/[[:space:]]*$//'
    systemd-cgls --no-pager /Velmora.slice
    [ -n "$scope" ] && systemctl is-active -q "$scope" || fail "no active scope" || return
    echo "job in $scope, shown under Velmora-Scan-on-demand.slice"
}


refused_property() {
    since=$(date +%s)
    out=$(systemd-join refused 0 1048576 1024 sh -c 'echo ran; exit 7' 2>&1)
    status=$?
    sleep 1
    logged=$(journal_since "$since")
    echo "$logged"
    [ $status = 7 ] && [ "$out" = ran ] || fail "status $status, output '$out'" || return
    echo "$logged" | grep -q "^failed to apply limits: could not join a systemd scope: .*org.freedesktop.DBus.Error.InvalidArgs" ||
        fail "not logged: $logged" || return
    echo "command ran (status 7), logged: $(echo "$logged" | tail -n 1)"
}

non_root() {
    since=$(date +%s)
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups systemd-join nonroot 20 1048576 1024 sh -c 'echo ran; exit 3' 2>&1)
    status=$?
    sleep 1
    logged=$(journal_since "$since")
    [ $status = 3 ] && [ "$out" = ran ] || fail "status $status, output '$out'" || return
    echo "$logged" | grep -q "^failed to apply limits: could not join a systemd scope: " ||
        fail "not logged: $logged" || return
    echo "command ran (status 3), logged: $(echo "$logged" | tail -n 1)"
}

no_bus() {
    systemctl stop dbus.socket dbus.service
    since=$(date +%s)
    out=$(systemd-join $(at nobus 1 1) sh -c 'echo ran; exit 4' 2>&1)
    status=$?
    systemctl start dbus.socket dbus.service
    # systemd itself reconnects to the bus; later checks need it there.
    tries=0
    until busctl status org.freedesktop.systemd1 >/dev/null 2>&1 || [ $tries -ge 100 ]; do
        sleep 0.2
        tries=$((tries + 1))
    done
    logged=$(journal_since "$since")
    [ $status = 4 ] && [ "$out" = ran ] || fail "status $status, output '$out'" || return
    echo "$logged" | grep -q "^failed to apply limits: could not join a systemd scope: connect to the system bus" ||
        fail "not logged: $logged" || return
    echo "command ran (status 4), logged: $(echo "$logged" | tail -n 1)"
}

# The bus stops answering: the helper gives up at its deadline and the command runs.
hung_bus() {
    bus=$(systemctl show -P MainPID dbus.service)
    since=$(date +%s)
    kill -STOP "$bus"
    t0=$(uptime_cs)
    out=$(systemd-join $(at hung 1 1) sh -c 'echo ran' 2>&1)
    t1=$(uptime_cs)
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
    systemd-join 'a-.-b' 1 1048576 1024 true
    sleep 1
    rec=$(journalctl -q -t kadence --since "@$since" -o export | grep -a -E '^(PRIORITY|SYSLOG_IDENTIFIER|SYSLOG_PID|_PID|MESSAGE)=')
    echo "$rec"
    echo "$rec" | grep -qx 'PRIORITY=5' || fail "priority is not 5" || return
    echo "$rec" | grep -qx 'SYSLOG_IDENTIFIER=kadence' || fail "tag is not kadence" || return
    echo "$rec" | grep -q '^SYSLOG_PID=[0-9]' || fail "no pid" || return
    echo "journalctl -t kadence: priority 5, tag kadence, $(echo "$rec" | grep '^SYSLOG_PID=')"
}

# Start-to-exec: mean wall time of runs of true on the scope path, next to systemd-run --scope
# with the same limits in the same slice; and the parts: lsblk, the helper alone (the slice
# exists), one D-Bus round trip (busctl GetUnit), a bare true.
cost() {
    n=10
    systemd-join $(at cost 1 1) true
    set -- -p CPUQuota=20%
    for d in vda vdb; do
        for p in IOReadBandwidthMax IOWriteBandwidthMax; do
            set -- "$@" -p "$p=/dev/block/$(devnum $d) 1048576"
        done
        for p in IOReadIOPSMax IOWriteIOPSMax; do
            set -- "$@" -p "$p=/dev/block/$(devnum $d) 1024"
        done
    done
    systemd-run -q --scope --slice=Velmora-Scan-cost.slice "$@" true || fail "systemd-run failed" || return
    t0=$(uptime_cs)
    i=0; while [ $i -lt $n ]; do systemd-join $(at cost 1 1) true; i=$((i + 1)); done
    t1=$(uptime_cs)
    i=0; while [ $i -lt $n ]; do systemd-run -q --scope --slice=Velmora-Scan-cost.slice "$@" true; i=$((i + 1)); done
    t2=$(uptime_cs)
    i=0; while [ $i -lt $n ]; do lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT >/dev/null; i=$((i + 1)); done
    t3=$(uptime_cs)
    spawn sleep 120
    i=0; while [ $i -lt $n ]; do
        /usr/libexec/kadence/kadence-systemd Velmora-Scan-cost.slice $PID 200000 1048576 1024 \
            "/dev/block/$(devnum vda)" "/dev/block/$(devnum vdb)"
        i=$((i + 1))
    done
    t4=$(uptime_cs)
    i=0; while [ $i -lt $n ]; do busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager GetUnit s Velmora-Scan-cost.slice >/dev/null; i=$((i + 1)); done
    t5=$(uptime_cs)
    i=0; while [ $i -lt $n ]; do /usr/bin/true; i=$((i + 1)); done
    t6=$(uptime_cs)
    echo "lsblk $(((t3 - t2) * 10 / n)) ms, kadence-systemd alone $(((t4 - t3) * 10 / n)) ms," \
        "busctl GetUnit $(((t5 - t4) * 10 / n)) ms, bare true $(((t6 - t5) * 10 / n)) ms"
    echo "start-to-exec per run: scope path $(((t1 - t0) * 10 / n)) ms," \
        "systemd-run --scope $(((t2 - t1) * 10 / n)) ms with the same limits"
}

# --- Run ---------------------------------------------------------------------------------

all_checks() {
    check guest guest
    check scope_cgroup scope_cgroup
    check slice_properties slice_properties
    for level in 1 2 3 4 5 6 7; do check "cpu_share_$level" cpu_level $level; done
    for level in 1 2; do check "direct_read_$level" io_level $level; done
    check slice_update slice_update
    check nested_keys nested_keys
    check many_runs many_runs
    check scope_gone scope_gone
    check kadence_run kadence_run
    check status_views status_views
    check refused_property refused_property
    check non_root non_root
    check no_bus no_bus
    check hung_bus hung_bus
    check journal_record journal_record
    check cost cost
}

MODE=plan
all_checks
echo "1..$COUNT"
echo "# checks start at $(cut -d ' ' -f 1 /proc/uptime) s of guest uptime"
MODE=run
all_checks
echo "# checks end at $(cut -d ' ' -f 1 /proc/uptime) s of guest uptime"

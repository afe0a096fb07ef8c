# shellcheck shell=bash
# The host side shared by the guests' drivers (tests/vm/run, tests/vm/systemd-run): options,
# messages, timing, work and cache, package fetch, module staging, archives, the files every guest
# gets, and the boot with its console and summary. Sourced after the driver sets VM_TAG (its name
# in messages).

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) # tests/vm
# Times for the summary: the start (host clock in microseconds), and seconds as the run goes.
total_start=${EPOCHREALTIME/./}
fetch_seconds=0
image_seconds=0

# The guests' third disk (vdc) behaves like a slow disk: throttled by the emulator, where the
# others are files in the host's page cache that show no contention at all.
# shellcheck disable=SC2034 # the drivers' drive options
YIELD_DISK_THROTTLE=throttling.bps-total=41943040,throttling.iops-total=600

die() {
    echo "$VM_TAG: $*" >&2
    exit 2
}
# skip TOOL PACKAGE: a missing tool skips the test (exit 77), except under CI, where it fails.
skip() {
    [ "${CI:-}" = true ] && die "$1 is missing (apt-get install $2)"
    echo "SKIP: $1 is not installed (apt-get install $2)"
    exit 77
}

# host_options ARG...: the options both drivers take, as the comment at the top of the driver
# says (from "# Usage" to "# Exit"). Sets build (absolute; default: where the binary given lies,
# else build), kadence (absolute; default: the build's), only, work, cache, timeout and keep.
host_options() {
    build=${KADENCE_BUILD:-}
    kadence=${KADENCE_BINARY:-}
    only=
    work=
    cache=
    timeout=900
    keep=0
    while [ $# -gt 0 ]; do
        case $1 in
        --build) build=$2 && shift ;;
        --kadence) kadence=$2 && shift ;;
        --only) only=$2 && shift ;;
        --work) work=$2 && shift ;;
        --cache) cache=$2 && shift ;;
        --timeout) timeout=$2 && shift ;;
        --keep) keep=1 ;;
        *)
            sed -n '/^# Usage/,/^# Exit/p' "$0" | sed 's/^# \{0,1\}//' >&2
            exit 2
            ;;
        esac
        shift
    done
    if [ -z "$build" ]; then
        build=$here/../../build
        [ -z "$kadence" ] || build=$(dirname "$kadence")
    fi
    [ -d "$build" ] || die "no build tree at $build (build it, or pass --build)"
    build=$(cd "$build" && pwd)
    kadence=${kadence:-$build/kadence}
    [ -x "$kadence" ] || die "no kadence binary at $kadence (build it, or pass --kadence)"
    kadence=$(cd "$(dirname "$kadence")" && pwd)/$(basename "$kadence")
    [ -x "$build/kadence_levels" ] || die "no kadence_levels in $build (build it)"
    [ -x "$build/disks_bench" ] || die "no disks_bench in $build (build it)"
}

# since VAR START_US [END_US]: VAR becomes the seconds from START_US to END_US (default: now),
# host clock readings in microseconds (${EPOCHREALTIME/./}), without a fork.
since() {
    local end=${3:-${EPOCHREALTIME/./}}
    local d=$((end - $2))
    printf -v "$1" '%d.%02d' $((d / 1000000)) $((d % 1000000 / 10000))
}

# work_and_cache: `work` becomes an absolute directory (a temporary one, temporary_work=1, when
# none was given) and `cache` the writable cache (default: $KADENCE_VM_CACHE, else
# ${XDG_CACHE_HOME:-~/.cache}/kadence-vm; in `work` when that cannot be written).
work_and_cache() {
    temporary_work=0
    if [ -n "$work" ]; then
        mkdir -p "$work" && work=$(cd "$work" && pwd)
    else
        work=$(mktemp -d "${TMPDIR:-/tmp}/kadence-$VM_TAG.XXXXXX")
        temporary_work=1
    fi
    [ -n "${KADENCE_VM_CACHE:-}" ] && cache=${cache:-$KADENCE_VM_CACHE}
    cache=${cache:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/kadence-vm}
    if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
        echo "# $VM_TAG: cannot write $cache; caching in $work/cache"
        cache=$work/cache
        mkdir -p "$cache"
    fi
    cache=$(cd "$cache" && pwd)
}

# --- Fetch: Debian packages unpacked once into the cache, never installed ---------------------

# apt-get download drops to the _apt user, who cannot write into a root-owned cache.
apt_options=()
[ "$(id -u)" = 0 ] && apt_options=(-o APT::Sandbox::User=root)

# fetch_package PACKAGE DIR: unpacks the Debian package into DIR unless that was done before;
# `fetched` says whether anything was downloaded.
fetched=cached
fetch_package() {
    local package=$1 dir=$2 tmp
    [ -f "$dir/.unpacked" ] && return 0
    fetched=downloaded
    tmp=$(mktemp -d "$cache/fetch.XXXXXX")
    if ! (cd "$tmp" && apt-get download "${apt_options[@]}" "$package") >"$tmp/log" 2>&1; then
        # A machine that never read the package lists finds nothing: read them once as root.
        [ "$(id -u)" = 0 ] || { cat "$tmp/log" >&2; die "apt-get download $package failed"; }
        apt-get update -qq >>"$tmp/log" 2>&1
        (cd "$tmp" && apt-get download "${apt_options[@]}" "$package") >>"$tmp/log" 2>&1 ||
            { cat "$tmp/log" >&2; die "apt-get download $package failed"; }
    fi
    dpkg-deb -x "$tmp"/*.deb "$tmp/root"
    rm -rf "$dir"
    mv "$tmp/root" "$dir"
    touch "$dir/.unpacked"
    rm -rf "$tmp"
}

# kernel_package: the versioned package behind the cloud kernel's meta-package.
kernel_package() {
    local name
    name=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    if [ -z "$name" ] && [ "$(id -u)" = 0 ]; then
        apt-get update -qq >/dev/null 2>&1
        name=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    fi
    [ -n "$name" ] || die "apt-cache knows no linux-image-cloud-amd64 (run apt-get update)"
    echo "$name"
}

# fetch_kernel_and_busybox: both in the cache (the caller holds the cache's lock); sets kernel,
# kernel_version, modules (the kernel's module tree), busybox and fetch_seconds.
fetch_kernel_and_busybox() {
    local start
    start=${EPOCHREALTIME/./}
    [ -f "$cache/kernel/.unpacked" ] || fetch_package "$(kernel_package)" "$cache/kernel"
    fetch_package busybox-static "$cache/busybox"
    since fetch_seconds "$start"
    busybox=$cache/busybox/bin/busybox
    kernel=$(find "$cache/kernel/boot" -name 'vmlinuz-*' | sort | head -n 1)
    kernel_version=${kernel##*/vmlinuz-}
    modules=$cache/kernel/lib/modules/$kernel_version/kernel
}

# --- Images ---------------------------------------------------------------------------------

# cpio_of DIR OUT: the newc archive the kernel unpacks, of everything in DIR.
cpio_of() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) >"$2"
}

# stage_module NAME DIR: the module NAME, uncompressed, in DIR, after the modules it depends on;
# appends their names in load order to DIR/order.
stage_module() {
    local name=$1 dir=$2 file dep
    [ -f "$dir/$name.ko" ] && return 0
    file=$(find "$modules" -name "$name.ko*" | head -n 1)
    [ -n "$file" ] || die "no module $name in $modules"
    mkdir -p "$dir"
    case $file in
    *.ko.xz) xz -dc "$file" ;;
    *.ko.zst) zstd -dc "$file" ;;
    *.ko.gz) gzip -dc "$file" ;;
    *) cat "$file" ;;
    esac >"$dir/$name.ko"
    # No modules.dep comes with the package; every module names its dependencies itself.
    for dep in $(tr '\0' '\n' <"$dir/$name.ko" | sed -n 's/^depends=//p' | tr , ' '); do
        stage_module "$dep" "$dir"
    done
    echo "$name" >>"$dir/order"
}

# stage_disk_modules DIR: in DIR, the modules of the block devices the whole-disk checks make
# (zram with its default compressor, loop, md with raid1, RAM disks), as far as the kernel has
# them as modules; the checks load them (load_module) and unload them afterwards. One the kernel
# lacks is left out, and the check that needs it says so.
stage_disk_modules() {
    local name
    for name in zram lzo-rle loop md-mod raid1 brd; do
        if [ -n "$(find "$modules" -name "$name.ko*" | head -n 1)" ]; then
            stage_module "$name" "$1"
        fi
    done
}

# stage_guest_library DIR: the guest library and the level table of the build in DIR, where
# both guests' checks read them (/vm), and the optional disks' modules in DIR/modules.
stage_guest_library() {
    mkdir -p "$1"
    cp "$here/guest/lib.sh" "$1/"
    "$build/kadence_levels" >"$1/levels.sh" || die "kadence_levels failed"
    stage_disk_modules "$1/modules"
}

# build_workloads DIR [NAME...]: the workloads of guest/src (those NAMEs, else all), which a shell
# loop cannot drive fast enough, built static into DIR.
build_workloads() {
    local dir=$1 source name
    shift
    if (($# == 0)); then
        for source in "$here"/guest/src/*.c; do set -- "$@" "$(basename "$source" .c)"; done
    fi
    for name; do
        "${CC:-cc}" -static -O2 -Wall -Wextra -Werror -o "$dir/$name" "$here/guest/src/$name.c" ||
            die "cannot build $name (a C compiler and a static libc are needed)"
    done
}

# --- Boot -----------------------------------------------------------------------------------

# boot_guest MEMORY_MIB APPEND QEMU_ARG...: boots the kernel with the initramfs $work/initrd.cpio
# under qemu (two CPUs, the serial line as the console, killed after $timeout s), the kernel
# command line APPEND (plus kadence.only=... for --only), the further qemu arguments (the disks)
# after the rest. Prints the guest's plan, results and "# " lines as they come, everything in
# $work/console.log with the seconds since the start; then the guest_clock check (the guest's
# time against the host's over the checks, when they last 20 s or more), the times and
# "N passed, M failed". Exits 1 when a check failed or is missing or the guest hung, else 0.
boot_guest() {
    # Software emulation unless KADENCE_VM_ACCEL says otherwise: the checks' bounds were measured
    # under it, and a nested KVM may fail to emulate an instruction of the guest's kernel.
    local memory=$1 append="console=ttyS0 panic=-1 tsc=reliable $2" accel=${KADENCE_VM_ACCEL:-tcg}
    shift 2
    [ -z "$only" ] || append+=" kadence.only=$only"
    local qemu=(qemu-system-x86_64 -nodefaults -display none -serial stdio -no-reboot -m "$memory"
        -smp 2 -accel "$accel" -kernel "$kernel" -initrd "$work/initrd.cpio" -append "$append" "$@")

    echo "# $VM_TAG: kernel $kernel_version, $accel, $(basename "$kadence") from $(dirname "$kadence")"
    local line stamp offset plan='' passed=0 failed=0 boot_seconds='' checks_host0='' checks_guest0=''
    local clock_line='' guest1 boot_start
    boot_start=${EPOCHREALTIME/./}
    : >"$work/console.log"
    while IFS= read -r line; do
        stamp=${EPOCHREALTIME/./}
        line=${line%$'\r'}
        since offset "$boot_start" "$stamp"
        printf '%s %s\n' "$offset" "$line" >>"$work/console.log"
        case $line in
        "# init at "*) boot_seconds=$offset && echo "$line" ;;
        "# checks start at "*)
            checks_host0=$stamp
            checks_guest0=${line#\# checks start at }
            checks_guest0=${checks_guest0%% *}
            echo "$line"
            ;;
        "# checks end at "*)
            # The measurements count guest time, so the guest's clock must run true. The host's
            # reading of the serial line lags by milliseconds: compare long runs only.
            if [ -n "$checks_host0" ] && [ $((stamp - checks_host0)) -ge 20000000 ]; then
                guest1=${line#\# checks end at }
                clock_line=$(awk -v h="$((stamp - checks_host0))" -v g0="$checks_guest0" \
                    -v g1="${guest1%% *}" 'BEGIN {
                        h /= 1e6
                        r = (g1 - g0) / h * 100
                        printf "%s guest_clock %.2f s of guest time in %.2f s of host time (%.2f%%, want +-2%%)\n",
                            (r >= 98 && r <= 102) ? "ok" : "not ok", g1 - g0, h, r }')
            fi
            echo "$line"
            ;;
        1..*) plan=${line#1..} && echo "$line" ;;
        "ok "*) passed=$((passed + 1)) && echo "$line" ;;
        "not ok "*) failed=$((failed + 1)) && echo "$line" ;;
        "# "*) echo "$line" ;;
        esac
    done < <(
        set +e
        timeout -k 10 "$timeout" "${qemu[@]}" </dev/null 2>"$work/qemu.err"
        echo $? >"$work/qemu.status"
    )
    local checks_seconds=0 total status expected problems=() problem
    [ -z "$checks_host0" ] || since checks_seconds "$checks_host0" "$stamp"

    status=$(cat "$work/qemu.status")
    [ "$status" = 124 ] && problems+=("the guest did not power off within $timeout s")
    expected=${plan:-0}
    if [ -n "$clock_line" ]; then
        echo "$clock_line"
        expected=$((expected + 1))
        case $clock_line in ok*) passed=$((passed + 1)) ;; *) failed=$((failed + 1)) ;; esac
    fi
    if [ -z "$plan" ]; then
        problems+=("the guest printed no plan (no 1..N line)")
    elif [ $((passed + failed)) -ne "$expected" ]; then
        problems+=("$((passed + failed)) results for $expected checks")
    fi
    [ "$status" = 0 ] || [ "$status" = 124 ] || problems+=("qemu exited with status $status")

    since total "$total_start"
    echo "# $VM_TAG: fetch ${fetch_seconds} s ($fetched), images ${image_seconds} s," \
        "boot to /init ${boot_seconds:-?} s, checks ${checks_seconds} s, total ${total} s"
    [ "$temporary_work" = 1 ] && [ "$keep" = 0 ] ||
        echo "# $VM_TAG: the console's whole output is in $work/console.log"
    if [ ${#problems[@]} -gt 0 ] || [ $failed -gt 0 ]; then
        for problem in "${problems[@]}"; do echo "$VM_TAG: $problem"; done
        echo "--- last lines of the console and of qemu's error output"
        tail -n 40 "$work/console.log"
        cat "$work/qemu.err"
        echo "$passed passed, $((failed + ${#problems[@]})) failed"
        exit 1
    fi
    echo "$passed passed, 0 failed"
}

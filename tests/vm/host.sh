# The host side shared by the guests' drivers (tests/vm/run, tests/vm/systemd-run), sourced after
# they set VM_TAG (their name in messages), `work` and `cache` (from --work and --cache, may be
# empty) and `keep`.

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

# Host clock readings in microseconds, and elapsed times in seconds, without a fork.
now_us() { printf -v "$1" '%s' "${EPOCHREALTIME/./}"; }
# since VAR START_US [END_US]: VAR becomes the seconds from START_US to END_US (default: now).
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
    now_us start
    [ -f "$cache/kernel/.unpacked" ] || fetch_package "$(kernel_package)" "$cache/kernel"
    fetch_package busybox-static "$cache/busybox"
    since fetch_seconds "$start"
    busybox=$cache/busybox/bin/busybox
    kernel=$(ls "$cache"/kernel/boot/vmlinuz-* | head -n 1)
    kernel_version=${kernel##*/vmlinuz-}
    modules=$cache/kernel/lib/modules/$kernel_version/kernel
}

# --- Images ---------------------------------------------------------------------------------

# cpio_of DIR OUT: the newc archive the kernel unpacks, of everything in DIR.
cpio_of() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) >"$2"
}

# stage_module NAME STAGE: the module NAME, uncompressed, in STAGE/lib/modules, after the modules
# it depends on; appends their names in load order to STAGE/lib/modules/order.
stage_module() {
    local name=$1 stage=$2 file dep
    [ -f "$stage/lib/modules/$name.ko" ] && return 0
    file=$(find "$modules" -name "$name.ko*" | head -n 1)
    [ -n "$file" ] || die "no module $name in $modules"
    case $file in
    *.ko.xz) xz -dc "$file" ;;
    *.ko.zst) zstd -dc "$file" ;;
    *.ko.gz) gzip -dc "$file" ;;
    *) cat "$file" ;;
    esac >"$stage/lib/modules/$name.ko"
    # No modules.dep comes with the package; every module names its dependencies itself.
    for dep in $(tr '\0' '\n' <"$stage/lib/modules/$name.ko" | sed -n 's/^depends=//p' | tr , ' '); do
        stage_module "$dep" "$stage"
    done
    echo "$name" >>"$stage/lib/modules/order"
}

#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks its metadata, its contents
# and the manual page; runs lintian when it is installed.
# Usage: check_package.sh <build dir> <source dir>. Exit status 77 means skipped (no dpkg-deb).
set -euo pipefail

build=$(cd "${1:?usage: check_package.sh <build dir> <source dir>}" && pwd)
src=$(cd "${2:?usage: check_package.sh <build dir> <source dir>}" && pwd)

if ! command -v dpkg-deb >/dev/null; then
    echo "SKIP: dpkg-deb is not installed"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The manual page: mandoc's lint, or groff with every warning, whichever is installed.
page=$src/docs/kadence.1
if command -v mandoc >/dev/null; then
    echo "+ mandoc -T lint -W all $page"
    mandoc -T lint -W all "$page" || fail "mandoc reports problems in the manual page"
elif command -v groff >/dev/null; then
    echo "+ groff -ww -man -z $page"
    out=$(groff -ww -man -z "$page" 2>&1) || fail "groff fails on the manual page"
    [[ -z $out ]] || fail "groff warns about the manual page: $out"
else
    fail "neither mandoc nor groff is installed to check the manual page"
fi

# The package, built into a directory of its own so that the build tree's copy stays as it is.
echo "+ cmake --build $build --target kadence kadence_manpage kadence_changelog"
cmake --build "$build" --target kadence kadence_manpage kadence_changelog >/dev/null
echo "+ cpack --config $build/CPackConfig.cmake -B $work/out"
(cd "$build" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    find "$work/out" -name '*.log' -exec tail -n 30 {} + 2>/dev/null
    echo "FAIL: cpack could not build the package"
    exit 1
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$work/out/kadence_${version}_amd64.deb
if [[ ! -f $deb ]]; then
    ls -l "$work/out"
    echo "FAIL: no package named kadence_${version}_amd64.deb"
    exit 1
fi
echo "package: $(basename "$deb")"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == kadence ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == amd64 ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == admin ]] || fail "Section is '$(field Section)'"
[[ $(field Priority) == optional ]] || fail "Priority is '$(field Priority)'"
[[ $(field Maintainer) == *'<'*@*'>' ]] || fail "Maintainer has no address: '$(field Maintainer)'"
description=$(field Description)
[[ $(head -n 1 <<<"$description") == "run a command at a reduced CPU and disk I/O intensity" ]] ||
    fail "the synopsis is '$(head -n 1 <<<"$description")'"
(($(wc -l <<<"$description") > 1)) || fail "the description has no extended part"
depends=$(field Depends)
needed=(util-linux)
# A statically linked binary needs no library package, and carries a lintian override instead.
static=0
[[ $(readelf -d "$build/kadence") == *NEEDED* ]] || static=1
((static)) || ! command -v dpkg-shlibdeps >/dev/null || needed+=(libc6 libstdc++6 libgcc-s1)
for pkg in "${needed[@]}"; do
    [[ ", $depends" == *", $pkg"[\ ,]* || ", $depends" == *", $pkg" ]] ||
        fail "Depends lacks $pkg: $depends"
done

# Contents: every entry owned by root, with the usual modes.
dpkg-deb --contents "$deb" >"$work/contents"
declare -A want=(
    [./usr/bin/kadence]=-rwxr-xr-x
    [./usr/share/man/man1/kadence.1.gz]=-rw-r--r--
    [./usr/share/bash-completion/completions/kadence]=-rw-r--r--
    [./usr/share/zsh/vendor-completions/_kadence]=-rw-r--r--
    [./usr/share/doc/kadence/copyright]=-rw-r--r--
    [./usr/share/doc/kadence/changelog.gz]=-rw-r--r--
)
((static)) && want[./usr/share/lintian/overrides/kadence]=-rw-r--r--
while read -r mode owner _ _ _ path _; do
    [[ $owner == root/root ]] || fail "$path is owned by $owner"
    if [[ $mode == d* ]]; then
        [[ $mode == drwxr-xr-x ]] || fail "directory $path has mode $mode"
        continue
    fi
    if [[ -n ${want[$path]-} ]]; then
        [[ $mode == "${want[$path]}" ]] || fail "$path has mode $mode, not ${want[$path]}"
        unset "want[$path]"
    else
        fail "unexpected file $path"
    fi
done <"$work/contents"
for path in "${!want[@]}"; do fail "$path is missing"; done

# The files themselves.
dpkg-deb --extract "$deb" "$work/root"
root=$work/root/usr
if command -v readelf >/dev/null; then
    readelf -S "$root/bin/kadence" | grep -qE '\.(symtab|debug_info)' &&
        fail "the binary is not stripped"
fi
"$root/bin/kadence" show >/dev/null || fail "the packaged binary fails to run show"
man=$root/share/man/man1/kadence.1.gz
# gzip -9n: maximum compression flag (byte 8 = 2), no file name (flag bit 3 clear), no time.
header=$(od -An -tu1 -N10 "$man" | tr -s ' ')
read -r id1 id2 _ flags m1 m2 m3 m4 xfl _ <<<"$header"
[[ $id1 == 31 && $id2 == 139 ]] || fail "kadence.1.gz is not gzip data"
((flags & 8)) && fail "kadence.1.gz stores a file name (not gzip -n)"
((m1 + m2 + m3 + m4 == 0)) || fail "kadence.1.gz stores a time stamp (not gzip -n)"
[[ $xfl == 2 ]] || fail "kadence.1.gz is not compressed with -9"
cmp -s <(gzip -dc "$man") "$page" || fail "kadence.1.gz differs from docs/kadence.1"
cmp -s "$root/share/bash-completion/completions/kadence" "$src/contrib/bash-completion/kadence" ||
    fail "the packaged completion differs from contrib/bash-completion/kadence"

# lintian, when installed: no error; warnings are shown but do not fail the check.
if command -v lintian >/dev/null; then
    echo "+ lintian --fail-on error --display-info $(basename "$deb")"
    lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"
else
    echo "lintian is not installed: package policy not checked"
fi

if ((failures > 0)); then
    echo "package check: $failures failures"
    exit 1
fi
echo "package check: all passed"

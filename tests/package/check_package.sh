#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks its metadata, its contents
# and the manual page; builds it again from a second build tree of the same sources and compares
# the two byte for byte; checks what a plain cmake --install puts; runs lintian when installed.
# Usage: check_package.sh <build dir> <source dir>. Exit status 77 means skipped (no dpkg-deb).
set -euo pipefail
# The package's time must come from the sources by default, not from the caller.
unset SOURCE_DATE_EPOCH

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

# package <build dir> <output dir>: builds the package of a build tree into a directory of its
# own, so that the build tree's copy stays as it is, and sets deb to its path.
package() {
    local tree=$1 out=$2
    echo "+ cmake --build $tree --target kadence kadence_manpage kadence_changelog"
    cmake --build "$tree" -j"$(nproc)" --target kadence kadence_manpage kadence_changelog >/dev/null
    echo "+ cpack --config $tree/CPackConfig.cmake -B $out"
    (cd "$tree" && cpack --config "$tree/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1) || {
        cat "$out.log"
        find "$out" -name '*.log' -exec tail -n 30 {} + 2>/dev/null
        echo "FAIL: cpack could not build the package"
        exit 1
    }
    deb=$out/kadence_${version}_amd64.deb
    if [[ ! -f $deb ]]; then
        ls -l "$out"
        echo "FAIL: no package named kadence_${version}_amd64.deb"
        exit 1
    fi
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
package "$build" "$work/out"
echo "package: $(basename "$deb")"

# The same sources built again in another directory, with the settings of the first build that
# shape the binary: the package must come out the same byte for byte.
second=(-G "$(cache CMAKE_GENERATOR)" -DKADENCE_TESTS=OFF)
for name in CMAKE_BUILD_TYPE CMAKE_CXX_COMPILER CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS \
    KADENCE_STATIC KADENCE_SANITIZE KADENCE_MAINTAINER; do
    second+=("-D$name=$(cache "$name")")
done
echo "+ cmake -S $src -B $work/build2 ${second[*]}"
cmake -S "$src" -B "$work/build2" "${second[@]}" >"$work/build2.log" 2>&1 || {
    cat "$work/build2.log"
    echo "FAIL: the second build tree could not be configured"
    exit 1
}
first_deb=$deb
package "$work/build2" "$work/out2"
second_deb=$deb
deb=$first_deb
if ! cmp "$first_deb" "$second_deb"; then
    fail "two builds of the same sources give different packages"
    diff <(dpkg-deb --info "$first_deb") <(dpkg-deb --info "$second_deb") || true
    diff <(dpkg-deb --contents "$first_deb") <(dpkg-deb --contents "$second_deb") || true
    diff <(dpkg-deb --ctrl-tarfile "$first_deb" | tar -xO ./md5sums) \
        <(dpkg-deb --ctrl-tarfile "$second_deb" | tar -xO ./md5sums) || true
fi

# Every time in the package is the commit's, when the sources are a git checkout of their own.
if command -v git >/dev/null && top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) &&
    [[ $(realpath "$top") == "$(realpath "$src")" ]]; then
    epoch=$(git -C "$src" log -1 --format=%ct)
    stamp=$(TZ=UTC date -d "@$epoch" '+%F %T')
    while read -r _ _ _ day time path _; do
        [[ "$day $time" == "$stamp" ]] || fail "$path has the time $day $time, not $stamp of the commit"
    done < <(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time)
    [[ $(TZ=UTC ar tv "$deb") == *"$(TZ=UTC date -d "@$epoch" '+%b %e %H:%M %Y') debian-binary"* ]] ||
        fail "the package's archive header does not carry the commit's time: $(ar tv "$deb")"
fi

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
# A static binary names the sources of the C and C++ libraries it carries, with the versions
# installed here: those of the archives the compiler links in, as dpkg reports them.
built_using=$(field Built-Using)
if ((static)); then
    cxx=$(cache CMAKE_CXX_COMPILER)
    expected=$(for lib in libc.a libstdc++.a libgcc.a libgcc_eh.a; do
        owner=$(dpkg-query --search "$(realpath "$("$cxx" -print-file-name="$lib")")")
        dpkg-query --show --showformat='${source:Package} (= ${source:Version})\n' "${owner%%: *}"
    done | sort -u | paste -sd, | sed 's/,/, /g')
    [[ $built_using == "$expected" ]] || fail "Built-Using is '$built_using', not '$expected'"
    [[ $built_using == *"glibc (= "* && $built_using == *"gcc-"*" (= "* ]] ||
        fail "Built-Using names neither glibc nor gcc: '$built_using'"
else
    [[ -z $built_using ]] || fail "a dynamically linked binary has Built-Using: $built_using"
fi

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
# stripped <binary>: no symbol table, no debugging data, no compiler notes in .comment.
stripped() {
    local sections
    sections=$(readelf -S "$1")
    [[ $sections != *.symtab* && $sections != *.debug_* && $sections != *.comment* ]]
}
stripped "$root/bin/kadence" || fail "the packaged binary keeps symbols, debugging data or .comment"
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
cmp -s "$root/share/zsh/vendor-completions/_kadence" "$src/contrib/zsh-completion/_kadence" ||
    fail "the packaged zsh completion differs from contrib/zsh-completion/_kadence"

# A plain install puts what the package holds, stripped the same way, but not the lintian
# override: that belongs to the Debian package alone.
echo "+ DESTDIR=$work/destdir cmake --install $build --prefix /usr"
DESTDIR=$work/destdir cmake --install "$build" --prefix /usr >/dev/null
stripped "$work/destdir/usr/bin/kadence" ||
    fail "cmake --install puts a binary with symbols, debugging data or .comment"
installed=$(cd "$work/destdir" && find . -type f | sort)
packaged=$(cd "$work/root" && find . -type f ! -path ./usr/share/lintian/overrides/kadence | sort)
[[ $installed == "$packaged" ]] ||
    fail "cmake --install puts other files than the package: $(diff <(echo "$packaged") <(echo "$installed"))"

# lintian, when installed: no error and no warning; the informational and pedantic tags are
# shown (none for the static binary; a dynamic one lacks the hardening flags of a Debian build).
if command -v lintian >/dev/null; then
    echo "+ lintian --pedantic --display-info --fail-on error,warning $(basename "$deb")"
    lintian --pedantic --display-info --fail-on error,warning "$deb" ||
        fail "lintian reports errors or warnings"
else
    echo "lintian is not installed: package policy not checked"
fi

if ((failures > 0)); then
    echo "package check: $failures failures"
    exit 1
fi
echo "package check: all passed"

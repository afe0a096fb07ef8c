# shellcheck shell=bash
# Namespace helpers for the system tests, sourced inside `unshare --mount --propagation private`.
# Every mount made here disappears with the namespace.

# /sys/fs/cgroup becomes a tmpfs with no hierarchy at all: the nice method is chosen.
hide_cgroups() {
  mount -t tmpfs kadence-nocg /sys/fs/cgroup
}

# /sys/fs/cgroup becomes a tmpfs holding bind mounts of every cgroup v1 hierarchy except memory,
# so a process the tool moves stays in the memory group it started in.
hide_memory_cgroup() {
  cgroup_view bind_hierarchy
}
bind_hierarchy() { mount --bind "$1/$2" "/sys/fs/cgroup/$2"; }

# /sys/fs/cgroup becomes a tmpfs, and for every hierarchy of CGROUP_HIERARCHIES (set by the
# test harness: every hierarchy but memory; unset, as in the benchmarks: every v1 hierarchy there
# but memory) that the host mounts there, an empty directory /sys/fs/cgroup/NAME and a call
# "$1 SAVED NAME", SAVED holding the host's tree meanwhile.
cgroup_view() {
  local saved h hierarchies=${CGROUP_HIERARCHIES-}
  if [ -z "$hierarchies" ]; then
    for h in /sys/fs/cgroup/*; do
      [ "${h##*/}" != memory ] && [ "$(stat -f -c %T "$h")" = cgroupfs ] && hierarchies+=" ${h##*/}"
    done
  fi
  saved=$(mktemp -d /tmp/kadence-cg.XXXXXX)
  mount --rbind /sys/fs/cgroup "$saved"
  # The originals leave this namespace's mount table, which then lists each hierarchy once, as
  # on a host: tools that read /proc/mounts (libcgroup's) refuse the hidden duplicates.
  if mountpoint -q /sys/fs/cgroup; then umount -R -l /sys/fs/cgroup; fi
  mount -t tmpfs kadence-cg /sys/fs/cgroup
  for h in $hierarchies; do
    if [ -d "$saved/$h" ] && [ ! -L "$saved/$h" ] && mountpoint -q "$saved/$h"; then
      mkdir "/sys/fs/cgroup/$h"
      "$@" "$saved" "$h"
    fi
  done
  umount -R -l "$saved"
  rmdir "$saved"
}

# /sys/fs/cgroup keeps blkio and cpu directories, but no cgroup filesystem is mounted there. Fails,
# printing "mounted", when a cgroup mount outside /sys/fs/cgroup remains.
cgroup_dirs_without_mounts() {
  umount -R -l /sys/fs/cgroup
  mount -t tmpfs kadence-nocg /sys/fs/cgroup
  mkdir /sys/fs/cgroup/blkio /sys/fs/cgroup/cpu
  if awk '$(NF-2) == "cgroup"' /proc/self/mountinfo | grep -q .; then
    echo mounted
    return 1
  fi
}

# A tmpfs over /run, so a test can listen on /run/... (also /var/run/...) without touching the host.
private_run() {
  mount -t tmpfs kadence-run /run
}

# The stand-in system-log daemon, syslog_listener.py (LISTENER, which the harness sets), run by the
# system's python3 where there is one: `syslog_listener ARG...`, or `exec "$PY" "$LISTENER" ARG...`
# where its process id matters.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
syslog_listener() { "$PY" "$LISTENER" "$@"; }

# No system-log socket can be reached (a private /run, and the null device over /dev/log when
# that is a socket of its own), so the tool logs on standard error with its date header.
no_syslog() {
  private_run || return
  if [ -e /dev/log ]; then mount --bind /dev/null /dev/log || return; fi
}

# readerless_pipe: descriptor 4 becomes the write end of a pipe whose reader has gone.
readerless_pipe() {
  local d
  # The FIFO is opened both ways first, so that opening its write end does not block.
  # shellcheck disable=SC2094
  d=$(mktemp -d) && mkfifo "$d/p" && exec 3<>"$d/p" 4>"$d/p" 3<&- && rm -r "$d"
}

# /etc becomes a tmpfs holding a copy of itself without either release file (os-release,
# system-release); the copy goes with the namespace, the scratch mount point here.
etc_without_release_files() {
  local saved
  saved=$(mktemp -d /tmp/kadence-etc.XXXXXX) || return
  mount --bind /etc "$saved" &&
    mount -t tmpfs kadence-etc /etc &&
    cp -a "$saved"/. /etc/ &&
    umount "$saved" &&
    rmdir "$saved" &&
    rm -f /etc/os-release /etc/system-release
}

# Like hide_memory_cgroup, but each hierarchy seen at /sys/fs/cgroup/NAME is the host's group
# /NAME/$1 (made here, cpuset given the root's CPUs and memory nodes): the tool then sees a tree
# of its own, and what it lists or removes there cannot be another test's. The test removes the
# groups /NAME/$1 afterwards.
sandbox_cgroups() {
  cgroup_view bind_sandbox "$1"
}
bind_sandbox() {
  local sandbox=$1 saved=$2 h=$3
  mkdir -p "$saved/$h/$sandbox"
  if [ "$h" = cpuset ]; then
    cat "$saved/cpuset/cpuset.cpus" >"$saved/cpuset/$sandbox/cpuset.cpus"
    cat "$saved/cpuset/cpuset.mems" >"$saved/cpuset/$sandbox/cpuset.mems"
  fi
  mount --bind "$saved/$h/$sandbox" "/sys/fs/cgroup/$h"
}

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

# A tmpfs over /run, so a test can listen on /run/... (also /var/run/...) without touching the host.
private_run() {
  mount -t tmpfs kadence-run /run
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

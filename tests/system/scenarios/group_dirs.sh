# shellcheck shell=bash
# group_dirs.sh GROUP: for every hierarchy under /sys/fs/cgroup, has=NAME when it holds the group
# GROUP, else missing=NAME.
for h in /sys/fs/cgroup/*; do
  if [ -d "$h$1" ]; then echo "has=${h##*/}"; else echo "missing=${h##*/}"; fi
done

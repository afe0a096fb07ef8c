# shellcheck shell=bash
# own_streams.sh RUN...: RUN... a shell command that prints out=stdout on its standard output and
# err=stderr and what its descriptors 0, 1 and 2 are on its standard error, with standard input
# from /dev/zero, standard output to a file and standard error to a pipe. Prints what reached
# the pipe prefixed with "pipe-", file=FILE and the file's lines prefixed with "file-".
f=$(mktemp)
# shellcheck disable=SC2016 # the command's shell expands them
"$@" /bin/sh -c 'echo out=stdout; echo err=stderr >&2
  echo fd0=$(readlink /proc/$$/fd/0) fd1=$(readlink /proc/$$/fd/1) fd2=$(readlink /proc/$$/fd/2) >&2' \
  2>&1 >"$f" </dev/zero | sed 's/^/pipe-/'
echo "file=$f"
sed 's/^/file-/' "$f"
rm -f "$f"

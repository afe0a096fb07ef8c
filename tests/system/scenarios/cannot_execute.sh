# shellcheck shell=bash
# cannot_execute.sh CASE RUN...: runs RUN... COMMAND arg in /, where COMMAND is a command that
# cannot be executed: CASE "missing" (no such path), "bare-name" (a name on no PATH directory and
# not in the working directory), "directory", "no-execute-bit" (a script without execute bits) or
# "no-interpreter-line" (an executable script without one). Exits with the run's status.
d=$(mktemp -d)
printf 'echo ran\n' >"$d/noexec"
chmod 644 "$d/noexec"
printf 'echo ran\n' >"$d/script"
chmod 755 "$d/script"
case $1 in
missing) command=$d/missing ;;
bare-name) command=kadence-no-such-command ;;
directory) command=$d ;;
no-execute-bit) command=$d/noexec ;;
no-interpreter-line) command=$d/script ;;
*) echo "cannot_execute.sh: unknown case $1" >&2 && exit 2 ;;
esac
shift
cd / && "$@" "$command" arg
status=$?
rm -rf "$d"
exit $status

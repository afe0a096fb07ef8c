# shellcheck shell=bash
# parallel_runs.sh N ARGS_OF_I: starts runs 1 to N of the tool at once, run i as
# `"$KADENCE" run ARGS` with ARGS the shell text ARGS_OF_I evaluated for i (it may use $i and
# what the lines before defined; it ends with the command). Leaves run i's output, standard error and
# exit status in DIR/i.out, DIR/i.err and DIR/i.rc, then prints ms=WALL_TIME_OF_THE_BATCH and
# dir=DIR; the caller removes DIR.
d=$(mktemp -d)
args=()
start=$(date +%s%N)
for i in $(seq 1 "$1"); do
  eval "args=($2)"
  ("$KADENCE" run "${args[@]}" >"$d/$i.out" 2>"$d/$i.err"
    echo $? >"$d/$i.rc") &
done
wait
echo "ms=$((($(date +%s%N) - start) / 1000000))"
echo "dir=$d"

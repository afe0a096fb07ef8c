#!/usr/bin/env bash
# Checks the bash completion of kadence: COMPREPLY for a set of command lines, word by word.
# Usage: completion_test.sh <path of the completion script>
set -o pipefail

script=${1:?usage: completion_test.sh <completion script>}
# shellcheck source=/dev/null
source "$script" || exit 1

passed=0
failed=0

# complete_words <word>...: the last word is the one under the cursor (may be empty).
complete_words()
{
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _kadence
}

# expect <description> <expected reply, space-separated and sorted> <word>...
expect()
{
    local what=$1 want=$2
    shift 2
    complete_words "$@"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: words (%s)\n  want: %s\n  got:  %s\n' "$what" "$*" "$want" "$got"
    fi
}

# expect_has <description> <word that must be offered> <word>...
expect_has()
{
    local what=$1 want=$2
    shift 2
    complete_words "$@"
    local w
    for w in "${COMPREPLY[@]}"; do
        if [[ $w == "$want" ]]; then
            passed=$((passed + 1))
            return
        fi
    done
    failed=$((failed + 1))
    printf 'FAIL %s: words (%s)\n  want %s among %d replies\n' "$what" "$*" "$want" \
        "${#COMPREPLY[@]}"
}

levels='1 2 3 4 5 6 7'

expect 'action words' 'clean pause resume run set show status' kadence ''
expect 'action prefix' 'resume run' kadence r
expect 'action prefix of one' 'pause' kadence pa
expect 'unknown action completes nothing' '' kadence stats ''

expect 'run offers its flags' '--intensity-cpu --intensity-io --key --yield' kadence run ''
expect 'flags already given are not offered again' '--intensity-io' \
    kadence run --intensity-cpu 3 --in
expect 'one-dash flags count as given' '--intensity-io --key --yield' \
    kadence run -intensity-cpu 3 ''
expect 'the yield switch takes no next word' '--intensity-io --key' \
    kadence run --yield --intensity-cpu 3 -
expect_has 'the command after the yield switch and the flags' bash \
    kadence run --yield --intensity-cpu 3 --intensity-io 2 --key k ba
expect 'level values' "$levels" kadence run --key on-demand --intensity-cpu ''
expect 'level value prefix' '5' kadence run --intensity-io 5
expect 'level after = (split by COMP_WORDBREAKS)' "$levels" kadence run --intensity-io =
expect 'level prefix after =' '3' kadence run --intensity-io = 3
expect 'level in one word' '--intensity-cpu=1 --intensity-cpu=2 --intensity-cpu=3 --intensity-cpu=4 --intensity-cpu=5 --intensity-cpu=6 --intensity-cpu=7' \
    kadence run --intensity-cpu=
expect 'the key has no fixed values' '' kadence run --key ''
expect 'a value that looks like a flag is still the value' \
    '--intensity-cpu --intensity-io --yield' \
    kadence run --key --intensity-io -
expect 'all flags given: dash offers them again and --' \
    '-- --intensity-cpu --intensity-io --key --yield' \
    kadence run --key k --intensity-cpu 1 --intensity-io = 2 -

expect_has 'command names after the flags' echo \
    kadence run --intensity-cpu 3 --intensity-io 2 --key on-demand ech
expect_has 'command names after -- even with flags missing' bash kadence run -- ba
expect_has 'command names after flags with = in one word' bash \
    kadence run -intensity-cpu=3 -intensity-io=2 -key=x ''
expect_has 'a word that is no flag is the command' bash kadence run --key k ba

expect 'show offers only --key' '--key' kadence show -
expect 'show takes no command' '' kadence show --key k ''

expect 'status offers its switch and --key' '--json --key' kadence status -
expect 'clean offers its switch and --key' '--dry-run --key' kadence clean ''
expect 'a switch takes no next word' '--key' kadence clean --dry-run -
expect 'switch value after =' 'false true' kadence status --json = ''
expect 'switch value in one word' '--dry-run=true' kadence clean --dry-run=t
expect 'the key of status has no fixed values' '' kadence status --json on-demand ''
expect 'nothing after the key of clean' '' kadence clean k ''

expect 'set offers the level flags and --key' '--intensity-cpu --intensity-io --key' kadence set ''
expect 'set: the other level flag and --key after one level' '--intensity-io --key' \
    kadence set --intensity-cpu 5 -
expect 'set: level values' "$levels" kadence set --key on-demand --intensity-io ''
expect 'set: level value after =' '4' kadence set --intensity-cpu = 4
expect 'set: level in one word keeps the one dash' '-intensity-io=6' kadence set -intensity-io=6
expect 'set: the key has no fixed values' '' kadence set --intensity-cpu 3 --key ''
expect 'set: nothing after the key' '' kadence set --intensity-cpu 3 on-demand ''
expect 'set: no command names after the key' '' kadence set --intensity-io 2 on-demand ech
expect 'set: all flags given, a dash offers them again without --' \
    '--intensity-cpu --intensity-io --key' \
    kadence set --intensity-cpu 1 --intensity-io 1 --key k -
for action in pause resume; do
    expect "$action offers only --key" '--key' kadence "$action" ''
    expect "$action: no level flags" '--key' kadence "$action" --
    expect "$action: nothing after --key's value" '' kadence "$action" --key on-demand ''
    expect "$action: nothing after the key" '' kadence "$action" on-demand ''
    expect "$action: the key has no fixed values" '' kadence "$action" --key ''
done

# Inside the command's arguments: file names when bash-completion is not loaded...
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/report.txt" "$dir/result.log"
expect 'file names after the command' "$dir/report.txt $dir/result.log" \
    kadence run --key k --intensity-cpu 1 --intensity-io 1 cat "$dir/re"

# ...and the command's own completion through _command_offset when it is.
# shellcheck disable=SC2317 # called by the completion
_command_offset()
{
    COMPREPLY=("offset=$1" "words=${COMP_WORDS[*]:$1}")
}
expect 'the command'"'"'s completion after --' 'offset=5 words=ls -' \
    kadence run --key k -- ls -
expect 'the command'"'"'s completion after the flags' 'offset=9 words=tar -x' \
    kadence run --key k --intensity-cpu 1 --intensity-io = 1 tar -x
unset -f _command_offset

echo "completion: $passed passed, $failed failed"
((failed == 0))

# Sourced by the completion tests: `expect` drives the completion function
# named in $completion_function the way readline does (words, cursor word)
# and counts what it offers against what is wanted in $passes / $failures.

# expect "<offers, sorted, space-separated>" <word>... : the last word is the
# one being completed (possibly empty).
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$completion_function"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd' ' -)
    if [[ $got == "$want" ]]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        printf 'FAIL: %s\n  want: [%s]\n  got:  [%s]\n' "$*" "$want" "$got"
    fi
}

# Shared by the completion tests: runs the calling test again under devsim
# in a fresh sandbox (so the trees it reads are ones the test fills), and
# `expect`, which drives a completion function the way readline does.
# Source it with the completion function's name in $completion_function and
# the test's own arguments in "$@".

if [[ -z ${TARVEX_SIM_ROOT:-} ]]; then
    lib_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    sandbox=$(mktemp -d /tmp/tvx.XXXXXX)
    trap 'rm -rf "$sandbox"' EXIT
    "$lib_here/../../devsim/tarvex-sim" "$sandbox" -- bash "${BASH_SOURCE[1]}" "$@"
    exit
fi
root=$TARVEX_SIM_ROOT
failures=0 passes=0

# Domains written into the sandbox's sysfs tree directly.
domains=$root/sys/devices/tarvex/domains
add_domain() {  # add_domain <id> <name>
    mkdir -p "$domains/$1"
    printf '%s\n' "$2" >"$domains/$1/name"
}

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

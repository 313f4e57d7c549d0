# Shared by the completion tests: runs the calling test again under devsim
# in a fresh sandbox (so the trees it reads are ones the test fills), and
# brings `expect` (completion_expect.sh).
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

# shellcheck source=completion_expect.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_expect.sh"

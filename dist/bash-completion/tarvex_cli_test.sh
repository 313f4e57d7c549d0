#!/usr/bin/env bash
# Drives the completion function of tarvex_cli the way readline does (words,
# cursor word) and checks what it offers. It runs itself again under devsim
# in a fresh sandbox, so the sysfs tree it reads is one that this test fills.
# Usage: tarvex_cli_test.sh COMPLETION_FILE   ($TARVEX_DEVSIM_LIB: the preload)
set -uo pipefail

completion=$(realpath "$1")
completion_function=_tarvex_cli
# shellcheck source=completion_test_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_test_lib.sh" "$completion"

# Domains written into the sandbox directly, then seen through the fixed path:
# the real machine has no /sys/devices/tarvex, so reading them back proves the
# redirection is active.
add_domain 0 root
add_domain 3 guest0
add_domain 12 "web server"
if [[ "$(</sys/devices/tarvex/domains/3/name)" != guest0 ]]; then
    echo "FAIL: /sys/devices/tarvex is not redirected into $root"
    exit 1
fi

# shellcheck source=/dev/null
source "$completion"

# File options complete names in the current directory.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/system.cfg" "$files/sys.dtb" "$files/guest.cfg"
cd "$files" || exit 1

# Commands.
expect "--help --version debug disable display runningstate start stats stop" tarvex_cli ""
expect "disable display" tarvex_cli di
expect "start stats stop" tarvex_cli st
# Options per command, without those already given.
expect "--bin --gconf --pconf --type --vaddr" tarvex_cli start ""
expect "--bin --gconf --type --vaddr" tarvex_cli start --pconf system.cfg ""
expect "--cmd --dtb --gconf --initrd --kernel --pconf" tarvex_cli start --type linux ""
expect "--cmd --dtb --initrd" tarvex_cli start --type linux --kernel Image --gconf g.cfg --pconf p ""
expect "--id --name" tarvex_cli stop ""
expect "--name" tarvex_cli stop --id 3 ""
expect "--id --name" tarvex_cli runningstate ""
expect "--format --id --name" tarvex_cli stats ""
expect "--format" tarvex_cli display ""
expect "" tarvex_cli display --format json ""
expect "--enable -e" tarvex_cli debug ""
expect "" tarvex_cli disable ""
expect "" tarvex_cli dump ""
# Values.
expect "guest.cfg sys.dtb system.cfg" tarvex_cli start --pconf ""
expect "sys.dtb system.cfg" tarvex_cli start --type linux --dtb sy
expect "linux" tarvex_cli start --type ""
expect "0 12 3" tarvex_cli stop --id ""
expect "12" tarvex_cli stats --id 1
expect "guest0 root web server" tarvex_cli runningstate --name ""
expect "web server" tarvex_cli stop --name w
expect "0 1" tarvex_cli debug --enable ""
expect "json" tarvex_cli stats --id 3 --format ""
expect "" tarvex_cli start --vaddr ""

# No driver loaded: no domains, and no error.
rm -rf "$domains"
expect "" tarvex_cli stop --name ""
expect "" tarvex_cli stop --id ""

echo "$passes passed, $failures failed"
((failures == 0 && passes > 0))

#!/usr/bin/env bash
# Drives the completion function of tarvexctl the way readline does (words,
# cursor word) and checks what it offers. It runs itself again under devsim
# in a fresh sandbox, so the sysfs tree and /etc/tarvex it reads are ones
# this test fills.
# Usage: tarvexctl_test.sh COMPLETION_FILE   ($TARVEX_DEVSIM_LIB: the preload)
set -uo pipefail

completion=$(realpath "$1")
completion_function=_tarvexctl
# shellcheck source=completion_test_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_test_lib.sh" "$completion"

add_domain 0 root
add_domain 3 guest0
add_domain 12 "web server"
mkdir -p "$root/etc/tarvex/guests"
echo '{}' >"$root/etc/tarvex/guests/guest0.json"
echo '{}' >"$root/etc/tarvex/guests/linux1.json"
# The real machine has neither tree: reading them back proves the
# redirection is active.
if [[ "$(</sys/devices/tarvex/domains/3/name)" != guest0 || ! -e /etc/tarvex/guests/linux1.json ]]; then
    echo "FAIL: /sys/devices/tarvex or /etc/tarvex is not redirected into $root"
    exit 1
fi

# shellcheck source=/dev/null
source "$completion"

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/g.json" "$files/notes.txt"
cd "$files" || exit 1

expect "apply autostart check define disable doctor dump help info list metrics start stop undefine" tarvexctl ""
expect "define disable doctor dump" tarvexctl d
expect "--json" tarvexctl doctor --j
expect "apply autostart check define disable doctor dump help info list metrics start stop undefine" tarvexctl -v ""
expect "apply autostart check define disable doctor dump help info list metrics start stop undefine" tarvexctl --timeout 5 ""
expect "--all-autostart --help --timeout --verbose -h -v" tarvexctl start -
expect "--off" tarvexctl autostart --o
expect "--json" tarvexctl list --j
expect "--prune" tarvexctl apply --p
expect "--restart-changed" tarvexctl apply --r
expect "--textfile --timeout" tarvexctl metrics --t
# Names: defined guests, running domains (never the root), files.
expect "./g.json guest0 linux1" tarvexctl start ""
expect "./g.json" tarvexctl check ./
expect "guest0 linux1" tarvexctl undefine ""
expect "guest0 web server" tarvexctl stop ""
expect "web server" tarvexctl stop w
expect "guest0 linux1 web server" tarvexctl info ""
expect "g.json notes.txt" tarvexctl define ""
expect "g.json notes.txt" tarvexctl apply ""
expect "" tarvexctl dump guest0 ""
expect "start stop" tarvexctl help st

# No driver loaded, nothing defined: no names, and no error.
rm -rf "$domains" "$root/etc/tarvex"
expect "" tarvexctl stop ""
expect "" tarvexctl undefine ""

echo "$passes passed, $failures failed"
((failures == 0 && passes > 0))

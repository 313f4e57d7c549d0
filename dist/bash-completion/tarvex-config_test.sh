#!/usr/bin/env bash
# Drives the completion function of tarvex-config the way readline does
# (words, cursor word) and checks what it offers. It reads no fixed path, so
# it runs without devsim. Usage: tarvex-config_test.sh COMPLETION_FILE
set -uo pipefail

completion=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0 passes=0
# shellcheck source=/dev/null
source "$completion"

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/system.cfg" "$files/guest.cfg" "$files/desc.json" "$files/Image"
cd "$files" || exit 1

completion_function=_tarvex_config
# shellcheck source=completion_expect.sh
source "$here/completion_expect.sh"

# Commands.
expect "--help --version check new show" tarvex-config ""
expect "show" tarvex-config sh
# Files where a file goes, options when a dash starts the word.
expect "Image desc.json guest.cfg system.cfg" tarvex-config show ""
expect "guest.cfg" tarvex-config check gu
expect "--format" tarvex-config show system.cfg --
expect "--cmd --dtb --initrd --kernel" tarvex-config check guest.cfg -
expect "--cmd --initrd" tarvex-config check guest.cfg --kernel Image --dtb d.dtb --
expect "--from" tarvex-config new -
expect "" tarvex-config new --from desc.json --
# Values.
expect "json text" tarvex-config show system.cfg --format ""
expect "json" tarvex-config show --format j
expect "Image" tarvex-config check guest.cfg --kernel I
expect "desc.json" tarvex-config new --from d
expect "" tarvex-config check guest.cfg --cmd ""
expect "" tarvex-config --version ""

echo "$passes passed, $failures failed"
((failures == 0 && passes > 0))

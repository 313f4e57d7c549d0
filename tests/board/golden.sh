#!/usr/bin/env bash
# Runs the board scenario (scenario.sh) with the tree's programs on devsim
# and writes each step's transcript (output, then "(exit status N)") to
# OUT/golden/NAME, and the scenario's input files to OUT/files. The VM runs
# the same steps with the installed package on the tarvex_sim module and
# must print the same transcripts.
#
# Usage: tests/board/golden.sh BUILD_DIR OUT
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
out=$2
mkdir -p "$out/golden" "$out/files"
out=$(cd "$out" && pwd)

sandbox=$(mktemp -d /tmp/tarvex-board-golden.XXXXXX)
daemon_pid=""
cleanup() {
  if [[ -n $daemon_pid ]]; then
    kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

export TARVEX_DEVSIM_LIB=$build/devsim/libtarvex_devsim.so
sim() { "$repo/devsim/tarvex-sim" "$sandbox" -- "$@"; }
bin=$sandbox/bin
mkdir -p "$bin"
ln -s "$build/cli/tarvex_cli" "$bin/tarvex_cli"
gcc -O2 -Wall -Werror -o "$bin/requests_probe" "$repo/tests/board/requests_probe.c"

# The inputs: the sample files, a gzip kernel stand-in and a device tree.
# The guest's usable region is 64 MiB, so the module backs it cheaply.
"$build/tests/tarvex-mkfiles" "$out/files" --linux-region-size 0x4000000 >/dev/null
gzip -n -f -k "$out/files/Image"
dtc -q -I dts -O dtb -o "$out/files/guest.dtb" "$repo/cli/src/testdata/guest.dts"

sim true
cp "$out/files/tarvex.bin" "$sandbox/lib/firmware/tarvex.bin"
mkdir -p "$sandbox/usr/local/libexec/tarvex"
cp "$build/cli/libexec/tarvex/linux-loader.bin" "$sandbox/usr/local/libexec/tarvex/"
start_daemon() {
  "$repo/devsim/tarvex-sim" "$sandbox" -- "$build/daemon/tarvex_server_v2" --foreground \
    >>"$sandbox/daemon.out" 2>&1 &
  daemon_pid=$!
  local i
  for ((i = 0; i < 1000; i++)); do
    grep -qF " $sandbox/tmp/tarvex_socket" /proc/net/unix && return 0
    sleep 0.01
  done
  # A golden file made against no daemon would compare as a difference of
  # the driver models, which it is not.
  echo "golden.sh: the daemon's socket did not appear within 10 s; its output:" >&2
  cat "$sandbox/daemon.out" >&2
  exit 1
}
start_daemon

# The installed package finds its loader in /usr/libexec; this tree's in
# /usr/local/libexec.
step() {
  local name=$1 status=0
  shift
  (cd "$out/files" && PATH=$bin:$PATH sim "$@") >"$out/golden/$name" 2>&1 || status=$?
  echo "(exit status $status)" >>"$out/golden/$name"
  sed -i 's#/usr/local/libexec/tarvex/#/usr/libexec/tarvex/#g' "$out/golden/$name"
}
faults() { printf '%s\n' "$1" >"$sandbox/devsim/faults"; }
reset_driver() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  rm -rf "$sandbox/devsim/state" "$sandbox/devsim/guest" "$sandbox"/sys/devices/tarvex/domains/* \
    "$sandbox/tmp/tarvex_server/registry.state" "$sandbox/run/tarvex/registry.state"
  : >"$sandbox/dev/tarvex"
  start_daemon
}
after() { :; }

# shellcheck source=tests/board/scenario.sh
source "$repo/tests/board/scenario.sh"
scenario
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""

#!/bin/bash
# check_kmod_log of lib.sh against kernel build logs in the two orders kbuild
# prints its steps in (the compiler before sparse, and sparse first), with
# the lines that must not count: kbuild's own step lines, the BTF notice,
# "warning" inside a path or a message that is not a diagnostic.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

expect() {  # expect <what> <log> <compiler count> <sparse count>
  local got
  got="$(check_kmod_log "$2" compiler) $(check_kmod_log "$2" sparse)"
  if [[ $got != "$3 $4" ]]; then
    echo "FAIL: $1: compiler, sparse: got $got, want $3 $4"
    failed=1
  fi
}

cat >"$work/clean.log" <<'LOG'
make: Entering directory '/k/linux-headers-6.1.0-58-amd64'
  CC [M]  /b/warning_words.o
  CHECK   /b/warning_words.c
  LD [M]  /b/tarvex_sim.ko
  BTF [M] /b/tarvex_sim.ko
Skipping BTF generation for /b/tarvex_sim.ko due to unavailability of vmlinux
LOG
expect "a clean build" "$work/clean.log" 0 0

# 6.1 runs the compiler, then sparse, on each file.
cat >"$work/cc-first.log" <<'LOG'
  CC [M]  /b/records.o
/b/records.c:20:6: warning: no previous prototype for 'f' [-Wmissing-prototypes]
  CHECK   /b/records.c
/b/records.c:21:34: warning: incorrect type in argument 1 (different address spaces)
/b/records.c:22:1: error: bad constant expression
  CC [M]  /b/main.o
/b/main.c:3:1: error: expected ';' before '}' token
  CHECK   /b/main.c
  MODPOST /b/Module.symvers
WARNING: modpost: missing MODULE_LICENSE() in /b/tarvex_sim.o
LOG
expect "compiler first" "$work/cc-first.log" 3 2

# Sparse first, as other kernels order the two.
cat >"$work/check-first.log" <<'LOG'
  CHECK   /b/records.c
/b/records.c:21:34: warning: cast removes address space '__user' of expression
  CC [M]  /b/records.o
/b/records.c:20:6: warning: unused variable 'x' [-Wunused-variable]
/b/records.c:30:6: warning: unused variable 'y' [-Wunused-variable]
LOG
expect "sparse first" "$work/check-first.log" 2 1

((failed == 0)) && echo "check_kmod_log: all cases passed"
exit "$failed"

# Shell helpers the project's scripts share; source it, do not run it:
#   . "$(dirname "$0")/lib.sh"
# Every function works from the current directory, the top of the tree.

# ensure_packages PKG...: installs the Debian packages of the list that are
# not installed yet (one apt-get update first, only when some are missing).
# The line it prints then starts with $TARVEX_SCRIPT (default "setup").
# An install that would remove anything is refused: an :arm64 compiler or
# header package, for one, would take the host's own gcc away.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "${TARVEX_SCRIPT:-setup}: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  if apt-get -s install --no-install-recommends "${missing[@]}" | grep '^Remv'; then
    echo "${TARVEX_SCRIPT:-setup}: refusing an install that removes packages (above)" >&2
    return 1
  fi
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
}

# setup_ccache [SOURCE_DIR]: when ccache is installed, points it at the
# compiler cache kept outside the tree (so a fresh clone rebuilds from it;
# paths are hashed relative to SOURCE_DIR, default the current directory)
# and sets TARVEX_LAUNCHER to the CMake option that uses it; otherwise
# TARVEX_LAUNCHER is empty.
TARVEX_LAUNCHER=()
setup_ccache() {
  TARVEX_LAUNCHER=()
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/tarvex-ccache} CCACHE_BASEDIR=${1:-$PWD} CCACHE_NOHASHDIR=1
  TARVEX_LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}

# configure_tree DIR CMAKE_OPTION...: configures the Ninja tree DIR with the
# compiler cache of setup_ccache (call that first).
configure_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${TARVEX_LAUNCHER[@]}" "$@" >/dev/null
}

# count_kbuild_warnings LOG: prints how many lines of a kernel build's log
# (gcc, W=1's extra checks, sparse of C=1/C=2) are warnings.
count_kbuild_warnings() {
  grep -c 'warning:' "$1" || true
}

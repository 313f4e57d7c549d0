# Cross build for arm64 boards with Debian's cross compilers
# (g++-aarch64-linux-gnu) and multiarch arm64 libraries (zlib1g-dev:arm64,
# libgtest-dev:arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian multiarch keeps arm64 libraries in /usr/lib/aarch64-linux-gnu and
# their arch-specific headers in /usr/include/aarch64-linux-gnu; this selects
# them over the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Cross build for arm64 boards with Debian's cross compilers
# (g++-aarch64-linux-gnu) and multiarch arm64 libraries (zlib1g-dev:arm64,
# libgtest-dev:arm64, libgmock-dev:arm64):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake ...
# The binutils of the same triplet (linker, objcopy, assembler) are the
# target toolchain's; the reference Linux loader is assembled with them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TARVEX_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TARVEX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEX_TARGET_TRIPLET}-g++)
# Debian multiarch keeps arm64 libraries in /usr/lib/aarch64-linux-gnu and
# their arch-specific headers in /usr/include/aarch64-linux-gnu; this selects
# them over the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVEX_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config, where a dependency is found through it, reads the arm64 files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TARVEX_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

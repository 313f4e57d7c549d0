# Debian packages with CPack: `cpack -G DEB` in a build tree configured with
# the prefix the package installs to (scripts/package configures /usr and
# builds amd64 natively, arm64 with cmake/toolchain-aarch64-linux-gnu.cmake).
# Depends comes from the binaries themselves (dpkg-shlibdeps).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR tarvex)
set(TARVEX_PACKAGE_MAINTAINER "tarvex developers <tarvex@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TARVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The summary is the synopsis line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarvex_cli enables the hypervisor, creates, loads, starts and stops guest
domains (plain images and Linux guests with their device tree) and reports
their state; tarvex_server_v2 is the root control daemon that drives the
kernel driver through /dev/tarvex, with a systemd unit. Includes the
reference Linux loader, manual pages and bash completion.")
# The installed tree must be the one the programs were built for (the
# loader's default path is compiled in).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd, bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# The package's architecture is the target's, also when cross-building
# (dpkg would name the build machine's).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Debian's copyright file and changelog sit beside README and LICENSE; the
# changelog's one entry is this version (dated like the manual pages).
string(TIMESTAMP TARVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog.in
               ${PROJECT_BINARY_DIR}/dist/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/dist/debian/changelog.gz
  COMMAND ${TARVEX_GZIP} -9nkf ${PROJECT_BINARY_DIR}/dist/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/dist/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/dist/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright
              ${PROJECT_BINARY_DIR}/dist/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)

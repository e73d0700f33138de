# The Debian packages, made by CPack from the install rules (scripts/package): `telwire`
# (the libraries, their headers and CMake and pkg-config files, the program with its manual
# and completion) and `telwire-window` (the demonstration window), one per install component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telwire)
set(CPACK_PACKAGE_VENDOR "Telwire")
set(CPACK_PACKAGE_CONTACT "Telwire developers <developers@telwire.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++20 sockets with HTTP, SMTP, FTP and POP3 clients")
set(CPACK_PACKAGE_INSTALL_DIRECTORY telwire)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL telwire)
if(TELWIRE_BUILD_WINDOW)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://telwire.invalid/")
# The programs' shared libraries (OpenSSL, Qt) become dependencies by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TELWIRE_PACKAGE_NAME telwire)
# Programs built on the package link OpenSSL 3, zlib, Brotli and Zstandard themselves (the
# libraries are static).
set(CPACK_DEBIAN_TELWIRE_PACKAGE_DEPENDS "libssl-dev (>= 3), zlib1g-dev, libbrotli-dev, libzstd-dev")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME telwire-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-dejavu-core")
# Each package's description below the synopsis (the summary above), in lines of at most 80
# characters.
set(CPACK_DEBIAN_TELWIRE_DESCRIPTION "Telwire is a C++20 socket library for Linux: stream connections, a text
channel, datagrams, and clients of HTTP, SMTP, FTP and POP3, plain and over
TLS. This package holds the static libraries, their headers, the CMake and
pkg-config files, and the command-line program telwire with its manual page
and bash completion.")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "The demonstration window of the Telwire library: a Qt 6 window with a tab
for each client (HTTP, SMTP, FTP, POP3 and UDP broadcast), which shows the
dialogue with the server as it goes.")
# Debian's own files in each package: the manual pages compressed, a changelog and the
# copyright file in /usr/share/doc/PACKAGE.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianFiles.cmake)
include(CPack)

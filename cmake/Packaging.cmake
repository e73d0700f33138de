# The Debian packages, made by CPack from the install rules (scripts/package): `telwire`
# (the libraries, their headers and CMake and pkg-config files, the program with its manual
# and completion) and `telwire-window` (the demonstration window), one per install component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telwire)
set(CPACK_PACKAGE_VENDOR "Telwire")
set(CPACK_PACKAGE_CONTACT "Telwire developers <telwire@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "C++20 sockets with HTTP, SMTP, FTP and POP3 clients, and the telwire program")
set(CPACK_PACKAGE_DESCRIPTION
  "Telwire is a C++20 socket library for Linux: stream connections and a text channel,\n\
datagrams, and clients of HTTP, SMTP, FTP and POP3, plain and over TLS. This package holds\n\
the libraries (static), their headers, CMake and pkg-config files, and the command-line\n\
program telwire with its manual page and bash completion.")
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
# Programs built on the package link OpenSSL 3 themselves (the libraries are static).
set(CPACK_DEBIAN_TELWIRE_PACKAGE_DEPENDS "libssl-dev (>= 3)")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME telwire-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
  "demonstration window of the Telwire socket library\n\
A Qt 6 window with a tab for each client of the Telwire library (HTTP, SMTP, FTP, POP3 and\n\
UDP broadcast), which shows the dialogue with the server as it goes.")
set(CPACK_COMPONENT_TELWIRE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
include(CPack)

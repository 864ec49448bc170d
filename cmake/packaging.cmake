# What `cmake --install` puts where, and the Debian package CPack builds from
# it (scripts/package): the four tools, the IPC frame header with its small
# library for consumers, the systemd unit, the default configuration as a
# conffile, the maintainer scripts that create the system user, and the
# examples and documents under /usr/share/doc/tidemark.
#
# Paths follow the install prefix: with /usr (the package) the configuration
# goes to /etc/tidemark and the unit to /lib/systemd/system; with another
# prefix both stay below it.

if(NOT TARGET tidemark-translator)
  return()
endif()

include(GNUInstallDirs)

set(tidemark_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tidemark_unit_dir /lib/systemd/system)
else()
  set(tidemark_unit_dir lib/systemd/system)
endif()
set(tidemark_config_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tidemark)

install(TARGETS tidemark-translator tidemark-tail tidemark-replay tidemark-decode
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public IPC header and what it includes (standard headers besides), and
# its implementation as a static library: consumers build with -std=c++20
# (the header uses concepts) and link -ltidemark-ipc. Built only for the
# package, which names it, so other builds do not compile it again.
add_library(tidemark-ipc STATIC EXCLUDE_FROM_ALL
  ${PROJECT_SOURCE_DIR}/tidemark-core/src/ipc_frame.cpp
  ${PROJECT_SOURCE_DIR}/tidemark-core/src/os_error.cpp)
target_include_directories(tidemark-ipc PRIVATE ${PROJECT_SOURCE_DIR}/tidemark-core/include)
set_target_properties(tidemark-ipc PROPERTIES POSITION_INDEPENDENT_CODE ON)
tidemark_warnings(tidemark-ipc)
install(TARGETS tidemark-ipc ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
install(FILES
  ${PROJECT_SOURCE_DIR}/tidemark-core/include/tidemark/ipc_frame.hpp
  ${PROJECT_SOURCE_DIR}/tidemark-core/include/tidemark/lifetime.hpp
  ${PROJECT_SOURCE_DIR}/tidemark-core/include/tidemark/result.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tidemark)

install(FILES ${tidemark_packaging_dir}/tidemark-translator.service
  DESTINATION ${tidemark_unit_dir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/tidemark.toml DESTINATION ${tidemark_config_dir})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${tidemark_packaging_dir}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/consume.py
  ${PROJECT_SOURCE_DIR}/examples/session_consumer.py
  ${PROJECT_SOURCE_DIR}/examples/tidemark.toml
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/monitoring
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The changelog of a native package, compressed as Debian's tools do (-n: no
# name or time stamp, so the same text gives the same bytes).
set(tidemark_packaging_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${tidemark_packaging_dir}/changelog ${tidemark_packaging_out}/changelog @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${tidemark_packaging_dir}/changelog)
execute_process(COMMAND gzip -9nc ${tidemark_packaging_out}/changelog
  OUTPUT_FILE ${tidemark_packaging_out}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${tidemark_packaging_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(WRITE ${tidemark_packaging_out}/conffiles "${tidemark_config_dir}/tidemark.toml\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidemark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tidemark maintainers <maintainers@users.noreply.c-seed-a6331380.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firehose to local JSON event stream translator")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tidemark-translator holds one WebSocket connection to a repository
event firehose, decodes its CBOR frames and hands every event as compact JSON
to the programs connected to its Unix-domain socket. It keeps a cursor to
resume where it stopped, serves Prometheus metrics and a health check, and can
also write the events to a Redis stream or keep them in an event log.

The package holds the service with its systemd unit and a tidemark system
user, tidemark-tail (a subscriber printing NDJSON), tidemark-replay (a local
upstream serving capture files) and tidemark-decode, and the IPC frame header
and library for C++ consumers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link are found by dpkg-shlibdeps; the
# maintainer scripts need adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${tidemark_packaging_out}/conffiles
  ${tidemark_packaging_dir}/postinst
  ${tidemark_packaging_dir}/prerm
  ${tidemark_packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The unit and the configuration have absolute destinations.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)

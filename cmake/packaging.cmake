# Installation and Debian packages.
#
#   cmake --install build --prefix /usr/local      programs, man pages, units, D-Bus files
#   (cd build && cpack -G DEB)                      zkrtu_<v>_<arch>.deb, zkrtu-tools_<v>_<arch>.deb
#
# Two components: "server" (package zkrtu: the server, its windows, the setup server, the
# data store, the units and the bus policy) and "tools" (package zkrtu-tools: the
# command-line clients and the station simulator). Paths that depend on the prefix (ExecStart
# in the units, Exec in the activation files) are filled in at install time, so the package
# built with prefix /usr and a `cmake --install --prefix /opt/zkrtu` both point at their own
# programs.
if(NOT ZK_BUILD_GUI OR ZK_SANITIZE)
  return()
endif()

include(GNUInstallDirs)

set(ZK_SERVER_PROGRAMS zkrtu zkrtu-gui zksetup zkdatastore)
set(ZK_TOOL_PROGRAMS zkstation zkdde zkrlp zkcalc zkopc zkusers)

# The service user and groups the policy names; the install test substitutes its own.
set(ZK_SERVICE_USER zkrtu CACHE STRING "User that runs the services on the system bus")
set(ZK_CONTROL_GROUP zkrtu CACHE STRING "Group whose members may command and write")
set(ZK_READ_GROUP zkrtu-read CACHE STRING "Group whose members may read")

foreach(program ${ZK_SERVER_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  endif()
endforeach()
foreach(program ${ZK_TOOL_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

set(zk_dist ${PROJECT_SOURCE_DIR}/dist)
set(zk_docdir ${CMAKE_INSTALL_DATADIR}/doc/zkrtu)

# zk_install_configured(<source> <destination folder> <component> [RENAME name])
# Copies <source> at install time with @ZK_BINDIR@ and @ZK_DOCDIR@ set from the prefix the
# installation runs with.
function(zk_install_configured source destination component)
  cmake_parse_arguments(ARG "" "RENAME" "" ${ARGN})
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  if(ARG_RENAME)
    set(name ${ARG_RENAME})
  endif()
  install(CODE "
    set(ZK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(ZK_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${zk_docdir}\")
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${target}\")
    configure_file(\"${source}\" \"\${target}\" @ONLY)
  " COMPONENT ${component})
endfunction()

# systemd: the system units for an unattended site, user units for a desktop; drop-ins for
# the site to copy (clock setting, restart back-off) go with the examples.
zk_install_configured(${zk_dist}/systemd/zkrtu.service.in lib/systemd/system server)
zk_install_configured(${zk_dist}/systemd/zksetup.service.in lib/systemd/system server)
zk_install_configured(${zk_dist}/systemd/user/zkrtu.service.in lib/systemd/user server)
zk_install_configured(${zk_dist}/systemd/user/zksetup.service.in lib/systemd/user server)
install(FILES ${zk_dist}/systemd/clock.conf ${zk_dist}/systemd/backoff.conf
        DESTINATION ${zk_docdir}/examples/systemd COMPONENT server)
install(FILES ${zk_dist}/debian/sysusers.conf DESTINATION lib/sysusers.d RENAME zkrtu.conf COMPONENT server)

# D-Bus: activation of zksetup on both buses, the OPC server's session activation, the
# system bus policy.
zk_install_configured(${zk_dist}/dbus/org.zkrtu.Setup.system.service.in ${CMAKE_INSTALL_DATADIR}/dbus-1/system-services
                      server RENAME org.zkrtu.Setup.service)
zk_install_configured(${zk_dist}/dbus/org.zkrtu.Setup.service.in ${CMAKE_INSTALL_DATADIR}/dbus-1/services server)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zk_dist}/dbus/org.zkrtu.ZKRtu.OPC.service
             ${zk_dist}/dbus/org.zkrtu.conf.in)
file(READ ${zk_dist}/dbus/org.zkrtu.ZKRtu.OPC.service zk_opc_service)
string(REPLACE "/usr/local/bin/" "@ZK_BINDIR@/" zk_opc_service "${zk_opc_service}")
file(WRITE ${PROJECT_BINARY_DIR}/dist/org.zkrtu.ZKRtu.OPC.service.in "${zk_opc_service}")
zk_install_configured(${PROJECT_BINARY_DIR}/dist/org.zkrtu.ZKRtu.OPC.service.in ${CMAKE_INSTALL_DATADIR}/dbus-1/services server)
# Interface files of the setup service and the data store, made from the declarations of their
# bus objects (what their introspection gives), so that file and service cannot drift apart.
# The automation object's and the DDE-style service's come from frontends/.
if(TARGET Qt6::qdbuscpp2xml)
  set(zk_interface_files)
  foreach(zk_pair "tools/zksetup/setup_service.h=org.zkrtu.Setup1" "tools/zkdatastore/datastore_service.h=org.zkrtu.DataStore")
    string(REPLACE "=" ";" zk_pair "${zk_pair}")
    list(GET zk_pair 0 zk_header)
    list(GET zk_pair 1 zk_interface)
    set(zk_xml ${PROJECT_BINARY_DIR}/share/dbus-1/interfaces/${zk_interface}.xml)
    add_custom_command(OUTPUT ${zk_xml}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/dbus-1/interfaces
                       COMMAND Qt6::qdbuscpp2xml -A ${PROJECT_SOURCE_DIR}/${zk_header} -o ${zk_xml}
                       DEPENDS ${PROJECT_SOURCE_DIR}/${zk_header}
                       COMMENT "D-Bus interface file ${zk_interface}.xml")
    list(APPEND zk_interface_files ${zk_xml})
  endforeach()
  add_custom_target(zk_interface_files ALL DEPENDS ${zk_interface_files})
  install(FILES ${zk_interface_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT server)
endif()
configure_file(${zk_dist}/dbus/org.zkrtu.conf.in ${PROJECT_BINARY_DIR}/dist/org.zkrtu.conf @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dist/org.zkrtu.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d COMPONENT server)
# The site's choice "every local user may read": the read group's rules for everybody, made
# from the policy itself so that the two cannot drift apart. The install test applies it.
file(READ ${zk_dist}/dbus/org.zkrtu.conf.in zk_policy)
string(FIND "${zk_policy}" "<policy group=\"@ZK_READ_GROUP@\">" zk_read_start)
string(SUBSTRING "${zk_policy}" ${zk_read_start} -1 zk_read_rules)
string(FIND "${zk_read_rules}" "</policy>" zk_read_end)
string(SUBSTRING "${zk_read_rules}" 0 ${zk_read_end} zk_read_rules)
string(REPLACE "<policy group=\"@ZK_READ_GROUP@\">" "<policy context=\"default\">" zk_read_rules "${zk_read_rules}")
string(REPLACE "@ZK_CONTROL_GROUP@" "${ZK_CONTROL_GROUP}" zk_read_rules "${zk_read_rules}")
file(WRITE ${PROJECT_BINARY_DIR}/dist/zkrtu-read-everyone.conf
"<!-- Every local user may read ZKRtu's services on the system bus (writes stay with the group
     ${ZK_CONTROL_GROUP}). Copy to /etc/dbus-1/system.d/ to apply; the bus reloads by itself. -->
<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"
 \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">
<busconfig>
  ${zk_read_rules}</policy>
</busconfig>
")
install(FILES ${PROJECT_BINARY_DIR}/dist/zkrtu-read-everyone.conf DESTINATION ${zk_docdir}/examples/dbus COMPONENT server)
# (The automation interface file is installed by frontends/CMakeLists.txt.)
install(FILES ${zk_dist}/opc/Corvane.ZKRtu.DA.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/zkrtu/opc COMPONENT server)

# Help pages of the windows (zkrtu-gui looks in ../share/zkrtu/help beside its program),
# the documentation and the example setups.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/help/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zkrtu/help COMPONENT server)
file(GLOB zk_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${zk_docs} DESTINATION ${zk_docdir} COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${zk_docdir}/examples COMPONENT server
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants a copyright file and a compressed changelog in each package's doc folder.
set(ZK_DEB_VERSION ${PROJECT_VERSION})
set(ZK_PACKAGE_MAINTAINER "ZKRtu developers <zkrtu@example.org>" CACHE STRING
    "Maintainer field of the Debian packages and their changelog")
configure_file(${zk_dist}/debian/changelog.in ${PROJECT_BINARY_DIR}/dist/changelog @ONLY)
find_program(ZK_GZIP gzip)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dist/changelog.gz
  COMMAND ${ZK_GZIP} -9n -c ${PROJECT_BINARY_DIR}/dist/changelog > ${PROJECT_BINARY_DIR}/dist/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/dist/changelog VERBATIM)
set(zk_package_extras ${PROJECT_BINARY_DIR}/dist/changelog.gz)
foreach(component server tools)
  if(component STREQUAL "server")
    set(package zkrtu)
  else()
    set(package zkrtu-tools)
  endif()
  install(FILES ${zk_dist}/debian/copyright ${PROJECT_BINARY_DIR}/dist/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# Man pages from the programs' --help and --version (help2man), compressed as Debian wants.
find_program(ZK_HELP2MAN help2man)
set(zk_man_names
  "zkrtu=telemetry front-end server"
  "zksetup=setup server of ZKRtu"
  "zkdatastore=data store of ZKRtu"
  "zkstation=RLP station simulator"
  "zkdde=command-line client of the ZKRtu DDE-style service"
  "zkrlp=encode and decode RLP frames"
  "zkcalc=try a ZKRtu sensor equation"
  "zkopc=command-line client of the ZKRtu OPC Data Access server"
  "zkusers=manage the users of ZKRtu")
set(zk_man_pages)
if(ZK_HELP2MAN)
  foreach(entry ${zk_man_names})
    string(REGEX MATCH "^[^=]+" program "${entry}")
    string(REGEX REPLACE "^[^=]+=" "" summary "${entry}")
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${ZK_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${summary}
              --output=${PROJECT_BINARY_DIR}/man/${program}.1 $<TARGET_FILE:${program}>
      COMMAND ${ZK_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${program}.1
      DEPENDS ${program} VERBATIM)
    list(APPEND zk_man_pages ${page})
    if(program IN_LIST ZK_SERVER_PROGRAMS)
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
    else()
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endif()
  endforeach()
  # zkrtu-gui takes the options of zkrtu, which starts it.
  set(page ${PROJECT_BINARY_DIR}/man/zkrtu-gui.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "echo '.so man1/zkrtu.1' | ${ZK_GZIP} -9n > ${page}"
    VERBATIM)
  list(APPEND zk_man_pages ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
else()
  message(STATUS "help2man not found: no man pages (scripts/setup installs it)")
endif()
add_custom_target(zk_package_files ALL DEPENDS ${zk_man_pages} ${zk_package_extras})

# CPack: one Debian package per component, dependencies from the shared libraries.
set(CPACK_PACKAGE_NAME zkrtu)
set(CPACK_PACKAGE_VENDOR "ZKRtu developers")
set(CPACK_PACKAGE_CONTACT "${ZK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server tools)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zkrtu)
# libjs-dygraphs: the web console draws its trends with it, served from its installed folder.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "dbus, libjs-dygraphs")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "systemd, zkrtu-tools")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${zk_dist}/debian/postinst;${zk_dist}/debian/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zkrtu-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "zkrtu")
# The first line of a description is its synopsis; CPack indents the rest. (No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it in front of both as a second synopsis.)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "telemetry front-end server
ZKRtu polls remote telemetry stations over serial lines, modems and TCP,
keeps their values and serves them to other programs on D-Bus. This package
holds the server (headless and with its operator windows), the setup server
and the data store, with systemd units, D-Bus activation and a system bus
policy for an unattended site.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools of the ZKRtu telemetry server
Clients of the ZKRtu services (DDE-style, OPC Data Access), the RLP frame
encoder and decoder, the sensor equation calculator, the user administration
and a station simulator for tests and demonstrations.")
include(CPack)

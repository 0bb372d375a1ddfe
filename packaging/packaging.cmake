# Installation layout and the Debian package.
#
#   cmake --install build                  everything under CMAKE_INSTALL_PREFIX
#   cmake --build build --target package   build/tavo_<version>_<arch>.deb
#
# Everything the package holds is installed in the component "tavo"; the
# package is made from that component alone, so the host stand-ins of host/
# (libtarnlink.so, kwint), the tests and the benchmarks never enter it.
#
# Layout (relative to the prefix, /usr in the package):
#   sbin/          tavod, vexil, riggle        bin/    tavo
#   lib/tavo/      the example service programs
#   share/tavo/examples/services/   their *.service files (absolute ExecStart)
#   share/tavo/kit/                 tavo_service.h, tavo_service.py
#   share/man/man{1,5,7,8}/         manual pages
#   share/bash-completion/completions/tavo
#   lib/systemd/system/tavod.service
#   share/doc/tavo/                 README.md, service-kit.md
include(GNUInstallDirs)

set(TAVO_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVO_LIBEXEC_DIR lib/tavo)  # Debian keeps a package's private programs in /usr/lib/<package>

foreach(prog tavod vexil riggle)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tavo)
  endif()
endforeach()
if(TARGET tavo)
  install(TARGETS tavo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tavo)
endif()

# Files naming installed programs get the real prefix at install time, so
# that `cmake --install --prefix` and the package (prefix /usr) agree.
function(tavo_install_configured src destdir name)
  install(CODE "
    file(READ \"${src}\" text)
    string(REPLACE \"@TAVO_SBINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" text \"\${text}\")
    string(REPLACE \"@TAVO_LIBEXECDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${TAVO_LIBEXEC_DIR}\" text \"\${text}\")
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destdir}/${name}\")
    message(STATUS \"Installing: \${dest}\")
    file(WRITE \"\${dest}\" \"\${text}\")
    file(CHMOD \"\${dest}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${destdir}/${name}\")
  " COMPONENT tavo)
endfunction()

# Example services: programs under lib/tavo, service files whose ExecStart
# names them by absolute path (tavod's PATH does not include lib/tavo).
set(TAVO_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/tavo/examples/services)
foreach(svc echo weather)
  if(TARGET tavo-${svc})
    install(TARGETS tavo-${svc} RUNTIME DESTINATION ${TAVO_LIBEXEC_DIR} COMPONENT tavo)
    file(READ ${PROJECT_SOURCE_DIR}/examples/services/${svc}.service text)
    string(REGEX REPLACE "(ExecStart[ \t]*=[ \t]*)(tavo-${svc})" "\\1@TAVO_LIBEXECDIR@/\\2" text "${text}")
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/${svc}.service.in "${text}")
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TAVO_EXAMPLES_DIR}\")"
            COMPONENT tavo)
    tavo_install_configured(${CMAKE_BINARY_DIR}/packaging/${svc}.service.in ${TAVO_EXAMPLES_DIR} ${svc}.service)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/examples/services/kit/tavo_service.h
              ${PROJECT_SOURCE_DIR}/examples/services/kit/tavo_service.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tavo/kit COMPONENT tavo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/service-kit.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tavo)

install(FILES ${TAVO_PKG_DIR}/tavo.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavo COMPONENT tavo)

install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")" COMPONENT tavo)
tavo_install_configured(${TAVO_PKG_DIR}/tavod.service.in lib/systemd/system tavod.service)

# Manual pages, compressed as Debian installs them.
set(TAVO_MAN_PAGES tavo.1 tavo.service.5 tavo-protocol.7 tavod.8 vexil.8 riggle.8)
set(man_outputs)
foreach(page ${TAVO_MAN_PAGES})
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
                     COMMAND gzip -9nc ${src} > ${out}
                     DEPENDS ${src} VERBATIM)
  list(APPEND man_outputs ${out})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tavo)
endforeach()
add_custom_target(tavo_man_pages ALL DEPENDS ${man_outputs})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavo developers")
set(CPACK_PACKAGE_CONTACT "tavo developers <tavo-devel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local message bus daemon and container-network tools")
set(CPACK_PACKAGE_DESCRIPTION
    "tavod supervises service programs that talk one JSON line per message on two pipes, and relays\n\
clients' bus messages to them over a unix socket and TLS; tavo is its command-line client.\n\
vexil configures container virtual switches, DHCP and NAT through the host's network library;\n\
riggle lists the bridges recorded in Docker's network store.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tavo;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME tavo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tavo_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, bash-completion")
find_program(TAVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TAVO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libyaml-cpp0.7, libstdc++6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TAVO_PKG_DIR}/postinst ${TAVO_PKG_DIR}/prerm ${TAVO_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# Tests of the package, its pieces and the Python service kit.
find_program(TAVO_PYTHON3 python3)
if(TAVO_PYTHON3)
  add_test(NAME service_kit_python
           COMMAND bash ${TAVO_PKG_DIR}/tests/python_kit_test.sh ${PROJECT_SOURCE_DIR}/examples/services/kit)
  set_tests_properties(service_kit_python PROPERTIES LABELS "packaging")
endif()
if(TARGET tavod)
  set(tavod_file $<TARGET_FILE:tavod>)
else()
  set(tavod_file "")
endif()
add_test(NAME packaging_files
         COMMAND bash ${TAVO_PKG_DIR}/tests/files_test.sh ${PROJECT_SOURCE_DIR} ${tavod_file})
set_tests_properties(packaging_files PROPERTIES LABELS "packaging")
# The package test wants the whole product; a tree of a few folders skips it.
set(all_programs TRUE)
foreach(t tavod tavo vexil riggle tavo-echo tavo-weather)
  if(NOT TARGET ${t})
    set(all_programs FALSE)
  endif()
endforeach()
if(all_programs)
  add_test(NAME packaging_deb COMMAND bash ${TAVO_PKG_DIR}/tests/deb_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_deb PROPERTIES LABELS "packaging")
endif()

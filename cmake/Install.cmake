# What `cmake --install` puts where, and how CPack splits it into Debian
# packages. Every rule names its target, so folders may move without this
# file changing.
#
#   runtime  the library and, on POSIX hosts, the Win32 stand-in it needs (.so.N)
#   dev      the header, the .so links (import library on Windows), the CMake
#            package and the pkg-config file
#   tools    vmcommand and qv-vm-relay with their manual pages
#   runner   qv-guest-runner, its manual page, systemd unit and udev rule
#   python   the Python binding qvcommand and its metadata (where it is built)
#   licence  the licence text, for an installed copy (a Debian package
#            carries its copyright file instead)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QVVMCommand)
# The host's command ports are <name>.0, <name>.1 and on (a lone <name> is
# served too): start-vm, the docs and the packaged udev rule share it.
set(QV_GUEST_PORT_NAME "qv.cmd" CACHE STRING "virtio-serial command ports' name, before their .N")
set(QV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "where the runner's systemd unit goes (relative: under the prefix)")
set(QV_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "where the runner's udev rule goes (relative: under the prefix)")
set(QV_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
  "where the Python binding goes (relative: under the prefix); Debian's interpreters look there")

# The Debian package names, also the folders of their copyright files.
set(QV_DEB_RUNTIME libqv-vmcommand-native${PROJECT_VERSION_MAJOR})
set(QV_DEB_DEV libqv-vmcommand-native-dev)
set(QV_DEB_TOOLS qv-vmcommand-tools)
set(QV_DEB_RUNNER qv-guest-runner)
set(QV_DEB_PYTHON python3-qvcommand)
set(QV_DEBIAN_REVISION 1)
set(QV_DEBIAN_VERSION ${PROJECT_VERSION}-${QV_DEBIAN_REVISION})

# ---- the library, the stand-in and the header -------------------------------

set(qv_shared_libraries QV-VMCommand-Native)
if(TARGET qv-win32-standin)
  list(APPEND qv_shared_libraries qv-win32-standin)
endif()
# The host's transfer library (put, get, run options) that vmcommand and the
# Python binding call.
if(TARGET qv-vmtransfer)
  list(APPEND qv_shared_libraries qv-vmtransfer)
endif()
foreach(library IN LISTS qv_shared_libraries)
  set_target_properties(${library} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${library}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endforeach()

get_target_property(qv_library_sources QV-VMCommand-Native SOURCE_DIR)
install(FILES ${qv_library_sources}/exports/VMCommand.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qv COMPONENT dev)
if(TARGET qv-vmtransfer)
  install(FILES ${PROJECT_SOURCE_DIR}/Source/HostTransfer/include/qv/VMTransfer.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qv COMPONENT dev)
endif()

# ---- the licence ---------------------------------------------------------------

set(QV_LICENSE Apache-2.0)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)

# ---- find_package(QVVMCommand) and pkg-config --------------------------------

# The imported targets are written out by hand rather than exported: the
# build tree's targets carry in-tree helpers (the status table, the link
# module) in their interfaces that an installed copy neither has nor needs.
set(QV_LIBRARY_FILE $<TARGET_FILE_NAME:QV-VMCommand-Native>)
if(WIN32)
  set(QV_CONFIG_WIN32 TRUE)
  set(QV_LIBRARY_IMPLIB $<TARGET_LINKER_FILE_NAME:QV-VMCommand-Native>)
  set(QV_PC_EXTRA_LIBS "")
else()
  set(QV_CONFIG_WIN32 FALSE)
  set(QV_LIBRARY_SONAME $<TARGET_SONAME_FILE_NAME:QV-VMCommand-Native>)
  set(QV_STANDIN_FILE $<TARGET_FILE_NAME:qv-win32-standin>)
  set(QV_STANDIN_SONAME $<TARGET_SONAME_FILE_NAME:qv-win32-standin>)
  set(QV_PC_EXTRA_LIBS " -lqv-win32-standin")
  set(QV_TRANSFER_FILE $<TARGET_FILE_NAME:qv-vmtransfer>)
  set(QV_TRANSFER_SONAME $<TARGET_SONAME_FILE_NAME:qv-vmtransfer>)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QVVMCommandConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/QVVMCommandConfig.cmake.configured
  INSTALL_DESTINATION ${QV_PACKAGE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR CMAKE_INSTALL_INCLUDEDIR)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/QVVMCommandConfig.cmake
  INPUT ${PROJECT_BINARY_DIR}/package/QVVMCommandConfig.cmake.configured)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QVVMCommandConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/package/QVVMCommandConfig.cmake
    ${PROJECT_BINARY_DIR}/package/QVVMCommandConfigVersion.cmake
  DESTINATION ${QV_PACKAGE_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so that a copy installed
# with `cmake --install --prefix DIR` is as usable as the packaged one.
file(RELATIVE_PATH QV_PC_PREFIX_FROM_PCFILEDIR
  /qv-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /qv-prefix)
string(REGEX REPLACE "/$" "" QV_PC_PREFIX_FROM_PCFILEDIR "${QV_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvvmcommand.pc.in ${PROJECT_BINARY_DIR}/package/qvvmcommand.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/qvvmcommand.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(TARGET qv-vmtransfer)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qvvmtransfer.pc.in ${PROJECT_BINARY_DIR}/package/qvvmtransfer.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/qvvmtransfer.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

# ---- the tools, their manual pages, the runner's service ---------------------

# vmcommand starts the qv-guest-runner beside itself: both go to the bin folder.
foreach(tool vmcommand:tools qv-vm-relay:tools qv-guest-runner:runner)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 target)
  list(GET tool 1 component)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  endif()
endforeach()

# Manual pages come from each tool's --help and --version, so they cannot
# drift from the programs; a hand-written part is added where --help cannot
# say enough. They need the tools to run on the build machine, so sanitizer
# and fuzzing trees, which ship nothing, leave them out.
find_program(QV_HELP2MAN help2man)
find_program(QV_GZIP gzip)
set(QV_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(QV_MAN_PAGES "")
function(qv_man_page target component summary)
  if(NOT TARGET ${target})
    return()
  endif()
  set(page ${QV_MAN_DIR}/${target}.1)
  set(include_args "")
  set(include_file ${PROJECT_SOURCE_DIR}/Packaging/man/${target}.h2m)
  if(EXISTS ${include_file})
    set(include_args --include ${include_file})
  else()
    set(include_file "")
  endif()
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_MAN_DIR}
    COMMAND ${QV_HELP2MAN} --no-info --no-discard-stderr --section 1
            --name ${summary} ${include_args} --output ${page} $<TARGET_FILE:${target}>
    # help2man makes a heading it does not know a subsection; --help's
    # "Exit status:" is the page's EXIT STATUS section.
    COMMAND sed -i "s/^\\.SS \"Exit status:\"$/.SH \"EXIT STATUS\"/" ${page}
    COMMAND ${QV_GZIP} -9nkf ${page}
    DEPENDS ${target} ${include_file}
    COMMENT "Manual page for ${target}"
    VERBATIM)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(QV_MAN_PAGES ${QV_MAN_PAGES} ${page} PARENT_SCOPE)
endfunction()
if(QV_HELP2MAN AND QV_GZIP AND NOT CMAKE_CROSSCOMPILING AND NOT QV_SANITIZE AND NOT QV_FUZZ)
  qv_man_page(vmcommand tools "run commands in a guest VM through QV-VMCommand-Native")
  qv_man_page(qv-vm-relay tools "carry a VM target's guest link between the host and QEMU")
  qv_man_page(qv-guest-runner runner "the guest's command runner for QV-VMCommand-Native")
  add_custom_target(qv-man-pages ALL DEPENDS ${QV_MAN_PAGES})
elseif(NOT WIN32 AND NOT QV_SANITIZE AND NOT QV_FUZZ)
  message(STATUS "help2man or gzip not found: no manual pages (scripts/install-deps installs help2man)")
endif()

if(TARGET qv-guest-runner)
  set(QV_GUEST_RUNNER_PATH ${CMAKE_INSTALL_FULL_BINDIR}/qv-guest-runner)
  configure_file(${PROJECT_SOURCE_DIR}/Packaging/systemd/qv-guest-runner@.service.in
    ${PROJECT_BINARY_DIR}/systemd/qv-guest-runner@.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/Packaging/systemd/60-qv-guest-runner.rules.in
    ${PROJECT_BINARY_DIR}/systemd/60-qv-guest-runner.rules @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/qv-guest-runner@.service
    DESTINATION ${QV_SYSTEMD_UNIT_DIR} COMPONENT runner)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/60-qv-guest-runner.rules
    DESTINATION ${QV_UDEV_RULES_DIR} COMPONENT runner)
endif()

# ---- the Python binding ------------------------------------------------------

if(QV_PYTHON_TREE)
  foreach(module IN LISTS QV_PYTHON_MODULES)
    get_filename_component(folder ${module} DIRECTORY)
    install(FILES ${QV_PYTHON_TREE}/${module} DESTINATION ${QV_PYTHON_INSTALL_DIR}/${folder} COMPONENT python)
  endforeach()
  install(FILES ${QV_PYTHON_DIST_INFO}/METADATA ${QV_PYTHON_DIST_INFO}/top_level.txt
    DESTINATION ${QV_PYTHON_INSTALL_DIR}/qvcommand-${PROJECT_VERSION}.dist-info COMPONENT python)
endif()

# ---- Debian packages ----------------------------------------------------------

if(WIN32)
  return()
endif()

# Each package carries its copyright file and the Debian changelog.
configure_file(${PROJECT_SOURCE_DIR}/Packaging/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${QV_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  VERBATIM)
add_custom_target(qv-debian-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
set(qv_deb_components runtime dev tools runner)
if(QV_PYTHON_TREE)
  list(APPEND qv_deb_components python)
endif()
foreach(component IN LISTS qv_deb_components)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/Packaging/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QV_DEB_${upper}} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME qv-vmcommand)
set(CPACK_PACKAGE_VENDOR "QV-VMCommand-Native maintainers")
set(CPACK_PACKAGE_CONTACT "QV-VMCommand-Native maintainers <maintainers@users.noreply.c-seed-5e1dc46d.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${qv_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QV_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# dpkg-shlibdeps finds the library the tools link in the runtime package's
# staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QV_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is refreshed by dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/Packaging/debian/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "library to run commands in a guest virtual machine
QV-VMCommand-Native lets a host program run commands inside a guest virtual
machine through the hypervisor's command service: it attaches to the guest,
checks that its command runner answers, runs a command line, passes its
output on as it arrives and returns its exit code, and can kill a unit.

This package holds the shared library, the Win32 stand-in library that
provides the device API it uses on Linux, and the transfer library
(libqv-vmtransfer) that copies files both ways and runs commands with
options over the library's channel.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QV_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QV_DEB_RUNTIME} (= ${QV_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "library to run commands in a guest virtual machine - development files
QV-VMCommand-Native lets a host program run commands inside a guest virtual
machine through the hypervisor's command service.

This package holds the headers, the links to build against the library and
the transfer library, a CMake package (find_package(QVVMCommand), targets
QVVMCommand::QVVMCommand and QVVMCommand::VMTransfer) and pkg-config files
(qvvmcommand, qvvmtransfer).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QV_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# dpkg-shlibdeps knows no package for the library it links, so it is named.
# vmcommand's default, a private runner for a target nobody serves, starts the
# qv-guest-runner beside it, built from the same source.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "${QV_DEB_RUNTIME} (>= ${PROJECT_VERSION}), ${QV_DEB_RUNNER} (= ${QV_DEBIAN_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command line to run commands in a guest virtual machine
vmcommand runs a command in a guest through the QV-VMCommand-Native library,
prints its output as it arrives and exits with its exit code; it also pings
the guest's command runner and kills a unit. Without a guest endpoint it can
serve a call by a private qv-guest-runner.

qv-vm-relay serves a QEMU guest's virtio-serial port as a guest endpoint on
the host.")

set(CPACK_DEBIAN_RUNNER_PACKAGE_NAME ${QV_DEB_RUNNER})
set(CPACK_DEBIAN_RUNNER_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_RUNNER_DESCRIPTION "guest-side command runner for QV-VMCommand-Native
qv-guest-runner serves the host's command library inside a guest: it answers
pings, runs commands without a shell, streams their output and exit codes
back, and kills a unit's commands on request. It serves a virtio-serial port,
a Unix socket or its standard input and output.

A systemd unit and a udev rule start it when the host's virtio-serial port
appears.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${QV_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# The binding loads the library (and its stand-in) by soname at run time.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), ${QV_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(QV_PYTHON_FULL_PACKAGE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${QV_PYTHON_INSTALL_DIR}/qvcommand)
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/Packaging/debian/python/${script}.in
    ${PROJECT_BINARY_DIR}/debian/python/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/python/postinst ${PROJECT_BINARY_DIR}/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding to run commands in a guest virtual machine
qvcommand lets a Python program run commands inside a guest virtual machine
through the QV-VMCommand-Native library: a Channel attaches to the guest,
pings its command runner, runs a command line with its output passed on as
it arrives (to a callback or an iterator) and returns its exit code, with
an optional timeout, and kills a unit.")

# dpkg's own architecture name (amd64, i386, ...).
find_program(QV_DPKG dpkg)
if(QV_DPKG)
  execute_process(COMMAND ${QV_DPKG} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

include(CPack)

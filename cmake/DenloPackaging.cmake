# SPDX-License-Identifier: MIT
# The Debian packages of a build (cpack -G DEB; `make deb` configures the
# build for them): one package per install component, named as Debian names
# them, all at the program's version, the version of the source they come
# from:
#   denlo                 the command and its man page (component denlo)
#   libdenlo-toolkitN     the shared toolkit, N its SONAME's major version
#                         (component toolkit)
#   libdenlo-toolkit-dev  what building against it needs (toolkit-dev)
# The dependencies on the C and C++ runtimes are read from the binaries
# (dpkg-shlibdeps, package dpkg-dev); the library's shlibs file lets the
# packages of programs built against it do the same.
include_guard(GLOBAL)

string(REGEX MATCH "^[0-9]+" toolkit_major "${DENLO_TOOLKIT_VERSION}")
set(denlo_toolkit_package libdenlo-toolkit${toolkit_major})

if(DENLO_DEBIAN_PACKAGES)
  if(NOT BUILD_SHARED_LIBS)
    message(FATAL_ERROR "DENLO_DEBIAN_PACKAGES packages the shared toolkit: "
                        "configure with -DBUILD_SHARED_LIBS=ON")
  endif()
  foreach(pair denlo:denlo toolkit:${denlo_toolkit_package} toolkit-dev:libdenlo-toolkit-dev)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            RENAME copyright COMPONENT ${component})
  endforeach()
endif()

set(DENLO_PACKAGE_MAINTAINER "The DENLO developers" CACHE STRING
    "The Maintainer field of the Debian packages (Name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME denlo)
set(CPACK_PACKAGE_VENDOR "The DENLO developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DENLO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL denlo toolkit toolkit-dev)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each minor version keeps the programs built for an older one working.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_DENLO_PACKAGE_NAME denlo)
set(CPACK_DEBIAN_DENLO_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_DENLO_DESCRIPTION
    "show the running processes as a tree
denlo prints one line for each process of the running system, in the tree of
parents and children: its id in hex, its session type and the full path of
its executable. An argument restricts the tree to the processes whose path
contains it, with their ancestors and descendants. It can also write the
details of every process to a dump file and show the tree of a dump written
on another machine. Its messages come in English, German and Swedish.")

set(CPACK_DEBIAN_TOOLKIT_PACKAGE_NAME ${denlo_toolkit_package})
set(CPACK_DEBIAN_TOOLKIT_PACKAGE_SECTION libs)
# CPack also calls ldconfig from the scripts it writes for a library.
set(CPACK_DEBIAN_TOOLKIT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_TOOLKIT_DESCRIPTION
    "DENLO's process toolkit (shared library)
The process toolkit takes snapshots of the running processes and answers
queries on them: the children of a process, its details and threads, the
processes of a given executable. It can also ask a process and its
descendants to end.

This package holds the shared library.")

set(CPACK_DEBIAN_TOOLKIT-DEV_PACKAGE_NAME libdenlo-toolkit-dev)
set(CPACK_DEBIAN_TOOLKIT-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_TOOLKIT-DEV_DEPENDS toolkit)
set(CPACK_COMPONENT_TOOLKIT-DEV_DESCRIPTION
    "DENLO's process toolkit (development files)
The process toolkit takes snapshots of the running processes and answers
queries on them: the children of a process, its details and threads, the
processes of a given executable. It can also ask a process and its
descendants to end.

This package holds the headers <denlo/proc.h> and <denlo/process_details.h>,
the CMake package DenloToolkit and the pkg-config file denlo-toolkit.")

include(CPack)

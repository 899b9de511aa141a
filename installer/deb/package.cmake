# The Debian package kalp_<version>-<release>_<arch>.deb, made by CPack's DEB
# generator from this build's install rules (cmake --workflow --preset deb).
if(KALP_LINK STREQUAL "static")
  message(FATAL_ERROR "KALP_DEB: the packaged kalp is linked with the shared C library, so that its "
                      "security fixes reach kalp; set KALP_LINK to static-runtime or shared")
endif()
if(NOT KALP_PACKAGE)
  message(FATAL_ERROR "KALP_DEB: the Debian package carries kalp.lzh, which needs jlha (jlha-utils)")
endif()
find_program(KALP_GZIP gzip REQUIRED)
# CPack runs file to find the programs that it hands to dpkg-shlibdeps.
find_program(KALP_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
find_program(KALP_FILE file REQUIRED)

set(KALP_DEB_RELEASE 1)
set(KALP_DEB_MAINTAINER "the kalp developers <kalp-developers@example.org>"
    CACHE STRING "The maintainer that the Debian package names, as \"Name <address>\"")

set(deb ${CMAKE_CURRENT_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${deb})
add_custom_command(
  OUTPUT ${deb}/copyright
  COMMAND ${CMAKE_COMMAND} -D LICENSE=${PROJECT_SOURCE_DIR}/LICENSE -D OUT=${deb}/copyright
          -P ${CMAKE_CURRENT_SOURCE_DIR}/deb/copyright.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/deb/copyright.cmake
  COMMENT "Writing the Debian copyright file from LICENSE"
  VERBATIM)

# The changelog's newest entry is the version that the package gets.
configure_file(deb/changelog.in ${deb}/changelog.Debian @ONLY)
file(STRINGS ${deb}/changelog.Debian newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^kalp \\(${PROJECT_VERSION}-${KALP_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "installer/deb/changelog.in begins with \"${newest}\"; the package is "
                      "${PROJECT_VERSION}-${KALP_DEB_RELEASE}: add an entry for it")
endif()
add_custom_command(
  OUTPUT ${deb}/changelog.Debian.gz
  COMMAND ${KALP_GZIP} -9nkf ${deb}/changelog.Debian
  DEPENDS ${deb}/changelog.Debian
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(kalp_deb_docs ALL DEPENDS ${deb}/copyright ${deb}/changelog.Debian.gz)
install(FILES ${deb}/copyright ${deb}/changelog.Debian.gz DESTINATION ${KALP_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KALP_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "converter from orCAD PCB board files to TRAX ASCII PCB files")
# Lines of at most 79 characters: CPack indents them by one blank.
set(CPACK_PACKAGE_DESCRIPTION [[
kalp converts a printed-circuit-board design from the binary board file of
orCAD PCB into the ASCII PCB file of TRAX, for double-sided boards: every
component, pad, text, track, via and board-edge line comes across. A damaged
board file is converted as far as its whole records go, and each damage is
named with its section and byte offset.

The package also holds kalpview, which draws a TRAX file as an SVG picture,
and the installer kalpset, which unpacks kalp.lzh with an LHA archiver.]])
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KALP_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kalpset runs lharc, which an LHA archiver such as lhasa's lha stands in for.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS lhasa)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Folders as Debian has them, whatever the umask of the one who packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
# The staging script strips the sections that CPack's strip leaves.
set(CPACK_KALP_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/deb/stage.cmake)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

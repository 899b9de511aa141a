# The target kalp_deb of an ordinary build with tests: makes the Debian
# package in <build>/deb, a build folder of its own configured by the deb
# preset, so that the package's test checks the real package while this
# build's kalp stays as it is linked here.
find_program(KALP_DPKG_DEB dpkg-deb)
find_program(KALP_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KALP_FILE file)
set(KALP_DEB_DIR "" CACHE INTERNAL "The build folder of the Debian package")
if(NOT KALP_TESTS)
  return()
endif()
if(NOT KALP_DPKG_DEB OR NOT KALP_DPKG_SHLIBDEPS OR NOT KALP_FILE OR NOT KALP_PACKAGE)
  message(STATUS "dpkg-deb, dpkg-shlibdeps (dpkg-dev), file or jlha (jlha-utils) not found: "
                 "no Debian package target")
  return()
endif()
set(KALP_DEB_DIR ${CMAKE_BINARY_DIR}/deb CACHE INTERNAL "The build folder of the Debian package")
add_custom_target(kalp_deb
  COMMAND ${CMAKE_COMMAND} -D SOURCE_DIR=${PROJECT_SOURCE_DIR} -D BUILD_DIR=${KALP_DEB_DIR}
          "-D GENERATOR=${CMAKE_GENERATOR}" -D CXX_COMPILER=${CMAKE_CXX_COMPILER} -D CPACK=${CMAKE_CPACK_COMMAND}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/deb/make_deb.cmake
  COMMENT "Making the Debian package in ${KALP_DEB_DIR}"
  VERBATIM)

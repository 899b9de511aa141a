# Configures BUILD_DIR with the deb preset of SOURCE_DIR (once: later builds
# configure themselves again when a CMakeLists.txt changes), builds it and
# packs the Debian package there when anything that it holds has changed.
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The Debian package: ${what} failed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# This runs inside the outer build's make, whose job server a custom target
# cannot reach: the package build takes as many jobs as there are cores, on
# its own.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)

if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
  run("configuring ${BUILD_DIR}" ${CMAKE_COMMAND} --preset deb -B ${BUILD_DIR} -G ${GENERATOR}
      -D CMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
run("building ${BUILD_DIR}" ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel ${jobs})

# Packing takes seconds, so it waits for a change: an installed file that is
# new or newer, an install rule more or less, new packaging settings.
run("installing into ${BUILD_DIR}/staged" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${BUILD_DIR}/staged)
file(READ ${BUILD_DIR}/install_manifest.txt manifest)
set(packed_manifest ${BUILD_DIR}/packed_manifest.txt)
file(GLOB packages ${BUILD_DIR}/kalp_*.deb)
set(stale FALSE)
if(NOT packages OR output MATCHES "-- Installing: " OR NOT EXISTS ${packed_manifest})
  set(stale TRUE)
else()
  file(READ ${packed_manifest} packed)
  if(NOT packed STREQUAL manifest)
    set(stale TRUE)
  endif()
  foreach(settings ${BUILD_DIR}/CPackConfig.cmake ${SOURCE_DIR}/installer/deb/stage.cmake)
    foreach(package IN LISTS packages)
      if("${settings}" IS_NEWER_THAN "${package}")
        set(stale TRUE)
      endif()
    endforeach()
  endforeach()
endif()
if(stale)
  file(REMOVE ${packed_manifest})
  run("packing" ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${BUILD_DIR})
  message(STATUS "${output}")
  file(WRITE ${packed_manifest} "${manifest}")
else()
  message(STATUS "The Debian package in ${BUILD_DIR} is up to date")
endif()

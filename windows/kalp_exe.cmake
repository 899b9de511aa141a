# kalp.exe of the Windows build under wine against this build's kalp: the
# dialogue and the command line through both real programs, compared byte for
# byte (kalp_exe_test.cpp). The tests run in a wine prefix of their own,
# <build>/windows/kalp_exe_wine, whose wine server their fixture starts
# before them and stops after them, so that no other test's stop of a wine
# server ends one of their programs and they need not wait for the Windows
# build's own tests.
include(GoogleTest)
set(kalp_exe_prefix ${CMAKE_CURRENT_BINARY_DIR}/kalp_exe_wine)
set(kalp_exe_wine_env ${CMAKE_COMMAND} -E env
  WINEPREFIX=${kalp_exe_prefix}
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)

add_executable(kalp_exe_tests ${CMAKE_CURRENT_SOURCE_DIR}/kalp_exe_test.cpp)
target_link_libraries(kalp_exe_tests PRIVATE kalp_core kalp_board_cases kalp_process GTest::gtest GTest::gtest_main)
target_compile_definitions(kalp_exe_tests PRIVATE
  KALP_EXE="$<TARGET_FILE:kalp>"
  KALP_WINDOWS_EXE="${windows_dir}/bin/kalp.exe"
  KALP_WINE="${KALP_WINE}"
  KALP_WINEPREFIX="${kalp_exe_prefix}")
add_dependencies(kalp_exe_tests kalp kalp_windows)
gtest_discover_tests(kalp_exe_tests PROPERTIES FIXTURES_REQUIRED kalp_exe_wine LABELS kalp_exe)

add_test(NAME kalp_exe_wine_prefix
  COMMAND ${kalp_exe_wine_env} ${CMAKE_COMMAND} -D WINE=${KALP_WINE} -D WINESERVER=${KALP_WINESERVER}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/wine_start.cmake)
set_tests_properties(kalp_exe_wine_prefix PROPERTIES FIXTURES_SETUP kalp_exe_wine)
add_test(NAME kalp_exe_wine_stop
  COMMAND ${kalp_exe_wine_env} ${CMAKE_COMMAND} -D WINESERVER=${KALP_WINESERVER} -P ${PROJECT_SOURCE_DIR}/cmake/wine_stop.cmake)
set_tests_properties(kalp_exe_wine_stop PROPERTIES FIXTURES_CLEANUP kalp_exe_wine)

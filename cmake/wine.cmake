# The Windows programs of a cross-build run under wine64, in a wine prefix of
# their own inside the build folder, so that a clean machine needs no ~/.wine
# and no run touches one. The prefix is made by the test fixture "wine"
# (wineboot -i), before any test runs a program in it; its wine server is
# stopped (wineserver -k) when the tests are done.
if(NOT KALP_WINE)
  message(FATAL_ERROR "wine64 not found: the Windows test programs run under it (tools/setup windows installs it)")
endif()
get_filename_component(wine_dir "${KALP_WINE}" DIRECTORY)
find_program(KALP_WINESERVER NAMES wineserver64 wineserver PATHS ${wine_dir} /usr/lib/wine NO_DEFAULT_PATH)
find_program(KALP_WINESERVER NAMES wineserver64 wineserver)
if(NOT KALP_WINESERVER)
  message(FATAL_ERROR "wineserver not found beside ${KALP_WINE} (tools/setup windows installs wine64)")
endif()

set(KALP_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
# No debugging chatter on standard error, and no offer to install Mono or
# Gecko into the new prefix (no test needs .NET or the HTML engine).
set(KALP_WINE_ENV ${CMAKE_COMMAND} -E env
  WINEPREFIX=${KALP_WINEPREFIX}
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KALP_WINE_ENV} ${KALP_WINE})

# Adds the fixture "wine" to a test run: every test that runs a program under
# wine requires it.
function(kalp_wine_fixture)
  add_test(NAME wine_prefix COMMAND ${KALP_WINE_ENV} ${KALP_WINE} wineboot -i)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_server_stop
    COMMAND ${KALP_WINE_ENV} ${CMAKE_COMMAND} -D WINESERVER=${KALP_WINESERVER} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/wine_stop.cmake)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
endfunction()

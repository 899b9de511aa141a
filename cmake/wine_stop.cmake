# Stops the wine server of a prefix and waits until it has gone:
#   cmake -D WINESERVER=... -P wine_stop.cmake   (with WINEPREFIX in the environment)
# The server also ends by itself a few seconds after its last program, so
# there may be none left to stop; wineserver -k then says so with status 1.
execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE status)
if(NOT status EQUAL 0 AND NOT status EQUAL 1)
  message(FATAL_ERROR "wineserver -k failed: ${status}")
endif()
execute_process(COMMAND ${WINESERVER} -w RESULT_VARIABLE status)
if(NOT status EQUAL 0 AND NOT status EQUAL 1)
  message(FATAL_ERROR "wineserver -w failed: ${status}")
endif()

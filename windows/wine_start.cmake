# Makes or updates a wine prefix and starts its wine server to stay until
# wine_stop.cmake stops it:
#   cmake -D WINE=... -D WINESERVER=... -P wine_start.cmake   (with WINEPREFIX in the environment)
# The programs that wine starts beside a new server (services.exe and the
# like) keep the standard streams of the program that made them start for as
# long as the server runs: here they get /dev/null, so that no test's pipes
# stay open behind its program and no test waits for a server to end.
# A server left by a run that was stopped is stopped first (wineserver -k
# says with status 1 that there was none).
file(MAKE_DIRECTORY $ENV{WINEPREFIX})
foreach(command IN ITEMS "${WINESERVER};-k" "${WINESERVER};-w" "${WINESERVER};-p" "${WINE};wineboot;-i")
  execute_process(COMMAND ${command} INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 AND NOT (command MATCHES ";-[kw]$" AND status EQUAL 1))
    message(FATAL_ERROR "${command} failed: ${status}")
  endif()
endforeach()

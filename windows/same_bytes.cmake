# The Linux and the Windows builds of kalp_convert_boards convert the same
# boards and draw their TRAX files; every file of one must equal the other's
# byte for byte.
#   cmake -D WRITE_BOARDS=... -D WRITE_MAX_BOARD=... -D LINUX_CONVERT=... -D WINDOWS_CONVERT=...
#         -D WINE=... -D WINESERVER=... -D WINEPREFIX=... -D WORK=... -P same_bytes.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/boards)
run(${WRITE_BOARDS} ${WORK}/boards)
run(${WRITE_MAX_BOARD} ${WORK}/boards/largest.brd 1)
run(${WRITE_MAX_BOARD} ${WORK}/boards/moves.brd 1 moves)
run(${WRITE_MAX_BOARD} ${WORK}/boards/random.brd random)
file(GLOB boards RELATIVE ${WORK}/boards ${WORK}/boards/*.brd)
list(LENGTH boards board_count)
if(board_count LESS 23)
  message(FATAL_ERROR "only ${board_count} boards were written into ${WORK}/boards")
endif()

# Linux converts one board after another; Windows on 8 threads at once,
# which must not change a byte either. Under wine the folders are named
# through the drive Z:, the root of the Linux file system. The wine server of
# the prefix is stopped afterwards.
run(${LINUX_CONVERT} ${WORK}/boards ${WORK}/linux)
set(ENV{WINEPREFIX} ${WINEPREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(COMMAND ${WINE} ${WINDOWS_CONVERT} Z:${WORK}/boards Z:${WORK}/windows 8
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
execute_process(COMMAND ${WINESERVER} -k)
execute_process(COMMAND ${WINESERVER} -w)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kalp_convert_boards.exe under wine failed (${status}):\n${out}${err}")
endif()

file(GLOB linux_files RELATIVE ${WORK}/linux ${WORK}/linux/*)
file(GLOB windows_files RELATIVE ${WORK}/windows ${WORK}/windows/*)
list(SORT linux_files)
list(SORT windows_files)
if(NOT linux_files STREQUAL windows_files)
  message(FATAL_ERROR "the builds wrote different files:\nLinux: ${linux_files}\nWindows: ${windows_files}")
endif()
# Each board gives its TRAX file, its run and its view; the readable ones a picture.
list(LENGTH linux_files file_count)
set(pictures ${linux_files})
list(FILTER pictures INCLUDE REGEX "[.]svg$")
list(LENGTH pictures picture_count)
math(EXPR expected "3 * ${board_count} + ${picture_count}")
if(NOT file_count EQUAL expected OR picture_count LESS 3)
  message(FATAL_ERROR "${file_count} files, ${picture_count} of them pictures, for ${board_count} boards")
endif()
set(differ "")
foreach(f IN LISTS linux_files)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/linux/${f} ${WORK}/windows/${f}
    RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    list(APPEND differ ${f})
  endif()
endforeach()
if(differ)
  message(FATAL_ERROR "the Windows build's bytes differ from the Linux build's in: ${differ}")
endif()
message(STATUS "${board_count} boards, ${picture_count} pictures: ${file_count} files alike byte for byte")

# Packs the files of ENTRIES ("name=mode" items, names in the current folder)
# into ARCHIVE with JLHA, then hands jlha's archive to MODES_TOOL, which gives
# each entry its Unix mode. A package for Windows, where files have no such
# modes, has no MODES_TOOL (and ENTRIES are plain names): jlha's archive is
# the package. jlha ends with status 0 even when it could not read a file or
# write the archive, so its listing is checked for each file at its size
# first. ARCHIVE appears only when all of it went well.
set(files)
foreach(entry IN LISTS ENTRIES)
  string(REGEX REPLACE "=[0-7]+$" "" name "${entry}")
  list(APPEND files ${name})
endforeach()
set(packed_by_jlha ${ARCHIVE}.jlha)
file(REMOVE ${ARCHIVE} ${packed_by_jlha})
# Level-2 headers, which the mode tool extends.
execute_process(COMMAND ${JLHA} c2q ${packed_by_jlha} ${files} RESULT_VARIABLE packed ERROR_VARIABLE pack_errors)
execute_process(COMMAND ${JLHA} l ${packed_by_jlha} OUTPUT_VARIABLE listing ERROR_VARIABLE list_errors)
foreach(name IN LISTS files)
  file(SIZE ${name} size)
  string(REGEX REPLACE "([.+*?^$])" "\\\\\\1" pattern "${name}")
  if(NOT listing MATCHES "[ \t]${size}[ \t][^\n]*[ \t]${pattern}\n")
    file(REMOVE ${packed_by_jlha})
    message(FATAL_ERROR "jlha did not pack ${name} (${size} bytes) into ${packed_by_jlha} "
                        "(status ${packed}):\n${pack_errors}${listing}${list_errors}")
  endif()
endforeach()
if(NOT MODES_TOOL)
  file(RENAME ${packed_by_jlha} ${ARCHIVE})
  return()
endif()
execute_process(COMMAND ${MODES_TOOL} ${packed_by_jlha} ${ARCHIVE} ${ENTRIES} RESULT_VARIABLE moded)
file(REMOVE ${packed_by_jlha})
if(NOT moded EQUAL 0)
  message(FATAL_ERROR "${MODES_TOOL} could not give the entries of ${ARCHIVE} their Unix modes")
endif()

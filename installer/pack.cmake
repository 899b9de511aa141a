# Packs FILES (names in the current folder) into ARCHIVE with JLHA, then checks
# that the archive lists each of them at its size: jlha ends with status 0 even
# when it could not read a file or write the archive.
file(REMOVE ${ARCHIVE})
execute_process(COMMAND ${JLHA} cq ${ARCHIVE} ${FILES} RESULT_VARIABLE packed ERROR_VARIABLE pack_errors)
execute_process(COMMAND ${JLHA} l ${ARCHIVE} OUTPUT_VARIABLE listing ERROR_VARIABLE list_errors)
foreach(name IN LISTS FILES)
  file(SIZE ${name} size)
  string(REGEX REPLACE "([.+*?^$])" "\\\\\\1" pattern "${name}")
  if(NOT listing MATCHES "[ \t]${size}[ \t][^\n]*[ \t]${pattern}\n")
    file(REMOVE ${ARCHIVE})
    message(FATAL_ERROR "jlha did not pack ${name} (${size} bytes) into ${ARCHIVE} "
                        "(status ${packed}):\n${pack_errors}${listing}${list_errors}")
  endif()
endforeach()

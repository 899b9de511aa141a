# Makes the one self-contained page: the HTML of web/kalp.html with its
# style sheet, its script and the worker's script written into it.
#
#   cmake -DTEMPLATE=kalp.html -DCSS=kalp.css -DPAGE=page.js -DFFLATE=fflate.js
#         -DFFLATE_LICENSE=LICENSE -DCORE=kalp_core.js -DWORKER=worker.js -DOUT=kalp.html
#         -P assemble.cmake
#
# The worker's script is the last three one after another: the library that
# packs the zip (after its licence, which its copies must carry), the
# WebAssembly core and the worker's own script. A script inside
# the page must not hold "</script" or "<!--", which would end or change its
# element: such a part stops the build rather than break the page.
cmake_minimum_required(VERSION 3.25)

foreach(var TEMPLATE CSS PAGE FFLATE FFLATE_LICENSE CORE WORKER OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake: ${var} is not set")
  endif()
endforeach()

function(read_checked file out)
  file(READ "${file}" text)
  string(TOLOWER "${text}" lower)
  foreach(bad "</script" "<!--")
    string(FIND "${lower}" "${bad}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "assemble.cmake: ${file} holds \"${bad}\", which cannot stand inside the page's script")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${TEMPLATE}" page)
file(READ "${CSS}" css)
read_checked("${PAGE}" page_js)
file(READ "${FFLATE_LICENSE}" licence)
string(FIND "${licence}" "*/" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "assemble.cmake: ${FFLATE_LICENSE} cannot stand inside a comment")
endif()
set(worker_js "/* fflate, the library that packs the zip:\n\n${licence}*/\n")
foreach(part "${FFLATE}" "${CORE}" "${WORKER}")
  read_checked("${part}" text)
  string(APPEND worker_js "${text}\n")
endforeach()

foreach(slot KALP_CSS KALP_PAGE KALP_WORKER)
  string(FIND "${page}" "@${slot}@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "assemble.cmake: ${TEMPLATE} has no @${slot}@")
  endif()
endforeach()
# The scripts last: their text is not searched again for the other slots.
string(REPLACE "@KALP_CSS@" "${css}" page "${page}")
string(FIND "${page}" "@KALP_WORKER@" worker_at)
string(FIND "${page}" "@KALP_PAGE@" page_at)
if(page_at LESS worker_at)
  message(FATAL_ERROR "assemble.cmake: ${TEMPLATE} must have @KALP_WORKER@ before @KALP_PAGE@")
endif()
string(SUBSTRING "${page}" 0 ${worker_at} before_worker)
math(EXPR after_worker_at "${worker_at} + 13")
math(EXPR between_length "${page_at} - ${after_worker_at}")
string(SUBSTRING "${page}" ${after_worker_at} ${between_length} between)
math(EXPR after_page_at "${page_at} + 11")
string(SUBSTRING "${page}" ${after_page_at} -1 after_page)
file(WRITE "${OUT}.tmp" "${before_worker}${worker_js}${between}${page_js}${after_page}")
file(RENAME "${OUT}.tmp" "${OUT}")

# Writes OUT, the machine-readable copyright file of the Debian package, from
# LICENSE: its "Copyright (c) ..." line names the holders, and the text after
# that line is the licence, which Debian names Expat.
file(READ ${LICENSE} text)
if(NOT text MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "${LICENSE}: no \"Copyright (c) ...\" line followed by the licence text")
endif()
set(holders "${CMAKE_MATCH_1}")
set(licence "${CMAKE_MATCH_2}")
# Continuation lines start with a blank; an empty line is " ." there.
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${OUT}.part
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: kalp\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holders}\n"
  "License: Expat\n"
  " ${licence}\n")
file(RENAME ${OUT}.part ${OUT})

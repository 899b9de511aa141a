# Writes OUT, the text file IN with every line ended by CR LF, as Windows
# programs such as Notepad expect of a text file:
#   cmake -D IN=... -D OUT=... -P crlf.cmake
# A line that already ends in CR LF keeps it.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")

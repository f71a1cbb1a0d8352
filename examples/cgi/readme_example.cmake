# Writes the first C block of the README's section "Using it in a CGI
# program" to OUT: the demo's hello.cgi is that very text, so the README's
# example is built and served with every demo and cannot drift from it.
#
# usage: cmake -DREADME=path/README.md -DOUT=path/hello.c -P readme_example.cmake
if(NOT README OR NOT OUT)
  message(FATAL_ERROR "readme_example.cmake: README and OUT must be given")
endif()
file(READ "${README}" text)
string(FIND "${text}" "\n## Using it in a CGI program\n" section)
if(section LESS 0)
  message(FATAL_ERROR "${README}: no section \"Using it in a CGI program\"")
endif()
string(SUBSTRING "${text}" ${section} -1 text)
string(FIND "${text}" "\n```c\n" start)
if(start LESS 0)
  message(FATAL_ERROR "${README}: the section \"Using it in a CGI program\" has no C block")
endif()
math(EXPR start "${start} + 6")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```\n" end)
if(end LESS 0)
  message(FATAL_ERROR "${README}: the C block of \"Using it in a CGI program\" is not closed")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${text}" 0 ${end} code)
# Written only when it changed, so that an unrelated edit of the README
# rebuilds nothing.
set(new "/* Generated from README.md (the section \"Using it in a CGI program\"). */\n${code}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL new)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${new}")

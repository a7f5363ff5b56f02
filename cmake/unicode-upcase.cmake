# SPDX-License-Identifier: MIT
# Writes the simple upper-case mapping of every BMP code point that has one,
# from the Unicode Character Database, as C++ initialisers for
# platform/posix/text/names.cpp:
#
#   cmake -DDATA=/usr/share/unicode/UnicodeData.txt -DVERSION=15.0.0 \
#         -DOUT=upcase_pairs.inc -P cmake/unicode-upcase.cmake
#
# Field 13 of UnicodeData.txt is the Simple_Uppercase_Mapping. A code point
# outside the BMP takes two UTF-16 units, which an upcase table never maps,
# so only four-digit code points that map to four-digit ones are kept; the
# ranges written as First/Last lines (ideographs, Hangul, surrogates, private
# use) have no case at all.
cmake_minimum_required(VERSION 3.16)

if(NOT DATA OR NOT VERSION OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DDATA=UnicodeData.txt -DVERSION=x.y.z -DOUT=file.inc -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
if(NOT EXISTS "${DATA}")
  message(FATAL_ERROR "${DATA} not found: install Debian's unicode-data (tools/install-deps.sh)")
endif()

set(field "[^;]*;")
string(REPEAT "${field}" 11 skipped)
file(STRINGS "${DATA}" lines REGEX "^[0-9A-F][0-9A-F][0-9A-F][0-9A-F];${skipped}[0-9A-F][0-9A-F][0-9A-F][0-9A-F];")

set(text "// Unicode ${VERSION}, from ${DATA}, by cmake/unicode-upcase.cmake.\n")
set(count 0)
foreach(line IN LISTS lines)
  string(SUBSTRING "${line}" 0 4 lower)
  string(REGEX REPLACE "^[^;]*;${skipped}([0-9A-F]+);.*" "\\1" upper "${line}")
  string(APPEND text "{0x${lower}, 0x${upper}},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count LESS 1000)
  message(FATAL_ERROR "${DATA} gives only ${count} upper-case mappings in the BMP")
endif()

file(WRITE "${OUT}" "${text}")

# cmake -DOUTPUT=<header> -P code_page_letters.cmake <high-CODEPAGE-text.txt>...
#
# Writes a C++ header with the characters of the bytes 128 to 255 of each code
# page, as UTF-8, from the text flavour's pieces of the prepared tables: the
# batch reads names and judges documents by the very characters that the
# tables write, and one fix in tables/make_pieces.py mends both. The pieces are
# given in the order of the code pages in batch/code_pages.h.
set(pieces)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE 0 ${last})
  if(CMAKE_ARGV${index} STREQUAL "-P")
    math(EXPR first "${index} + 2")
  endif()
endforeach()
foreach(index RANGE ${first} ${last})
  list(APPEND pieces "${CMAKE_ARGV${index}}")
endforeach()

string(CONCAT text "// Made by tables/code_page_letters.cmake from the text flavour's pieces of\n"
         "// the prepared tables (tables/high-*-text.txt); edit those, not this.\n"
         "#pragma once\n\n#include <array>\n#include <string_view>\n\n"
         "// For each code page, in the order of CodePage, the UTF-8 of the bytes 128\n"
         "// to 255; empty where the byte is no character.\n"
         "inline constexpr std::array<std::array<std::string_view, 128>, ")
list(LENGTH pieces count)
set(names)
foreach(piece IN LISTS pieces)
  string(REGEX REPLACE "^.*high-(.*)-text\\.txt$" "\"\\1\"" name "${piece}")
  list(APPEND names "${name}")
endforeach()
list(JOIN names ", " joinedNames)
string(APPEND text "${count}> upperHalves = {{\n")
foreach(piece IN LISTS pieces)
  file(READ "${piece}" content HEX)
  # Each line is the character's bytes and CR LF.
  string(REGEX MATCHALL ".." bytes "${content}")
  set(entries)
  set(entry)
  set(previous)
  foreach(byte IN LISTS bytes)
    if(previous STREQUAL "0d" AND byte STREQUAL "0a")
      string(REGEX REPLACE "\\\\x0d$" "" entry "${entry}")
      list(APPEND entries "\"${entry}\"")
      set(entry)
    else()
      string(APPEND entry "\\x${byte}")
    endif()
    set(previous "${byte}")
  endforeach()
  list(LENGTH entries entryCount)
  if(NOT entryCount EQUAL 128 OR NOT "${entry}" STREQUAL "")
    message(FATAL_ERROR "${piece} has ${entryCount} lines ending in CR LF instead of 128")
  endif()
  list(JOIN entries ", " joined)
  string(APPEND text "    {{${joined}")
  string(APPEND text "}},\n")
endforeach()
string(APPEND text "}};\n\n// The code page of each, as its table files name it.\n"
     "inline constexpr std::array<std::string_view, ${count}> upperHalfNames = {${joinedNames}};\n")
file(WRITE "${OUTPUT}.part" "${text}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")

# cmake -DTXT2TAB=<txt2tab> -DTABLE=<table file> -P make_table.cmake <piece>...
#
# Puts the pieces of table text one after another on the standard input of
# txt2tab and writes its output to the table file, which must then hold one
# line for each of the 289 entries.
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

get_filename_component(directory "${TABLE}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E cat ${pieces}
  COMMAND "${TXT2TAB}"
  OUTPUT_FILE "${TABLE}.part"
  RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  message(FATAL_ERROR "making ${TABLE} failed: ${results}")
endif()

# A piece with a line too many or too few, or whose last line lacks its end
# (and so runs into the first line of the next piece), gives another count of
# lines. The file is read as hexadecimal digits, since a text read loses its
# CR bytes.
file(READ "${TABLE}.part" content HEX)
string(REGEX MATCHALL ".." bytes "${content}")
list(FILTER bytes INCLUDE REGEX "^0a$")
list(LENGTH bytes lineCount)
if(NOT lineCount EQUAL 289)
  file(REMOVE "${TABLE}.part")
  message(FATAL_ERROR "${TABLE} has ${lineCount} lines instead of 289; "
                      "each piece must hold whole lines, each ended")
endif()
file(RENAME "${TABLE}.part" "${TABLE}")

# The prepared replacement tables: each is three pieces of table text (entries
# 0-127 of its flavour, 128-255 of its code page and flavour, the closing
# strings 256-288 of its flavour) that txt2tab turns into one table file. The
# flavours are three kinds of TeX, UTF-8 text and HTML.
set(preparedTableCodePages kamenicky cp852 koi8cs)
set(preparedTableFlavours plain csplain latex text html)
set(preparedTableScript ${PROJECT_SOURCE_DIR}/tables/make_table.cmake)
set(preparedTables)
foreach(codePage IN LISTS preparedTableCodePages)
  foreach(flavour IN LISTS preparedTableFlavours)
    set(table ${PROJECT_BINARY_DIR}/tables/${codePage}-${flavour}.tab)
    set(pieces
      ${PROJECT_SOURCE_DIR}/tables/low-${flavour}.txt
      ${PROJECT_SOURCE_DIR}/tables/high-${codePage}-${flavour}.txt
      ${PROJECT_SOURCE_DIR}/tables/closing-${flavour}.txt)
    add_custom_command(OUTPUT ${table}
      COMMAND ${CMAKE_COMMAND} -DTXT2TAB=$<TARGET_FILE:txt2tab> -DTABLE=${table}
              -P ${preparedTableScript} ${pieces}
      DEPENDS txt2tab ${preparedTableScript} ${pieces}
      COMMENT "Making table ${codePage}-${flavour}.tab"
      VERBATIM)
    list(APPEND preparedTables ${table})
  endforeach()
endforeach()
add_custom_target(tables ALL DEPENDS ${preparedTables})
install(FILES ${preparedTables} DESTINATION share/morvalik/tables)

# The characters of each code page's upper half, from the text flavour's
# pieces, for the batch's reading of names and judging of documents.
set(codePageLetters ${PROJECT_BINARY_DIR}/generated/tables/code_page_letters.h)
set(codePageLetterPieces)
foreach(codePage IN LISTS preparedTableCodePages)
  list(APPEND codePageLetterPieces ${PROJECT_SOURCE_DIR}/tables/high-${codePage}-text.txt)
endforeach()
add_custom_command(OUTPUT ${codePageLetters}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/tables
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${codePageLetters}
          -P ${PROJECT_SOURCE_DIR}/tables/code_page_letters.cmake ${codePageLetterPieces}
  DEPENDS ${PROJECT_SOURCE_DIR}/tables/code_page_letters.cmake ${codePageLetterPieces}
  COMMENT "Making the code pages' letters for the batch"
  VERBATIM)
target_sources(batch PRIVATE ${codePageLetters})
target_include_directories(batch PRIVATE ${PROJECT_BINARY_DIR}/generated)

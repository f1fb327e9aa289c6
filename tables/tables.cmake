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

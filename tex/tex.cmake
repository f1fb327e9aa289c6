# The TeX files that typeset the output (the package, the macro file and the
# wrappers), next to the tables in the build tree; installed under
# share/morvalik/tex and where TeX searches: share/texmf/tex/latex/morvalik and
# share/texmf/tex/plain/morvalik. The HTML page wrapper goes to share/morvalik.
set(texSources
  ${PROJECT_SOURCE_DIR}/tex/morvalik.sty
  ${PROJECT_SOURCE_DIR}/tex/morvalik.tex
  ${PROJECT_SOURCE_DIR}/tex/morvalik-pdf.tex
  ${PROJECT_SOURCE_DIR}/examples/wrap-plain.tex
  ${PROJECT_SOURCE_DIR}/examples/wrap-csplain.tex
  ${PROJECT_SOURCE_DIR}/examples/wrap-latex.tex)
set(builtTexFiles)
foreach(source IN LISTS texSources)
  get_filename_component(file ${source} NAME)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/tex/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/tex/${file}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND builtTexFiles ${PROJECT_BINARY_DIR}/tex/${file})
endforeach()
add_custom_target(tex ALL DEPENDS ${builtTexFiles})

install(FILES ${builtTexFiles} DESTINATION share/morvalik/tex)
install(FILES tex/morvalik.sty DESTINATION share/texmf/tex/latex/morvalik)
install(FILES tex/morvalik.tex DESTINATION share/texmf/tex/plain/morvalik)
# Read by LaTeX and by plain TeX alike.
install(FILES tex/morvalik-pdf.tex DESTINATION share/texmf/tex/generic/morvalik)
# The page wrapper, beside them in the build tree.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/html/page.html
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/html/page.html
          ${PROJECT_BINARY_DIR}/html/page.html
  DEPENDS ${PROJECT_SOURCE_DIR}/html/page.html
  VERBATIM)
add_custom_target(page ALL DEPENDS ${PROJECT_BINARY_DIR}/html/page.html)
install(FILES html/page.html DESTINATION share/morvalik/html)
# kpathsea finds files in a system tree such as /usr/local/share/texmf only
# through its ls-R database: refresh it when installing into the live system.
# A package (DESTDIR set) leaves that to the TeX installation's own trigger.
install(CODE [[
  set(texmf "${CMAKE_INSTALL_PREFIX}/share/texmf")
  find_program(mktexlsr mktexlsr)
  if("$ENV{DESTDIR}" STREQUAL "" AND mktexlsr)
    execute_process(COMMAND ${mktexlsr} "${texmf}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(WARNING "mktexlsr ${texmf} failed; run it by hand so that TeX finds morvalik.sty")
    endif()
  endif()
]])

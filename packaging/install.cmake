# What `make install` and the Debian package put beside the programs, tables
# and TeX files: the manual pages (compressed), the README, the samples and
# the copyright notice; then the package itself, which `make package` builds.
find_program(GZIP gzip REQUIRED)
set(compressedManPages)
foreach(page IN LISTS manPages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  # A page may write its version as @PROJECT_VERSION@.
  configure_file(${PROJECT_SOURCE_DIR}/${page} ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/man/${name} > ${compressed}
    DEPENDS ${PROJECT_BINARY_DIR}/man/${name}
    VERBATIM)
  list(APPEND compressedManPages ${compressed})
  install(FILES ${compressed} DESTINATION share/man/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${compressedManPages})

set(documentation share/doc/morvalik)
set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES README.md packaging/copyright ${changelog} DESTINATION ${documentation})
file(GLOB samples ${PROJECT_SOURCE_DIR}/examples/*.602 ${PROJECT_SOURCE_DIR}/examples/*.expected.txt)
install(FILES ${samples} DESTINATION ${documentation}/examples)

# The Debian package: `make package`, which runs cpack -G DEB in the build
# folder. dpkg-shlibdeps computes the dependencies on the C and C++ runtime.
set(CPACK_PACKAGE_NAME morvalik)
set(CPACK_PACKAGE_VENDOR "morvalik")
set(CPACK_PACKAGE_CONTACT "morvalik developers <morvalik@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Text602 documents into TeX through replacement tables")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "morvalik reads documents of the Text602 word processor byte by byte and\n"
  "writes TeX in which every byte and every switch of a text attribute is\n"
  "replaced by a string from a replacement table. Prepared tables cover the\n"
  "Kamenicky, Latin 2 (CP852) and KOI8-CS code pages of Czech and Slovak\n"
  "documents and plain TeX, csplain and LaTeX output. morvalik-batch turns a\n"
  "whole archive of documents into TeX and PDF, finding each document's code\n"
  "page; the filters tab2txt and txt2tab turn tables into editable text and\n"
  "back.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION tex)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "texlive-base, texlive-lang-czechslovak, texlive-latex-base")
set(CPACK_STRIP_FILES ON)
include(CPack)

# The preload library of morvalik-batch's TeX servers (texfork/texfork.cpp):
# texfork/texfork.so beside the programs in the build tree, lib/morvalik when
# installed. It is loaded into TeX, which is built without the sanitizers and
# without the C++ runtime, so it takes neither: only the C library.
add_library(texfork MODULE ${PROJECT_SOURCE_DIR}/texfork/texfork.cpp)
set_target_properties(texfork PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/texfork
  COMPILE_OPTIONS "-fno-exceptions;-fno-rtti;-fno-threadsafe-statics"
  LINK_OPTIONS "-nodefaultlibs;-Wl,-z,relro,-z,now")
target_link_libraries(texfork PRIVATE c)
project_warnings(texfork)
install(TARGETS texfork LIBRARY DESTINATION lib/morvalik)

# quarno_layer(<folder> SOURCES <sources...> [USES <folders...>] [LIBRARIES <link items...>])
#
# The library quarno_<folder> of the sources in src/<folder>/. It links the libraries of the
# folders that USES names (PUBLIC: its headers may include theirs) and the LIBRARIES given, as
# target_link_libraries takes them.
#
# Its include root is <build>/include/<folder>, a folder that holds one symbolic link,
# <folder> -> src/<folder>. The library and whoever links it include its headers as
# "<folder>/<name>.h"; src/ itself is on no include path. A library's sources thus find the
# headers of their own folder and of the folders below (through the roots that linking brings),
# and no others: "http/webserver.h" written in text/ finds no file, and the build stops there.
#
# A folder uses only folders made before it, so the order of the calls is the order of the
# floors, and no two folders can use each other. The libraries are listed, in that order, in the global property QUARNO_LAYERS, for the
# build options that apply to the program's code as a whole (the fuzz build's instrumentation).
function(quarno_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "SOURCES;USES;LIBRARIES")
  set(target quarno_${folder})
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)

  add_library(${target} STATIC ${layer_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PRIVATE quarno_warnings)
  get_property(made GLOBAL PROPERTY QUARNO_LAYERS)
  foreach(below IN LISTS layer_USES)
    # Only a folder made before this one: the order in which they are made is the floors'.
    if(NOT quarno_${below} IN_LIST made)
      message(FATAL_ERROR "quarno_layer(${folder}): ${below} is not a folder below it")
    endif()
    target_link_libraries(${target} PUBLIC quarno_${below})
  endforeach()
  if(layer_LIBRARIES)
    target_link_libraries(${target} ${layer_LIBRARIES})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARNO_LAYERS ${target})
endfunction()

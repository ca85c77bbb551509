# cmake -DROOT=<source dir> -DDIR=web/build -DOUT=<file.cpp> [-DFUNCTION=embeddedFiles] -P embed_files.cmake
#
# Writes a C++ source that holds every file below ROOT/DIR as a string literal, and a table of
# (path, bytes) sorted by path, e.g. "web/build/index.html" => "\x3c\x21...", that the function
# FUNCTION of embedded.h returns (embeddedFiles unless given). Paths are relative to ROOT, with
# "/" between elements. The output is replaced only when its content changes.

if(NOT DEFINED FUNCTION)
  set(FUNCTION embeddedFiles)
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/${DIR}/*)
list(SORT files)

set(body "// Generated from ${DIR} by cmake/embed_files.cmake. Do not edit.\n")
string(APPEND body "#include \"base/embedded.h\"\n\nnamespace quarno {\nnamespace {\n")
set(table "")
set(index 0)
foreach(path IN LISTS files)
  file(READ ${ROOT}/${path} hex HEX)
  file(SIZE ${ROOT}/${path} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "constexpr char file${index}[] = \"${escaped}\";\n")
  string(APPEND table "    {\"${path}\", std::string_view(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedFile> ${FUNCTION}() {\n")
if(index EQUAL 0)
  string(APPEND body "  return {};\n")
else()
  string(APPEND body "  static constexpr EmbeddedFile table[] = {\n${table}  };\n  return table;\n")
endif()
string(APPEND body "}\n\n}  // namespace quarno\n")

file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

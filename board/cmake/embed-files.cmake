# Writes a C++ source that holds files as byte arrays, so the binary carries them.
# cmake -DOUTPUT=out.cc -DFUNCTION=name -DBASE_DIR=dir -DFILES=a,b -P embed-files.cmake
# The files are listed relative to BASE_DIR; that relative path is each file's name.
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE_DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr unsigned char k${FUNCTION}${index}[] = {${bytes}0x00};\n")
  string(APPEND entries
    "      {\"${name}\", {reinterpret_cast<const char*>(k${FUNCTION}${index}), "
    "sizeof(k${FUNCTION}${index}) - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${BASE_DIR} at build time; do not edit.
#include \"embedded-files.h\"

namespace tarnwick::board {
namespace {
${body}}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() {
  static const EmbeddedFile files[] = {
${entries}  };
  return files;
}

}  // namespace tarnwick::board
")
# Only a changed text touches the output, so unchanged assets cause no rebuild.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

# Writes a C++ source that holds the bytes of a file and a function returning them, run at build
# time (cmake -P). The bytes go in as "\xNN" escapes, so any content, line ends and non-ASCII
# text included, comes back exactly as it is in the file.
#
#   cmake -DINPUT=file -DOUTPUT=file.cc -DHEADER=dir/header.h -DNAMESPACE=a::b -DFUNCTION=Name
#         -P embed_file.cmake
foreach(var IN ITEMS INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")

# 16 bytes to a line, each line a string literal of its own; the compiler joins them.
set(byte "[0-9a-f][0-9a-f]")
string(REPEAT "${byte}" 16 line_of_bytes)
string(REGEX REPLACE "(${line_of_bytes})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "(${byte})" "\\\\x\\1" escaped "${hex}")
string(REPLACE "\n" "\"\n    \"" lines "${escaped}")
set(lines "    \"${lines}\"")

cmake_path(GET INPUT FILENAME input_name)
set(text "// Generated at build time from ${input_name} by cmake/embed_file.cmake; edit that file.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

constexpr char kBytes[] =
${lines};
static_assert(sizeof kBytes == ${size} + 1);

}  // namespace

std::string_view ${FUNCTION}() { return {kBytes, sizeof kBytes - 1}; }

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}" "${text}")

# Writes the C++ source that embeds every file below ROOT into OUT (see cmake/embed.cmake).
# Run as: cmake -DROOT=<web folder> -DOUT=<file.cpp> -P embed_files.cmake
#
# Every byte becomes a hex escape inside adjacent string literals. The file is read and
# written in pieces of 4 KiB, so the work stays linear in the size of web/.

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)

set(tmp ${OUT}.tmp)
file(WRITE ${tmp} "// Generated from web/ by cmake/embed_files.cmake; do not edit.
#include \"webfiles/web_files.h\"

#include <string_view>

namespace pelkar {

namespace {
")

set(adds "")
set(index 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)[._]")
    continue()
  endif()
  file(APPEND ${tmp} "\n// ${rel}\nconstexpr char kFile${index}[] =\n    \"")
  file(SIZE ${ROOT}/${rel} size)
  set(offset 0)
  while(offset LESS size)
    file(READ ${ROOT}/${rel} hex OFFSET ${offset} LIMIT 4096 HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${hex}")
    if(offset GREATER 0)
      file(APPEND ${tmp} "\"\n    \"")
    endif()
    file(APPEND ${tmp} "${piece}")
    math(EXPR offset "${offset} + 4096")
  endwhile()
  file(APPEND ${tmp} "\";\n")
  string(REPLACE "\\" "\\\\" name "${rel}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND adds
         "    files->addStatic(\"${name}\", std::string_view(kFile${index}, sizeof kFile${index} - 1));\n")
  math(EXPR index "${index} + 1")
endforeach()

file(APPEND ${tmp} "
}  // namespace

std::shared_ptr<const FileSet> webFiles() {
  static const std::shared_ptr<const FileSet> set = [] {
    auto files = std::make_shared<FileSet>();
${adds}    return files;
  }();
  return set;
}

}  // namespace pelkar
")

# Only a changed source replaces the old one, so an unchanged web/ compiles nothing again.
file(COPY_FILE ${tmp} ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${tmp})

# Turns store/migrations/*.sql into a C++ source: run as `cmake -DDIR=... -DOUTPUT=... -P`.
# Scripts are taken in file-name order; the first is migration 1.
file(GLOB scripts LIST_DIRECTORIES false "${DIR}/*.sql")
list(SORT scripts)
set(arrays "")
set(entries "")
set(version 0)
foreach(script IN LISTS scripts)
  math(EXPR version "${version} + 1")
  get_filename_component(name "${script}" NAME)
  file(READ "${script}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kScript${version}[] = {${bytes}};\n")
  string(APPEND entries "    {${version}, \"${name}\", as_text(kScript${version}, sizeof kScript${version})},\n")
endforeach()
set(text "// Generated from store/migrations/*.sql by store/embed_migrations.cmake; do not edit.
#include \"store/migrations.h\"

namespace brenvik {
namespace {

std::string_view as_text(const unsigned char* bytes, size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

${arrays}
}  // namespace

std::span<const MigrationScript> migration_scripts() {
  static const MigrationScript kScripts[] = {
${entries}  };
  return kScripts;
}

}  // namespace brenvik
")
# Rewrite only on change, so that an unchanged script does not rebuild the store.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")

# Compiles the files of spec/ into byte arrays. The bytes in the binary are the bytes of the file;
# a trailing NUL is added after them (not counted) so the text can also be handed to C readers.
#
# tolvaran_embed_spec(<target> <file>...) adds one generated source to <target> holding every
# named file of spec/, reachable through tolvaran::embedded::spec_file("name.json").
set(TOLVARAN_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(tolvaran_embed_spec target)
  set(sources)
  set(entries "")
  set(index 0)
  foreach(name IN LISTS ARGN)
    set(in "${CMAKE_SOURCE_DIR}/spec/${name}")
    set(out "${TOLVARAN_GENERATED_DIR}/spec/spec_${index}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DSYMBOL=spec_bytes_${index}
              -P "${TOLVARAN_EMBED_SCRIPT}"
      DEPENDS "${in}" "${TOLVARAN_EMBED_SCRIPT}"
      COMMENT "Embedding spec/${name}"
      VERBATIM)
    list(APPEND sources "${out}")
    string(APPEND decls "extern const unsigned char spec_bytes_${index}[];\nextern const std::size_t spec_bytes_${index}_size;\n")
    string(APPEND entries "    {\"${name}\", spec_bytes_${index}, spec_bytes_${index}_size},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(table "${TOLVARAN_GENERATED_DIR}/spec/spec_table_${target}.cpp")
  file(CONFIGURE OUTPUT "${table}" CONTENT "// Generated: the table of embedded spec files.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvaran::embedded {
${decls}
namespace {
struct Entry { std::string_view name; const unsigned char* bytes; std::size_t size; };
const Entry entries[] = {
${entries}    {{}, nullptr, 0},
};
}  // namespace

std::optional<std::string_view> spec_file(std::string_view name) {
  for (const Entry& e : entries) {
    if (e.bytes != nullptr && e.name == name) {
      return std::string_view(reinterpret_cast<const char*>(e.bytes), e.size);
    }
  }
  return std::nullopt;
}
}  // namespace tolvaran::embedded
" @ONLY)
  target_sources(${target} PRIVATE ${sources} "${table}")
endfunction()

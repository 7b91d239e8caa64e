# Writes the dynamic list of a program that a loadable module takes functions from: the symbols of
# namespace NAMESPACE that MODULE leaves undefined, each by its exact (mangled) name, so that the
# program exports those and no others.
#
#   cmake -DNM=nm -DMODULE=path.so -DNAMESPACE=tolvaran -DOUT=list -P ModuleImports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM MODULE NAMESPACE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ModuleImports.cmake needs -D${var}=…")
  endif()
endforeach()
execute_process(COMMAND "${NM}" -D --undefined-only --format=posix "${MODULE}"
                OUTPUT_VARIABLE mangled RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
execute_process(COMMAND "${NM}" -D --undefined-only --format=posix --demangle "${MODULE}"
                OUTPUT_VARIABLE demangled RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
# One symbol a line in both, in the same order: "NAME TYPE …"; a demangled name has spaces, so
# its line is taken up to the type letter that ends it.
string(REPLACE ";" "\\;" mangled "${mangled}")
string(REPLACE ";" "\\;" demangled "${demangled}")
string(REPLACE "\n" ";" mangled "${mangled}")
string(REPLACE "\n" ";" demangled "${demangled}")
list(LENGTH mangled count)
list(LENGTH demangled count_demangled)
if(NOT count EQUAL count_demangled)
  message(FATAL_ERROR "${NM} listed ${MODULE} differently when demangling")
endif()
set(text "/* Generated from ${MODULE}: the symbols it takes from this program. */\n{\n")
set(index 0)
while(index LESS count)
  list(GET mangled ${index} line)
  list(GET demangled ${index} readable)
  math(EXPR index "${index} + 1")
  if(NOT line MATCHES "^([^ ]+) ")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  if(readable MATCHES "^((vtable|typeinfo|typeinfo name|VTT) for )?${NAMESPACE}::")
    string(APPEND text "  \"${name}\";\n")
  endif()
endwhile()
string(APPEND text "};\n")
# Rewritten only when changed, so the program is linked again only then.
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

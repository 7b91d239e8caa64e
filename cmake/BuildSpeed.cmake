# What a build costs, set in one place for every target of the tree (included right after
# project(); the per-target settings are applied when the top-level directory has been read,
# so targets added anywhere later get them without a line in their own lists).
#
# - Debug information (TOLVARAN_DEBUG_INFO): "lines" (the default) keeps function names and line
#   tables (-g1), enough for a backtrace with file and line in gdb, a sanitizer report or a
#   crash; "full" is -g with local variables and types, for stepping through in a debugger;
#   "none" has none. Full debug information cost about a third of the compile time and most of
#   the link time (the agent was 192 MB, 5 MB stripped).
# - Test code (every target that links GoogleTest) is optimised with -O1: the code under test is
#   the libraries', built as the programs use them; the tests' own bodies (large functions
#   of expanded assertions) compile in about a third less time than at -O2.
# - Linker (TOLVARAN_LINKER): lld where installed (scripts/install-deps.sh installs it), else the
#   compiler's default.

set(TOLVARAN_DEBUG_INFO "lines" CACHE STRING "Debug information of RelWithDebInfo builds: lines (-g1), full (-g) or none")
set_property(CACHE TOLVARAN_DEBUG_INFO PROPERTY STRINGS lines full none)
if(NOT TOLVARAN_DEBUG_INFO MATCHES "^(lines|full|none)$")
  message(FATAL_ERROR "TOLVARAN_DEBUG_INFO is \"${TOLVARAN_DEBUG_INFO}\": use lines, full or none.")
endif()
set(tolvaran_debug_flag_lines "-g1")
set(tolvaran_debug_flag_full "-g")
set(tolvaran_debug_flag_none "")
foreach(lang C CXX)
  # The cache keeps CMake's default; the level chosen replaces its -g for this configuration.
  string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " flags "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  string(STRIP "${flags} ${tolvaran_debug_flag_${TOLVARAN_DEBUG_INFO}}" CMAKE_${lang}_FLAGS_RELWITHDEBINFO)
endforeach()

# - Unity build (TOLVARAN_UNITY, on by default): every library, program and test program
#   compiles its sources in batches of TOLVARAN_UNITY_BATCH files, one translation unit per
#   batch, so the headers every file includes are read, and the templates of fmt, spdlog, the
#   JSON reader and GoogleTest instantiated and optimised, once per batch instead of once per
#   file. No two files of a batch declare the same name at file scope (the file-local helpers
#   that files name alike, a `logger()`, a `log_target`, a test's `minute()`, never meet; the
#   same namespace alias or using-declaration in two files is no clash); files with a
#   `using namespace` at file scope (other than the standard literal suffixes) batch only with
#   files that have the same ones; a file its list leaves out with
#   `set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)` compiles on its
#   own; a target that must not be batched sets its UNITY_BUILD property OFF.
#   A file that declares a C library name (`nan`) at file scope compiles on its own too. The
#   fuzz build batches its libraries the same way: it compiles only the reader areas of them,
#   and a batch of those calls nothing it leaves out. A program takes from a static library the
#   objects it needs, and a batch is one object: a file that calls what a library further up
#   defines stays out of the batches.
option(TOLVARAN_UNITY "Compile the sources of each library and program in batches (unity build)" ON)
set(TOLVARAN_UNITY_BATCH 8 CACHE STRING "Source files per translation unit of a unity build")

set(TOLVARAN_LINKER "auto" CACHE STRING "Linker: auto (lld where installed), lld, or default")
if(TOLVARAN_LINKER STREQUAL "auto" OR TOLVARAN_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" TOLVARAN_HAVE_LLD)
  if(TOLVARAN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  elseif(TOLVARAN_LINKER STREQUAL "lld")
    message(FATAL_ERROR "TOLVARAN_LINKER is lld, but the compiler cannot link with lld (install lld).")
  endif()
endif()

# Every target a target links, directly or through the interfaces of what it links.
function(tolvaran_link_closure target out)
  set(seen "")
  set(queue "${target}")
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET "${current}" OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${current}")
    get_target_property(aliased "${current}" ALIASED_TARGET)
    if(aliased)
      list(APPEND queue "${aliased}")
    endif()
    # The target's own links; of what it links, only the interface reaches further.
    set(links "")
    if(current STREQUAL target)
      get_target_property(links "${current}" LINK_LIBRARIES)
    endif()
    get_target_property(interface "${current}" INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link AND NOT link MATCHES "NOTFOUND$" AND NOT link MATCHES "^\\$<")
        list(APPEND queue "${link}")
      endif()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(tolvaran_speed_up_target target)
  get_target_property(type "${target}" TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(imported "${target}" IMPORTED)
  if(imported)
    return()
  endif()
  tolvaran_link_closure("${target}" closure)
  set(testing FALSE)
  if(closure MATCHES "(^|;)GTest::")
    set(testing TRUE)
    target_compile_options("${target}" PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O1>)
  endif()
  if(TOLVARAN_UNITY)
    get_target_property(sources "${target}" SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(REMOVE_DUPLICATES sources)
    list(LENGTH sources units)
    get_target_property(unity "${target}" UNITY_BUILD)
    if(unity STREQUAL "unity-NOTFOUND" AND units GREATER 1)
      tolvaran_unity_groups("${target}" "${sources}")
    endif()
  endif()
endfunction()

# The names a source file declares at namespace scope, from its lines that start in the first
# column (the code of this tree does not indent namespace bodies): the name before the first
# "(", "=", "{", ";" or "[" (qualified names keep their qualifier), the name of a struct, class,
# union or enum, the last part of a using-declaration, the macros it defines, and its namespace
# aliases and using-declarations as "alias:NAME=TARGET", its using-directives as
# "using-namespace:NAME" ("<alone>" for one it cannot read).
function(tolvaran_file_scope_names file out)
  set(names "")
  file(STRINGS "${file}" lines REGEX "^[A-Za-z_#]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    if(line MATCHES "^#[ \t]*(define|undef)[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_]*) *= *([A-Za-z0-9_:]+)")
      # An alias may be declared again for the same namespace, not for another.
      list(APPEND names "alias:${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    elseif(line MATCHES "^(#|namespace|extern \"C\"|template[ <])")
      continue()
    elseif(line MATCHES "^using namespace std::(literals|chrono_literals|string_literals|string_view_literals) *;")
      # Brings only the standard library's literal suffixes: nothing another file could mean.
      continue()
    elseif(line MATCHES "^using namespace ([A-Za-z0-9_:]+) *;")
      list(APPEND names "using-namespace:${CMAKE_MATCH_1}")
    elseif(line MATCHES "^using namespace")
      list(APPEND names "<alone>")
    elseif(line MATCHES "^using ([A-Za-z_][A-Za-z0-9_]*) *=")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^using ([A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)) *;")
      # The same using-declaration may be repeated; one naming another entity may not.
      list(APPEND names "alias:${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P) *\\(")
      # A test's name is unique in its program already.
      continue()
    elseif(line MATCHES "^([A-Z_]+) *\\( *([A-Za-z0-9_]*)")
      # Any other macro at file scope (a test suite instantiated, a benchmark registered): by its
      # name and first argument.
      list(APPEND names "macro:${CMAKE_MATCH_1}(${CMAKE_MATCH_2}")
    elseif(line MATCHES "^(struct|class|union|enum|enum class|enum struct) +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_2}")
    elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_:]*) *[(={;[]")
      string(REGEX REPLACE "^::" "" name "${CMAKE_MATCH_1}")
      list(APPEND names "${name}")
    endif()
  endforeach()
  # Headers of the tree that open a namespace named like another one (tolvaran::testing like
  # GoogleTest's testing, tolvaran::mcp::clock like tolvaran::clock) hide that other namespace
  # from code that names it unqualified: a file that includes such a header never meets a file
  # that names the hidden namespace so. Each entry: the header, then the unqualified use.
  set(shadowing_headers
    "tolvaran/(model|core)/testing/[a-z_]+|support/probe_netns" "testing"
    "tolvaran/agent/mcp/clock" "clock")
  while(shadowing_headers)
    list(POP_FRONT shadowing_headers header used)
    file(STRINGS "${file}" includes REGEX "#include \"(${header})\\.hpp\"")
    if(includes)
      list(APPEND names "has:${used}")
    endif()
    file(STRINGS "${file}" uses REGEX "(^|[^:A-Za-z_])${used}::")
    if(uses)
      list(APPEND names "avoid:${used}")
    endif()
  endwhile()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Puts the C++ sources of `target` in unity groups of at most TOLVARAN_UNITY_BATCH files, no two
# files of a group declaring the same name at namespace scope (tolvaran_file_scope_names), so
# the file-local helpers that files name alike (a `logger()`, a `log_target`) never meet, and
# only files with the same using-directives together. Files left out with
# SKIP_UNITY_BUILD_INCLUSION, generated files and files marked "<alone>" compile on their own.
function(tolvaran_unity_groups target sources)
  get_target_property(dir "${target}" SOURCE_DIR)
  set(groups 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    get_source_file_property(skip "${path}" DIRECTORY "${dir}" SKIP_UNITY_BUILD_INCLUSION)
    if(skip OR NOT EXISTS "${path}")
      continue()
    endif()
    tolvaran_file_scope_names("${path}" names)
    # A name the C library declares at global scope (`nan`, `index`, `y0`, ...) is ambiguous in an
    # anonymous namespace at global scope once another file of the batch has included the
    # library's header: such a file compiles on its own.
    set(c_library_names nan index round y0 y1 j0 j1 jn yn gamma exp log time clock signal select
                        stat remove rename link random abs div send recv connect bind accept listen
                        open close read write sleep wait kill truncate)
    foreach(name IN LISTS c_library_names)
      if(name IN_LIST names)
        list(APPEND names "<alone>")
        break()
      endif()
    endforeach()
    if("<alone>" IN_LIST names)
      set_source_files_properties("${path}" DIRECTORY "${dir}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    # A using-directive at file scope reaches the files after it in the batch: files batch only
    # with files that have the same directives.
    set(directives "${names}")
    list(FILTER directives INCLUDE REGEX "^using-namespace:")
    list(FILTER names EXCLUDE REGEX "^using-namespace:")
    list(SORT directives)
    string(REPLACE ";" "," directives "${directives}")
    set(chosen "")
    set(group 0)
    while(group LESS groups)
      if(group_${group}_count LESS TOLVARAN_UNITY_BATCH AND group_${group}_directives STREQUAL directives)
        # A name clashes with the same name of another file, unless both are the same alias
        # (a namespace alias or using-declaration of the same entity may be repeated).
        set(clash FALSE)
        foreach(name IN LISTS names)
          if(name MATCHES "^alias:([^=]*)=")
            set(key "${CMAKE_MATCH_1}")
            if(key IN_LIST group_${group}_keys AND NOT name IN_LIST group_${group}_names)
              set(clash TRUE)
              break()
            endif()
          elseif(name MATCHES "^(has|avoid):(.*)$")
            # A file that has a thing never meets one that must avoid it.
            if(CMAKE_MATCH_1 STREQUAL "has")
              set(opposite "avoid:${CMAKE_MATCH_2}")
            else()
              set(opposite "has:${CMAKE_MATCH_2}")
            endif()
            if(opposite IN_LIST group_${group}_keys)
              set(clash TRUE)
              break()
            endif()
          elseif(name IN_LIST group_${group}_keys)
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(chosen "${group}")
          break()
        endif()
      endif()
      math(EXPR group "${group} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen "${groups}")
      math(EXPR groups "${groups} + 1")
      set(group_${chosen}_count 0)
      set(group_${chosen}_names "")
      set(group_${chosen}_keys "")
      set(group_${chosen}_directives "${directives}")
    endif()
    math(EXPR group_${chosen}_count "${group_${chosen}_count} + 1")
    list(APPEND group_${chosen}_names ${names})
    list(TRANSFORM names REPLACE "^alias:([^=]*)=.*$" "\\1")
    list(APPEND group_${chosen}_keys ${names})
    set_source_files_properties("${path}" DIRECTORY "${dir}" PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
  set_target_properties("${target}" PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ warns of a class that derives from a type of an anonymous namespace only outside the main
  # file; in a batch every file is an included one (a test fixture in an anonymous namespace).
  target_compile_options("${target}" PRIVATE $<$<AND:$<CXX_COMPILER_ID:GNU>,$<COMPILE_LANGUAGE:CXX>>:-Wno-subobject-linkage>)
endfunction()

# Every target of a directory.
function(tolvaran_speed_up_directory dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    tolvaran_speed_up_target("${target}")
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/EachDirectory.cmake)
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tolvaran_each_directory "${CMAKE_SOURCE_DIR}"
               tolvaran_speed_up_directory)

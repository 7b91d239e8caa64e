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
  if(closure MATCHES "(^|;)GTest::")
    target_compile_options("${target}" PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O1>)
  endif()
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

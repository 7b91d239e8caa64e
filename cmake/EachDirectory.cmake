include_guard(GLOBAL)
# tolvaran_each_directory(DIR FUNCTION): calls FUNCTION(D) for DIR and every directory below it,
# so a setting meant for every target or test reaches those added in any list.
function(tolvaran_each_directory dir fn)
  cmake_language(CALL "${fn}" "${dir}")
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tolvaran_each_directory("${subdir}" "${fn}")
  endforeach()
endfunction()

# How ctest schedules the discovered tests, set in one place for every test binary: when the
# top-level directory has been read, every directory that registers tests also has ctest read
# cmake/test_schedule.cmake after its tests are added. That file's table gives, by test name:
#   - COST: the seconds a test mostly spends waiting on the real clock; ctest starts the costly
#     ones first, so their waiting overlaps the rest of the suite. (After a first run ctest also
#     keeps the measured times of the others in Testing/Temporary/CTestCostData.txt.)
#   - RESOURCE_LOCK: tests that measure the machine itself (a transfer speed, a real delay) and
#     so must not run beside another test that holds the same lock.
function(tolvaran_schedule_tests dir)
  get_property(includes DIRECTORY "${dir}" PROPERTY TEST_INCLUDE_FILES)
  if(includes)
    set_property(DIRECTORY "${dir}" APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_SOURCE_DIR}/cmake/test_schedule.cmake")
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/EachDirectory.cmake)
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tolvaran_each_directory "${CMAKE_SOURCE_DIR}"
               tolvaran_schedule_tests)

# Read by ctest (not by the configure step) after a directory's discovered tests are added:
# every <binary>_TESTS list that gtest_discover_tests left holds that binary's test names.
# See cmake/TestSchedule.cmake. A pattern matches the start of "Suite.Test".

# Pattern, then the seconds it waits on the real clock, or (the CPU-bound ones, measured on two
# busy cores) the seconds it runs: started first, the long ones leave the short ones to fill the
# cores at the end.
set(tolvaran_test_costs
  "RunProgram\\.WithinHundredFiftySeconds" 125
  "PanelMeetsAgent\\." 35
  "RunProgram\\." 20
  "Program\\.WritesTheIconSet" 20
  "ReportFile\\.OversizedReports" 19
  "SupportUpload\\.ASinkThatNeverAnswers" 16
  "UnpackChecked\\.CountsPathsAndSizes" 15
  "Iconset\\." 14
  "QuicProbeThreads\\." 14
  "RequestFile\\.TwoProcesses" 14
  "EchoSocketNetns\\." 10
  "DoctorHealthz\\." 10
  "DoctorNetns\\." 5
  "SpeedCheckNetns\\." 5
  "RunSpeedCheckNetns\\." 6
  "RouteFollowerNetns\\." 5
  "BoundedLookup\\." 3
  "Gasp\\." 2
)
# Pattern, then the lock its tests hold while they run.
set(tolvaran_test_locks
  # A transfer measured behind a rate limit: a second transfer beside it takes its share.
  "SpeedCheckNetns\\." machine-speed
  "RunSpeedCheckNetns\\." machine-speed
  # Timed against the real clock to a tenth of a second.
  "Gasp\\.ASinkThatAnswersAfter5s" machine-speed
  # SQLite's busy wait timed to within half a second (it overshot on a loaded machine).
  "StoreTest\\.WriteWaitsFiveSecondsForALockThenFails" machine-speed
)

# The value of the first pattern of TABLE that matches TEST, else empty.
function(tolvaran_first_match test table out)
  set(rest ${${table}})
  while(rest)
    list(POP_FRONT rest pattern value)
    if(test MATCHES "^${pattern}")
      set(${out} "${value}" PARENT_SCOPE)
      return()
    endif()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

get_cmake_property(tolvaran_variables VARIABLES)
foreach(tolvaran_list IN LISTS tolvaran_variables)
  if(NOT tolvaran_list MATCHES "_TESTS$")
    continue()
  endif()
  foreach(tolvaran_test IN LISTS ${tolvaran_list})
    tolvaran_first_match("${tolvaran_test}" tolvaran_test_costs tolvaran_cost)
    if(tolvaran_cost)
      set_tests_properties("${tolvaran_test}" PROPERTIES COST ${tolvaran_cost})
    endif()
    tolvaran_first_match("${tolvaran_test}" tolvaran_test_locks tolvaran_lock)
    if(tolvaran_lock)
      set_tests_properties("${tolvaran_test}" PROPERTIES RESOURCE_LOCK ${tolvaran_lock})
    endif()
  endforeach()
endforeach()

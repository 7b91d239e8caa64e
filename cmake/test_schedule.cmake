# Read by ctest (not by the configure step) after a directory's discovered tests are added:
# every <binary>_TESTS list that gtest_discover_tests left holds that binary's test names.
# See cmake/TestSchedule.cmake. A pattern matches the start of "Suite.Test".

# Pattern, then the seconds it waits on the real clock.
set(tolvaran_test_costs
  "RunProgram\\.AfterHundredFiftySeconds" 155
  "RunProgram\\." 20
  "EchoSocketNetns\\." 10
  "DoctorHealthz\\." 10
  "DoctorNetns\\." 5
  "SpeedCheckNetns\\." 5
  "RouteFollowerNetns\\." 5
  "BoundedLookup\\." 3
  "Gasp\\." 2
)
# Pattern, then the lock its tests hold while they run.
set(tolvaran_test_locks
  # A transfer measured behind a rate limit: a second transfer beside it takes its share.
  "SpeedCheckNetns\\." machine-speed
  # Timed against the real clock to a tenth of a second.
  "Gasp\\.ASinkThatAnswersAfter5s" machine-speed
)

get_cmake_property(tolvaran_variables VARIABLES)
foreach(tolvaran_list IN LISTS tolvaran_variables)
  if(NOT tolvaran_list MATCHES "_TESTS$")
    continue()
  endif()
  foreach(tolvaran_test IN LISTS ${tolvaran_list})
    set(tolvaran_rest ${tolvaran_test_costs})
    while(tolvaran_rest)
      list(POP_FRONT tolvaran_rest tolvaran_pattern tolvaran_cost)
      if(tolvaran_test MATCHES "^${tolvaran_pattern}")
        set_tests_properties("${tolvaran_test}" PROPERTIES COST ${tolvaran_cost})
        break()
      endif()
    endwhile()
    set(tolvaran_rest ${tolvaran_test_locks})
    while(tolvaran_rest)
      list(POP_FRONT tolvaran_rest tolvaran_pattern tolvaran_lock)
      if(tolvaran_test MATCHES "^${tolvaran_pattern}")
        set_tests_properties("${tolvaran_test}" PROPERTIES RESOURCE_LOCK ${tolvaran_lock})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()

# The app folder, build/<Name>.app, laid out after every build of the programs (see
# LayOutAppFolder.cmake). Part of ALL; it runs each build but changes only what changed.
add_custom_target(app-folder ALL
  COMMAND ${CMAKE_COMMAND}
          -DAGENT=$<TARGET_FILE:tolvaran-agent> -DDESKTOP=$<TARGET_FILE:tolvaran-agent-desktop>
          -DPANEL=$<TARGET_FILE:tolvaran-panel> -DUPDATER=$<TARGET_FILE:tolvaran-updater>
          -DOUT=${CMAKE_BINARY_DIR} -P "${CMAKE_SOURCE_DIR}/cmake/LayOutAppFolder.cmake"
  COMMENT "Laying out the app folder"
  VERBATIM)
add_dependencies(app-folder tolvaran-agent tolvaran-agent-desktop tolvaran-panel tolvaran-updater)

# Lays out the app folder, <Name>.app, from the built programs (run as a script by the app-folder
# target in AppFolder.cmake):
#   Contents/Info.plist                 the agent's own text for this build's brand and version
#   Contents/MacOS/                     tolvaran-agent, tolvaran-agent-desktop.so, tolvaran-panel,
#                                       tolvaran-updater, hard links to the built files where the
#                                       file system allows, copies elsewhere
#   Contents/Resources/icon.iconset/    the application icon at each size, drawn by the agent
# The name is the CFBundleName of that Info.plist, so the folder follows the brand pack built in.
# Inputs: AGENT, DESKTOP, PANEL, UPDATER (the built files) and OUT (the folder that gets the app).
cmake_minimum_required(VERSION 3.25)

foreach(var AGENT DESKTOP PANEL UPDATER OUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "app folder: ${var} is not given")
  endif()
endforeach()

# The agent prepares a state folder even for its packaging commands: one in the build folder, so
# that a build writes nothing in the home folder.
set(state "${OUT}/CMakeFiles/app-folder-state")
execute_process(COMMAND "${AGENT}" --state-dir "${state}" bundle --info-plist
                OUTPUT_VARIABLE plist ERROR_VARIABLE plist_error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "app folder: `${AGENT} bundle --info-plist` failed (${status}): ${plist_error}")
endif()
if(NOT plist MATCHES "<key>CFBundleName</key>[ \t\r\n]*<string>([^<]*)</string>")
  message(FATAL_ERROR "app folder: the agent's Info.plist holds no CFBundleName")
endif()
set(name "${CMAKE_MATCH_1}")
# The plist's own escapes, "&amp;" last so that "&amp;lt;" stays the text "&lt;".
# (Entities hold ";", the list separator, so each pair is cut at "|" by hand.)
foreach(pair "&lt;|<" "&gt;|>" "&quot;|\"" "&apos;|'" "&amp;|&")
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} from)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${pair}" ${after} -1 to)
  string(REPLACE "${from}" "${to}" name "${name}")
endforeach()
if(name STREQUAL "" OR name STREQUAL "." OR name STREQUAL ".." OR name MATCHES "[/\n]")
  message(FATAL_ERROR "app folder: the brand's name \"${name}\" cannot name a folder")
endif()

set(app "${OUT}/${name}.app")
set(macos "${app}/Contents/MacOS")
set(resources "${app}/Contents/Resources")
file(MAKE_DIRECTORY "${macos}" "${resources}")

# Info.plist: rewritten only when its text changes, so an unchanged build leaves the folder as it was.
set(plist_file "${app}/Contents/Info.plist")
set(old_plist "")
if(EXISTS "${plist_file}")
  file(READ "${plist_file}" old_plist)
endif()
if(NOT old_plist STREQUAL plist)
  file(WRITE "${plist_file}.tmp" "${plist}")
  file(RENAME "${plist_file}.tmp" "${plist_file}")
endif()

foreach(program AGENT DESKTOP PANEL UPDATER)
  get_filename_component(file_name "${${program}}" NAME)
  set(target "${macos}/${file_name}")
  # A new build of a program is a new file: link it again (a linker replaces its output).
  file(REMOVE "${target}.tmp")
  file(CREATE_LINK "${${program}}" "${target}.tmp" COPY_ON_ERROR)
  file(RENAME "${target}.tmp" "${target}")
  # Renaming one link of a file over another link of the same file does nothing: the spare goes.
  file(REMOVE "${target}.tmp")
endforeach()

# The icons are drawn again only when the agent that draws them is newer than they are.
set(iconset "${resources}/icon.iconset")
set(last_icon "${iconset}/icon_512x512@2x.png")
if(NOT EXISTS "${last_icon}" OR "${AGENT}" IS_NEWER_THAN "${last_icon}")
  file(REMOVE_RECURSE "${iconset}")
  execute_process(COMMAND "${AGENT}" --state-dir "${state}" bundle --iconset "${iconset}"
                  OUTPUT_QUIET ERROR_VARIABLE icon_error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "app folder: `${AGENT} bundle --iconset` failed (${status}): ${icon_error}")
  endif()
endif()

# The name of the folder, for scripts that look for it without knowing the brand.
file(WRITE "${OUT}/app-folder.txt.tmp" "${app}\n")
file(RENAME "${OUT}/app-folder.txt.tmp" "${OUT}/app-folder.txt")

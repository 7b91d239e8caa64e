# The one generated header with the build's constants: version, protocol, the version of the
# word tables, and the operating-system and processor words of this build.
set(TOLVARAN_AGENT_VERSION "0.1.81")
set(TOLVARAN_PROTOCOL 1)
set(TOLVARAN_SPEC_VERSION "1.3.5")
set(TOLVARAN_OS_WORD "linux")
# The reverse-DNS prefix of every bundle identifier the build makes: the agent's bundle (and so its
# login item), the panel's and the updater's; the updater takes the brand from the rest.
set(TOLVARAN_BUNDLE_ID_PREFIX "works.ostrel." CACHE STRING "Bundle-identifier prefix, ending in a dot")
# The page of the product's website on which a provider opens report files: named in the agent's
# help, in every saved report's answer to the panel's page, and (without its scheme) in the
# page's review text.
set(TOLVARAN_REPORT_PAGE "https://tolvaran.example/report" CACHE STRING "Report page: https://HOST/report")
if(NOT TOLVARAN_REPORT_PAGE MATCHES "^https://[^/?#@ ]+/report$")
  message(FATAL_ERROR "TOLVARAN_REPORT_PAGE must be https://HOST/report, not ${TOLVARAN_REPORT_PAGE}")
endif()
string(REGEX REPLACE "^https://" "" TOLVARAN_REPORT_PAGE_SHOWN "${TOLVARAN_REPORT_PAGE}")
set(TOLVARAN_SOURCE_ROOT "${CMAKE_SOURCE_DIR}/")
set(TOLVARAN_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_constants.hpp.in"
               "${TOLVARAN_GENERATED_DIR}/tolvaran/build_constants.hpp" @ONLY)

# The version's one definition, in a library of its own that tolvaran_model passes on to every
# program: a program linked with another copy of it (tolvaran_version_object below) carries that
# version and compiles nothing else again.
function(tolvaran_version_source version out)
  set(TOLVARAN_VERSION_TEXT "${version}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version.cpp.in" "${out}" @ONLY)
endfunction()
tolvaran_version_source("${TOLVARAN_AGENT_VERSION}" "${TOLVARAN_GENERATED_DIR}/version/version.cpp")
add_library(tolvaran_version STATIC "${TOLVARAN_GENERATED_DIR}/version/version.cpp")
target_include_directories(tolvaran_version PUBLIC "${TOLVARAN_GENERATED_DIR}")
# Position-independent: the agent's desktop module carries its own copy.
set_target_properties(tolvaran_version PROPERTIES POSITION_INDEPENDENT_CODE ON)

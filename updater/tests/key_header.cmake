# Writes the header that gives the test copy of the updater its key: the Base64 of the public key
# file PUB, as TOLVARAN_UPDATE_KEY, into OUT.
execute_process(COMMAND base64 -w0 "${PUB}" OUTPUT_VARIABLE key RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot encode ${PUB}")
endif()
file(WRITE "${OUT}" "#define TOLVARAN_UPDATE_KEY \"${key}\"\n")

# Runs PROGRAM against the lab (scripts/lab in the private namespace); its output must match
# EXPECT (a regular expression).
execute_process(
  COMMAND ${SOURCE_DIR}/scripts/netns ${SOURCE_DIR}/scripts/lab --state ${WORK_DIR}/lab
    -- ${PROGRAM}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} in the lab ended with ${result}:\n${output}\n${errors}")
endif()

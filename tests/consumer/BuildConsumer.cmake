file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${WORK_DIR}/prefix)
# The outside project is built with the generator (and its build tool) of this build tree.
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# Runs it against the lab as the README shows; it must print the lab's page.
execute_process(
  COMMAND ${SOURCE_DIR}/scripts/netns ${SOURCE_DIR}/scripts/lab --state ${WORK_DIR}/lab
    -- ${WORK_DIR}/build/fetch_page
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "\\[body\\]\n<html>.*Hello from the Telwire lab")
  message(FATAL_ERROR "fetch_page in the lab ended with ${result}:\n${output}\n${errors}")
endif()

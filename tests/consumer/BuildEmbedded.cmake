# Builds the project in embedded/ that takes Telwire in from this source tree (TELWIRE_BY:
# subdirectory or fetchcontent), with the generator of this build tree; with SHARED, as
# shared libraries, whose exported names must all be public ones.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DTELWIRE_BY=${TELWIRE_BY} -DTELWIRE_SOURCE=${SOURCE_DIR} -DBUILD_SHARED_LIBS=${SHARED})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(SHARED)
  file(GLOB_RECURSE libraries ${WORK_DIR}/build/telwire/*.so)
  run(python3 ${CMAKE_CURRENT_LIST_DIR}/ExportedNames.py
    "${SOURCE_DIR}/platform/runtime/include:${SOURCE_DIR}/telwire/include:${SOURCE_DIR}/protocols/include"
    ${libraries})
endif()

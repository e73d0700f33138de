file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${WORK_DIR}/prefix)

# One outside program with CMake: find_package(Telwire), which hands on the C++ standard, built
# with the generator (and its build tool) of this build tree.
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# The same program without CMake: the compiler with what pkg-config says of telwire.pc.
file(GLOB_RECURSE pc_file ${WORK_DIR}/prefix/telwire.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no telwire.pc installed under ${WORK_DIR}/prefix")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir}
    pkg-config --cflags --libs telwire
  RESULT_VARIABLE result OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know telwire (${pc_file})")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(link_flags UNIX_COMMAND "${FLAGS}")
run(${CXX} -std=c++20 ${PROJECT_DIR}/main.cpp -o ${WORK_DIR}/fetch_page_pkgconfig ${pc_flags}
    ${link_flags})

# Runs each against the lab as the README shows; each must print the lab's page.
foreach(program ${WORK_DIR}/build/fetch_page ${WORK_DIR}/fetch_page_pkgconfig)
  execute_process(
    COMMAND ${SOURCE_DIR}/scripts/netns ${SOURCE_DIR}/scripts/lab --state ${WORK_DIR}/lab
      -- ${program}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT output MATCHES "\\[body\\]\n<html>.*Hello from the Telwire lab")
    message(FATAL_ERROR "${program} in the lab ended with ${result}:\n${output}\n${errors}")
  endif()
endforeach()

# Makes the Debian packages with scripts/package (lintian included) in a tree of its own,
# unpacks them into a throwaway root, checks what each holds, and builds the README's outside
# program against the root's Telwire by find_package.
file(REMOVE_RECURSE ${WORK_DIR}/root ${WORK_DIR}/consumer)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()
run(${SOURCE_DIR}/scripts/package --tree ${WORK_DIR}/tree)
file(GLOB packages ${WORK_DIR}/tree/packages/*.deb)
foreach(package IN LISTS packages)
  run(dpkg-deb -x ${package} ${WORK_DIR}/root)
endforeach()
set(root ${WORK_DIR}/root/usr)
foreach(file IN ITEMS bin/telwire share/man/man1/telwire.1.gz
    share/bash-completion/completions/telwire share/doc/telwire/copyright
    include/telwire/Version.h bin/telwire_window share/man/man1/telwire_window.1.gz)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the packages hold no /usr/${file}")
  endif()
endforeach()
run(${root}/bin/telwire --version)
if(NOT output MATCHES "^telwire ${VERSION}\n")
  message(FATAL_ERROR "the packaged program says: ${output}")
endif()
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${root} -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
file(STRINGS ${WORK_DIR}/consumer/CMakeCache.txt found REGEX "^Telwire_DIR:")
if(NOT found MATCHES "${WORK_DIR}/root/")
  message(FATAL_ERROR "the outside program found another Telwire: ${found}")
endif()

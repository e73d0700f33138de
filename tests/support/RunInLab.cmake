# Runs a program against the lab (scripts/lab in the private namespace) and checks what it
# printed:
#   PROGRAM   the program, then its arguments, separated by "|"
#   EXPECT    a regular expression its standard output must match
#   STATUS    the status it must end with (default 0)
#   IN_STATE  ON: run it in the lab's files/ folder (which holds notes.txt)
#   NEEDS     a lab server it needs ("pop3"): when the lab leaves it out for this user, the
#             run says "Skipped" with the reason, and passes
string(REPLACE "|" ";" command "${PROGRAM}")
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
# The lab's state goes in a folder of the temporary directory, not the build tree: dovecot's
# own users must enter it, and a clone may sit in a home that only its owner can enter.
set(temporary /tmp)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temporary "$ENV{TMPDIR}")
endif()
string(RANDOM LENGTH 8 suffix)
get_filename_component(name ${WORK_DIR} NAME)
set(state ${temporary}/telwire-example-${name}-${suffix})
set(lab ${SOURCE_DIR}/scripts/lab --state ${state})
if(IN_STATE)
  list(APPEND lab --in-state)
endif()
if(NEEDS)
  # (Lines, not ";", between the shell's commands: a list would split them.)
  set(command sh -c "echo \",$TELWIRE_LAB_LEFT_OUT,\" | grep -q ,${NEEDS}, && echo 'left out: ${NEEDS}' && exit 0\nexec \"$@\"" sh ${command})
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${SOURCE_DIR}/scripts/netns ${lab} -- ${command}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE ${state})
if(NEEDS AND output STREQUAL "left out: ${NEEDS}\n")
  message("${command}: Skipped\nthe lab runs no ${NEEDS} server for this user")
  return()
endif()
if(NOT result EQUAL STATUS OR NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} in the lab ended with ${result}:\n${output}\n${errors}")
endif()

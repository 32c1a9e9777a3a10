# Runs the resource compiler on a malformed script: it must fail, write no
# image, and name the script's line.
file(REMOVE ${OUT})
execute_process(COMMAND ${PYTHON} ${TOOL} ${SCRIPT} ${OUT} RESULT_VARIABLE result ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "the malformed script compiled")
endif()
if(NOT err MATCHES "malformed\\.rc\\(7\\): error: ',' expected, found 'IDOK'")
  message(FATAL_ERROR "unexpected message: ${err}")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "an image was written")
endif()

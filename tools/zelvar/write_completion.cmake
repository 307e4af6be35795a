# Runs `TOOL --bash-completion` and writes what it prints to OUTPUT.
execute_process(COMMAND ${TOOL} --bash-completion OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "${TOOL} --bash-completion failed: ${result}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})

# zelvar_warnings(<target>): the project's warning set, as errors when
# ZELVAR_WERROR is on (the test command turns it on).
function(zelvar_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast -Wcast-align
    -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
  if(ZELVAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

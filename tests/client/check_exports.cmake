# Fails unless the library at LIB exports exactly one symbol of its own: zorv_app_start.
# Usage: cmake -DNM=<nm> -DLIB=<libzorv_app.so> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    # Markers the linker defines in every shared object.
    if(NOT name MATCHES "^(_edata|_end|__bss_start|_init|_fini)$")
      list(APPEND exported "${name}")
    endif()
  endif()
endforeach()
if(NOT exported STREQUAL "zorv_app_start")
  message(FATAL_ERROR "${LIB} exports: ${exported}")
endif()

# Checks that the shared library exports exactly the nine functions of kelvo/kelvo.h: every
# defined dynamic symbol is listed, the version node's own name aside.
#   cmake -DLIBRARY=libkelvo.so -DNM=nm -P exported_symbols.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  # "address type name"; absolute symbols (type A) name version nodes, not code or data.
  if(line MATCHES "^[0-9a-fA-F]* +([A-Za-z]) +([^ ]+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND found "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(SORT found)
set(expected kelvo_factor kelvo_free kelvo_max_pivot kelvo_min_pivot kelvo_new kelvo_num_neg
             kelvo_set_structure kelvo_solve kelvo_values_ptr)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()

# SPDX-License-Identifier: MIT
# tarvel_kernel_rows(TABLE OUT): the rows of the table of kernels TABLE in
# OUT, as the tests' library reads a table: a blank or "#" line is no row.
# A row whose name is not of the form in name-pattern stops the configure,
# as kernel_row refuses it.  Run alone, it prints the names:
#   cmake -DTABLE=tests/kernel/kernels -P tests/kernel/rows.cmake
function(tarvel_kernel_rows table out)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/name-pattern pattern REGEX "^[^#]")
  file(STRINGS ${table} lines)
  set(rows "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    string(REGEX MATCH "^[^|]*" name "${line}")
    if(NOT name MATCHES "^${pattern}$")
      message(FATAL_ERROR "${table}: the kernel name '${name}' is not of the form ${pattern}")
    endif()
    list(APPEND rows "${line}")
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TABLE)
  tarvel_kernel_rows(${TABLE} rows)
  foreach(row IN LISTS rows)
    string(REGEX MATCH "^[^|]*" name "${row}")
    message(STATUS "${name}")
  endforeach()
endif()

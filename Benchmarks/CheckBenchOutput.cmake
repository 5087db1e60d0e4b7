# Runs one benchmark program and checks what it printed: every line of its
# standard output is a JSON result, each one well formed, and every expected
# name is there, either with finite, positive figures or as a skipped line
# that says why. Called as
#   cmake -DPROGRAM=... -DARGUMENTS=a|b|c -DEXPECTED=name1|name2 -P CheckBenchOutput.cmake

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" arguments "${ARGUMENTS}")
string(REPLACE "|" ";" expected "${EXPECTED}")
execute_process(COMMAND ${PROGRAM} ${arguments}
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors
                RESULT_VARIABLE result
                TIMEOUT 110)
message("${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${arguments} exited with ${result}\n${output}")
endif()

string(STRIP "${output}" output)
if(output STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} printed no result line")
endif()
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")

set(seen "")
foreach(line IN LISTS lines)
  string(JSON name ERROR_VARIABLE bad GET "${line}" name)
  if(bad)
    message(FATAL_ERROR "not a result line: ${line}\n${bad}")
  endif()
  list(APPEND seen "${name}")
  string(JSON skipped ERROR_VARIABLE notSkipped GET "${line}" skipped)
  if(NOT notSkipped)
    if(skipped STREQUAL "")
      message(FATAL_ERROR "${name} skipped without a reason")
    endif()
    message(STATUS "${name} skipped: ${skipped}")
    continue()
  endif()
  foreach(field kind unit median p99 n)
    string(JSON value ERROR_VARIABLE missing GET "${line}" ${field})
    if(missing)
      message(FATAL_ERROR "${name} has no ${field}: ${line}")
    endif()
    set(${field} "${value}")
  endforeach()
  if(NOT kind MATCHES "^(latency|rate|value)$")
    message(FATAL_ERROR "${name} has an unknown kind '${kind}'")
  endif()
  foreach(field median p99 n)
    if(NOT ${field} MATCHES "^[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]+)?$" OR ${field} MATCHES "^0(\\.0*)?$")
      message(FATAL_ERROR "${name}: ${field} is '${${field}}', not a positive number")
    endif()
  endforeach()
  message(STATUS "${name}: median ${median} ${unit}, p99 ${p99} ${unit}, n ${n}")
endforeach()

foreach(name IN LISTS expected)
  if(NOT name IN_LIST seen)
    message(FATAL_ERROR "no result named ${name} in:\n${output}")
  endif()
endforeach()

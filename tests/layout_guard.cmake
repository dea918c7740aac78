# Shows that the 32-bit build stops when a shared record's layout moves: the
# public header compiles as it is, and fails once an extra field is put into
# PlcVar, ComFrame, ComInfo or HostVar, first (every offset moves) or last
# (only the size changes).
#
# cmake -DCXX=<compiler> -DHEADER=<include/rtumaster.h> -DQT_INCLUDES=<dir|dir...>
#       -DWORK_DIR=<scratch dir> -P layout_guard.cmake
foreach(var CXX HEADER QT_INCLUDES WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "layout_guard: ${var} not set")
  endif()
endforeach()

string(REPLACE "|" ";" qt_dirs "${QT_INCLUDES}")
set(include_flags)
foreach(dir ${qt_dirs})
  list(APPEND include_flags "-I${dir}")
endforeach()
file(READ "${HEADER}" original)
file(MAKE_DIRECTORY "${WORK_DIR}")

# Compiles a TU including `header_text` as rtumaster.h; sets `ok` in the caller.
function(try_header name header_text)
  set(dir "${WORK_DIR}/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/rtumaster.h" "${header_text}")
  file(WRITE "${dir}/tu.cpp" "#include \"rtumaster.h\"\nint main() { return 0; }\n")
  execute_process(
    COMMAND "${CXX}" -m32 -std=c++17 -fPIC -fsyntax-only ${include_flags} "${dir}/tu.cpp"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(result EQUAL 0)
    set(ok TRUE PARENT_SCOPE)
  else()
    set(ok FALSE PARENT_SCOPE)
  endif()
  set(log "${output}" PARENT_SCOPE)
endfunction()

try_header(unchanged "${original}")
if(NOT ok)
  message(FATAL_ERROR "the unchanged header does not compile for 32-bit x86:\n${log}")
endif()

# An extra int32_t as the first member of each record moves every field
# after it; one after the last member makes the record larger.
set(failed)
foreach(record PlcVar ComFrame ComInfo HostVar)
  set(opening "struct ${record} {\n")
  string(FIND "${original}" "${opening}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "layout_guard: no \"struct ${record} {\" in ${HEADER}")
  endif()
  string(SUBSTRING "${original}" 0 ${at} before)
  string(SUBSTRING "${original}" ${at} -1 rest)
  string(FIND "${rest}" "\n};\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "layout_guard: no end of struct ${record} in ${HEADER}")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} body)
  string(SUBSTRING "${rest}" ${end} -1 after)

  string(REPLACE "${opening}" "${opening}    int32_t layoutGuardExtra;\n" first_body "${body}")
  set(last_body "${body}\n    int32_t layoutGuardExtra;")
  foreach(where first last)
    try_header(extra_${where}_in_${record} "${before}${${where}_body}${after}")
    if(ok)
      list(APPEND failed "${record} (${where})")
    elseif(NOT log MATCHES "static assertion failed")
      message(FATAL_ERROR "${record} with an extra ${where} field failed for another reason:\n${log}")
    else()
      message(STATUS "${record} with an extra ${where} field: rejected")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "an extra field went unnoticed in: ${failed}")
endif()

# Further tests registered beside the unit and library tests.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT RTUMASTER_SANITIZE)
  add_test(NAME install_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
endif()

# Threads against the exchange loop (also built under ThreadSanitizer).
if(NOT WIN32)
  add_subdirectory(concurrency)
endif()

# Only the host's entry points and the driver's constructor leave the library.
if(WIN32)
  set(symbol_tools ${CMAKE_OBJDUMP})
else()
  set(symbol_tools ${CMAKE_NM} ${CMAKE_READELF})
endif()
add_test(NAME check_symbols
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_symbols.sh $<TARGET_FILE:rtumaster>
          ${PROJECT_SOURCE_DIR}/core/exports.map ${symbol_tools})

# The shared records' 32-bit layout is checked at compile time; show that the
# check bites.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_test(NAME layout_guard
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER}
            -DHEADER=${PROJECT_SOURCE_DIR}/include/rtumaster.h
            "-DQT_INCLUDES=$<JOIN:$<TARGET_PROPERTY:Qt5::Core,INTERFACE_INCLUDE_DIRECTORIES>,|>"
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layout_guard
            -P ${CMAKE_CURRENT_SOURCE_DIR}/layout_guard.cmake)
endif()

# Fault soak of the exchange loop against rtusim (label soak).
if(RTUMASTER_TOOLS)
  add_subdirectory(soak)
endif()

# End-to-end tests over a pty pair. tests/ is configured before host/ and
# sim/, so the guard is the option that builds them; the test commands name
# the targets through generator expressions, which resolve later.
if(RTUMASTER_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/host/CMakeLists.txt
   AND EXISTS ${PROJECT_SOURCE_DIR}/sim/CMakeLists.txt)
  add_subdirectory(e2e)
endif()

# rtuhost's own parts (the target rtuhost_core comes from host/).
if(RTUMASTER_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/host/CMakeLists.txt)
  add_subdirectory(host)
endif()

# The driver sources keep to the Qt API that Qt 4.8 shares with Qt 5.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT RTUMASTER_SANITIZE)
  add_test(NAME qt4_api COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/qt4_api_check.sh ${PROJECT_SOURCE_DIR})
endif()

# The shipped MinGW runtime lets the exports catch what Qt5Core.dll throws.
if(WIN32)
  add_executable(windows_runtime_test windows/runtime_test.cpp)
  target_link_libraries(windows_runtime_test PRIVATE Qt5::Core gtest_main)
  add_dependencies(windows_runtime_test rtumaster)
  add_test(NAME windows_runtime_test COMMAND windows_runtime_test)
endif()

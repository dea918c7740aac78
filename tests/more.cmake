# Further tests registered beside the unit and library tests.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT RTUMASTER_SANITIZE)
  add_test(NAME install_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
endif()

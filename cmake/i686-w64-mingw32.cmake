# 32-bit Windows build with Debian's MinGW-w64 cross compiler; the tests run
# under Wine. Qt comes from a MinGW build of QtCore named by CMAKE_PREFIX_PATH
# (scripts/windows builds one).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-w64-mingw32)
# The posix thread model: std::mutex and std::thread exist (GoogleTest needs
# them); binaries need libwinpthread-1.dll beside the GCC runtime DLLs.
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJDUMP ${triple}-objdump CACHE FILEPATH "")

# Headers and libraries only from the MinGW sysroot and the Qt prefix; build
# tools (moc, rcc) are host programs.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RTUMASTER_WINE wine)
if(RTUMASTER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RTUMASTER_WINE})
endif()

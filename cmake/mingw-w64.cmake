# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX
# thread model, which C++20's <thread> and <mutex> need). The programs are
# linked statically: a dorvex.exe that needs libstdc++'s DLL finds none on a
# Windows machine and ends with no word. Tests run under wine64.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)  # GoogleTest's project() asks for C too
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Debian puts wine64 outside PATH unless the wine package is installed too.
find_program(DORVEX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DORVEX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DORVEX_WINE64})
endif()

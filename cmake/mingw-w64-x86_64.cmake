# Cross-compiles for Windows x86-64 with mingw-w64, posix-threads variant (the win32
# variant lacks std::mutex and std::thread), linked -static so that the exe needs no DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Never pick up the host's CMake packages (e.g. /usr/lib/x86_64-linux-gnu/cmake/GTest).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# -O0 with -static fails to link in this toolchain (duplicate type_info::operator==), so the
# Debug configuration uses -Og.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# Test programs run under Wine (CTest prepends this to commands naming an executable target).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

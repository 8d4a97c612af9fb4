# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu).  Everything CMake and CTest run from the build
# (the test executables, and gtest_discover_tests listing their cases) goes
# through the user-mode emulator with the arm64 sysroot as its library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZUB_CROSS_TRIPLE aarch64-linux-gnu)
set(ZUB_CROSS_SYSROOT /usr/${ZUB_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${ZUB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZUB_CROSS_TRIPLE}-g++)
# Debian's cross compilers already know their sysroot; naming it here as
# CMAKE_SYSROOT would break their multiarch search paths.  Libraries,
# headers and packages are looked up only below it (and below prefixes the
# caller adds, such as the arm64 GoogleTest), programs only on the host.
list(APPEND CMAKE_FIND_ROOT_PATH ${ZUB_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's own libraries come first: Debian's arm64 packages (the
# tools' libcrypto and the C library it pulls in) live in
# /lib/aarch64-linux-gnu, where the sysroot's loader would otherwise take a
# C library of another build than its own.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${ZUB_CROSS_SYSROOT} -E
    LD_LIBRARY_PATH=${ZUB_CROSS_SYSROOT}/lib)

# Programs that tests start by path run through the emulator as well.
set(CMAKE_PROJECT_zub_file_agent_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/emulated_programs.cmake)

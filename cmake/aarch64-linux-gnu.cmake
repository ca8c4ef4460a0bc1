# Cross-builds for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu),
# against the arm64 multiarch packages of the build machine (libgtest-dev:arm64,
# libpython3.11-dev:arm64). ctest runs the programs through user-mode emulation
# (qemu-user-static), which needs no binfmt_misc registration: the emulator is named on
# every command line.
#
# The programs run on the multiarch arm64 C library and C++ runtime (libc6:arm64,
# libstdc++6:arm64), with / as the emulator's root. The cross compiler's own copy under
# /usr/aarch64-linux-gnu is for linking only: its loader would find the multiarch libc
# in /lib/aarch64-linux-gnu first, and a loader and libc of two different builds hang
# the program before main.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# KAVO_EMULATED tells the tests that need real hardware limits or real time to skip
# (tests/cpp/native_only.hpp).
set(CMAKE_CROSSCOMPILING_EMULATOR env KAVO_EMULATED=qemu-aarch64 qemu-aarch64-static -L /)

# Libraries and packages of the target only; programs (the emulator, python for the
# build) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The release wheels' toolchain: zig's clang, targeting x86-64 Linux with
# glibc 2.28, so that the wheel installs on every manylinux_2_28 system.
# zig brings the C library's headers and link stubs of that version (no
# newer symbol version can be referenced), and links its own libc++,
# libc++abi and libunwind in statically, built for the same target.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-glibc-2.28.cmake -DQOR_ZIG=/path/to/zig ...
#
# QOR_ZIG is the zig executable (the PyPI package ziglang has it as
# site-packages/ziglang/zig); `scripts/qor wheel` passes it.
set(QOR_ZIG "$ENV{QOR_ZIG}" CACHE FILEPATH "The zig executable")
if(NOT QOR_ZIG OR NOT EXISTS "${QOR_ZIG}")
  message(FATAL_ERROR "zig-glibc-2.28.cmake: set QOR_ZIG to the zig executable (got '${QOR_ZIG}')")
endif()
# try_compile projects read this file again and need the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QOR_ZIG)

# Linux 4.18 is the oldest kernel of the manylinux_2_28 systems (RHEL 8); zig's
# default minimum is newer.
set(QOR_ZIG_TARGET x86_64-linux.4.18-gnu.2.28)
set(CMAKE_CXX_COMPILER "${QOR_ZIG}" c++ -target ${QOR_ZIG_TARGET})
# Read by CMakeLists.txt: the C++ runtime needs no static-linking flags.
set(QOR_ZIG_TOOLCHAIN ON)

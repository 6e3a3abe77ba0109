# SPDX-License-Identifier: MIT
# Cross build for ARM64 Linux with Debian's aarch64-linux-gnu toolchain. The arm64 libraries
# come from Debian's multiarch packages (libtinyxml2-dev:arm64, libgtest-dev:arm64, ...),
# which install under /usr/lib/aarch64-linux-gnu beside the amd64 ones: the sysroot is "/".
# scripts/setup-arm64.sh installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and package files under "/" (with the architecture folder above, that
# is /usr/lib/aarch64-linux-gnu) and the cross toolchain's own folder; programs from the
# build machine.
set(CMAKE_FIND_ROOT_PATH / /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Tests and test discovery run under user-mode QEMU. No -L and no QEMU_LD_PREFIX: a
# program then starts with the loader of libc6:arm64 in /lib, which matches the libc beside
# it; the cross toolchain's older loader under /usr/aarch64-linux-gnu, mixed with that
# libc, hangs threaded programs at start.
find_program(DIDO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DIDO_QEMU_AARCH64})

# Cross-compiling for 64-bit ARM Debian (arm64) on an amd64 Debian machine: Debian's cross
# compiler (crossbuild-essential-arm64) against the :arm64 development packages that multiarch
# installs beside the machine's own (scripts/package installs both).
#
# The target's programs run here under qemu-user (qemu-aarch64), with the :arm64 runtime
# libraries and the dynamic loader of libc6:arm64 in their multiarch places.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's programs (the tests, their discovery) run under Debian's qemu-user, without -L.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)

# Libraries, headers and CMake package files come from the target's multiarch directories;
# the programs that run during the build (npm, gzip) are the machine's own, and pkg-config reads
# the target's .pc files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)

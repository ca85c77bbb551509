# Cross-compiling for 32-bit ARM Debian (armhf: ARMv7, hard float) on an amd64 Debian machine:
# Debian's cross compiler (crossbuild-essential-armhf) against the :armhf development packages
# that multiarch installs beside the machine's own (scripts/package installs both).
#
# The target's programs run here under qemu-user (qemu-arm), with the :armhf runtime libraries
# and the dynamic loader of libc6:armhf in their multiarch places.
#
# time_t and off_t are 32 bits by default on armhf, so the program is built with the 64-bit
# ones: settings.json and the log may pass 2 GiB, and the clock (the log's time stamps, the Date
# of the answers) goes on past January 2038. The libraries it links were built with the 32-bit
# ones, which is safe: no time_t, off_t or struct holding them crosses their interfaces in
# quarno (libcurl's transfers take curl_off_t and long milliseconds; Boost.JSON, pugixml, zlib's
# inflate and brotli take neither), glibc has both forms of every call, and libstdc++ passes
# times as std::chrono values.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# The target's programs (the tests, their discovery) run under Debian's qemu-user, without -L.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)

# Libraries, headers and CMake package files come from the target's multiarch directories;
# the programs that run during the build (npm, gzip) are the machine's own, and pkg-config reads
# the target's .pc files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)

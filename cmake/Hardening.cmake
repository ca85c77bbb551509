# Debian's hardening build flags for every target: the stack protector, _FORTIFY_SOURCE,
# format-string checks, a read-only relocation table bound at start (relro and -z now) and,
# where the compiler has it for the target, control-flow protection (-fcf-protection).
#
# The flags come from dpkg-buildflags with every hardening feature on, for the architecture
# being built for: DEB_HOST_ARCH when set, else the one of a cross compiler's multiarch
# triplet (aarch64-linux-gnu => arm64), else the machine's. Its optimisation, debugging and
# path-mapping flags are left out: the build type chooses those. Without dpkg-buildflags the
# equivalent flags are used. A cross build that inherits the release preset inherits these.
#
# They apply to every target of the build, including the tests' and other code compiled here:
# the relro and stack-protector guarantees are those of the weakest object in a program.
#
# QUARNO_HARDEN is on unless a sanitizer or the fuzz targets are built (their runtimes bring
# checks of their own, and _FORTIFY_SOURCE's wrappers hide calls from AddressSanitizer).

include(CheckCXXCompilerFlag)

if(QUARNO_SANITIZE OR QUARNO_SANITIZE_THREAD OR QUARNO_FUZZ)
  set(hardening_default OFF)
else()
  set(hardening_default ON)
endif()
option(QUARNO_HARDEN "Build with Debian's hardening flags (dpkg-buildflags)" ${hardening_default})

if(QUARNO_HARDEN)
  # The architecture that dpkg-buildflags is asked about.
  set(host_arch "$ENV{DEB_HOST_ARCH}")
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  if(NOT host_arch AND CMAKE_CROSSCOMPILING AND CMAKE_CXX_LIBRARY_ARCHITECTURE AND DPKG_ARCHITECTURE)
    execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${CMAKE_CXX_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                    OUTPUT_VARIABLE host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()

  set(hardening_compile)
  set(hardening_link)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    set(environment DEB_BUILD_MAINT_OPTIONS=hardening=+all)
    if(host_arch)
      list(APPEND environment DEB_HOST_ARCH=${host_arch})
    endif()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # -g, -O2 and -ffile-prefix-map=...=. belong to the build type and the package build.
      list(FILTER flags EXCLUDE REGEX "^-(g|O.*|f(file|debug|macro)-prefix-map=.*)$")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND hardening_link ${flags})
      else()
        list(APPEND hardening_compile ${flags})
      endif()
    endforeach()
  endif()
  if(NOT hardening_compile)
    set(hardening_compile -Wdate-time -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
                          -Werror=format-security)
    set(hardening_link -Wl,-z,relro -Wl,-z,now)
  endif()
  # Control-flow protection where the compiler has it for the target (x86; not armhf):
  # Debian 12's dpkg-buildflags doesn't give it yet.
  if(NOT hardening_compile MATCHES "-fcf-protection|-mbranch-protection")
    check_cxx_compiler_flag(-fcf-protection QUARNO_HAS_CF_PROTECTION)
    if(QUARNO_HAS_CF_PROTECTION)
      list(APPEND hardening_compile -fcf-protection)
    endif()
  endif()
  # _FORTIFY_SOURCE works through the optimiser, and glibc warns about it in every file
  # without one (a plain configure has no build type).
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    list(FILTER hardening_compile EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  list(REMOVE_DUPLICATES hardening_compile)
  list(REMOVE_DUPLICATES hardening_link)
  message(STATUS "Hardening flags: ${hardening_compile} ${hardening_link}")
  add_compile_options(${hardening_compile})
  add_link_options(${hardening_link})
endif()

# Builds for glibc 2.31 (Debian 11, bullseye) and every newer system: this
# machine's clang-16, with a bullseye root as its sysroot for the C library,
# and bullseye's libc++ 16 linked statically, so that the module needs no
# libstdc++. scripts/build_wheels.sh makes the root and names it in the
# environment (an environment variable reaches CMake's compiler checks too):
#   OPIX_SYSROOT=/var/tmp/opix_cpp-bullseye-root cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/bullseye-sysroot.cmake
# Neither CMAKE_SYSROOT nor CMAKE_SYSTEM_NAME: this is no cross build, and the
# Python interpreter, its headers and nanobind are this machine's.
if(NOT DEFINED ENV{OPIX_SYSROOT})
  message(FATAL_ERROR "set OPIX_SYSROOT to the bullseye root (scripts/build_wheels.sh does)")
endif()
set(opix_sysroot "$ENV{OPIX_SYSROOT}")
set(opix_libcxx "${opix_sysroot}/usr/lib/llvm-16")

set(CMAKE_CXX_COMPILER clang++-16)
# nanobind's headers call fprintf(stderr, ...) without <cstdio>, which the
# stable ABI's Python.h does not include and libc++'s headers do not pull in.
set(CMAKE_CXX_FLAGS_INIT "--sysroot=${opix_sysroot} -nostdinc++ -isystem ${opix_libcxx}/include/c++/v1 -include cstdio")
# The code uses no C++ modules; scanning for them would need clang-scan-deps.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
# libc++ and libc++abi come last on the link line, from their archives; their
# symbols stay inside the module, where they cannot meet another copy.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--sysroot=${opix_sysroot} -nostdlib++ -L${opix_libcxx}/lib -Wl,--exclude-libs,ALL")
endforeach()
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,-Bstatic -lc++ -lc++abi -Wl,-Bdynamic -lpthread")

# linux/arm64 with Debian's aarch64 cross toolchain and the arm64 multiarch libraries
# (scripts/bootstrap --cross installs both; scripts/cross uses this file).
#   cmake -S . -B build/arm64 -G Ninja --toolchain cmake/arm64.cmake
# Tests run under qemu-user. The emulator below starts the test executables; the programs a test
# starts itself (the sandbox, the client) run through the kernel's binfmt_misc entry for arm64,
# which scripts/cross registers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch layout: libraries and their CMake packages under lib/aarch64-linux-gnu,
# headers shared with the build machine's under /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

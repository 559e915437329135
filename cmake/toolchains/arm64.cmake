# Raspberry Pi OS 64-bit (Pi 3, 4, 5, Zero 2): Debian's arm64 cross compiler.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake -DTESSVOL_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(tessvol_triple aarch64-linux-gnu)
set(tessvol_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Raspberry Pi OS 32-bit: Debian's armhf cross compiler. Debian's armhf is
# ARMv7 (Pi 2 and later); the ARMv6 of the Pi 1 and Zero is not covered.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DTESSVOL_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR arm)
set(tessvol_triple arm-linux-gnueabihf)
set(tessvol_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

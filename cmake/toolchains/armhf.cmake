# Raspberry Pi OS 32-bit: Debian's armhf cross compiler. Debian's armhf is
# ARMv7 (Pi 2 and later); the ARMv6 of the Pi 1 and Zero is not covered.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DTESSVOL_SYSROOT=DIR ...
set(CMAKE_SYSTEM_PROCESSOR arm)
set(tessvol_triple arm-linux-gnueabihf)
set(tessvol_qemu qemu-arm)
# The large-file interfaces: readdir and stat fail with EOVERFLOW wherever a
# filesystem hands out 64-bit directory offsets or inode numbers (a 64-bit
# kernel's, as under qemu-user). No LIRC type holds an off_t or ino_t.
# -Wno-psabi: GCC notes that it passes some arguments differently from GCC
# 6, which nothing here links against.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

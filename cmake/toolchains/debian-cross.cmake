# Shared part of the Debian cross toolchains. Set before including:
#   tessvol_triple   GNU triple of Debian's cross compiler (aarch64-linux-gnu)
#   tessvol_qemu     qemu-user program that runs the target's binaries
# TESSVOL_SYSROOT (cache or environment) is where the target's -dev packages
# were unpacked (scripts/cross-test does that); the cross compiler's own
# libraries live in /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${tessvol_triple}-gcc)
set(CMAKE_CXX_COMPILER ${tessvol_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tessvol_triple})

if(NOT TESSVOL_SYSROOT AND DEFINED ENV{TESSVOL_SYSROOT})
  set(TESSVOL_SYSROOT $ENV{TESSVOL_SYSROOT})
endif()
set(TESSVOL_SYSROOT "${TESSVOL_SYSROOT}" CACHE PATH "Target packages unpacked here")
# try_compile projects read the toolchain again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSVOL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${tessvol_triple} ${TESSVOL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's lirc.pc, never the build machine's.
if(TESSVOL_SYSROOT)
  set(ENV{PKG_CONFIG_DIR} "")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${TESSVOL_SYSROOT}/usr/lib/${tessvol_triple}/pkgconfig:${TESSVOL_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TESSVOL_SYSROOT}")
endif()

# The target's libraries are found through the build tree's rpath, also
# those they need themselves (libmosquitto's libssl): DT_RPATH, which the
# loader applies to those too, not DT_RUNPATH, which it does not.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--disable-new-dtags)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--disable-new-dtags)

# Test executables (and gtest's test discovery) run under qemu-user; -L
# points its dynamic loader at the cross compiler's libc and libstdc++.
find_program(tessvol_qemu_path ${tessvol_qemu})
if(tessvol_qemu_path)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${tessvol_qemu_path} -L /usr/${tessvol_triple})
endif()

# Install rules beyond the two programs, and the Debian package.
#
#   cmake --install BUILD [--prefix /usr]     tessvold, tessctl, unit, man pages, examples
#                                             (the ALSA plugin and its configuration go
#                                             where alsa-lib looks: mixer/CMakeLists.txt)
#   (cd BUILD && cpack -G DEB)                tessvol_<version>_<arch>.deb, installing to /usr

set(tessvol_packaging_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(tessvol_examples_dir ${PROJECT_SOURCE_DIR}/examples)

# Man pages go in compressed, as Debian's policy has them.
foreach(page tessvold.8 tessctl.1 tessvol-mqtt.8 tessvol-web.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(CODE "
    file(MAKE_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}/man\")
    file(ARCHIVE_CREATE OUTPUT \"${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz\"
         PATHS \"${PROJECT_SOURCE_DIR}/man/${page}\" FORMAT raw COMPRESSION GZip)
  ")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

install(FILES ${tessvol_packaging_dir}/tessvold.lircrc ${tessvol_packaging_dir}/lirc_options.conf.note
              ${tessvol_examples_dir}/lircrc ${tessvol_examples_dir}/lircd.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit and the lircrc it names follow the prefix of the install itself,
# which for the package (/usr) differs from the one configured (/usr/local):
# so both are placed when installing, not when configuring. Prefix /usr puts
# the configuration in /etc, as GNUInstallDirs does, and the unit where
# Debian's packages put theirs.
install(CODE "
  set(tessvol_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(tessvol_prefix STREQUAL \"/usr\")
    set(tessvol_sysconfdir /etc)
    set(tessvol_unitdir /lib/systemd/system)
  else()
    set(tessvol_sysconfdir \"\${tessvol_prefix}/${CMAKE_INSTALL_SYSCONFDIR}\")
    set(tessvol_unitdir \"\${tessvol_prefix}/lib/systemd/system\")
  endif()
  set(SBINDIR \"\${tessvol_prefix}/${CMAKE_INSTALL_SBINDIR}\")
  set(BINDIR \"\${tessvol_prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(SYSCONFDIR \"\${tessvol_sysconfdir}\")
  configure_file(\"${tessvol_packaging_dir}/tessvold.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/install/tessvold.service\" @ONLY)
  file(INSTALL DESTINATION \"\${tessvol_unitdir}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/install/tessvold.service\")
  file(INSTALL DESTINATION \"\${tessvol_sysconfdir}/lirc\" TYPE FILE
       FILES \"${tessvol_packaging_dir}/tessvold.lircrc\")
  file(INSTALL DESTINATION \"\${tessvol_sysconfdir}/default\" TYPE FILE
       FILES \"${tessvol_packaging_dir}/tessvold.default\" RENAME tessvold)
  configure_file(\"${tessvol_packaging_dir}/tessvol-mqtt.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/install/tessvol-mqtt.service\" @ONLY)
  file(INSTALL DESTINATION \"\${tessvol_unitdir}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/install/tessvol-mqtt.service\")
  # It may come to hold the broker's password.
  file(INSTALL DESTINATION \"\${tessvol_sysconfdir}\" TYPE FILE
       FILES \"${tessvol_packaging_dir}/tessvol-mqtt.conf\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  configure_file(\"${tessvol_packaging_dir}/tessvol-web.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/install/tessvol-web.service\" @ONLY)
  file(INSTALL DESTINATION \"\${tessvol_unitdir}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/install/tessvol-web.service\")
  file(INSTALL DESTINATION \"\${tessvol_sysconfdir}/tessvol\" TYPE FILE
       FILES \"${tessvol_packaging_dir}/web.conf\")
")

# The package: Debian's layout, dependencies from the binaries' own needs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessvol)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tessvol maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "volume daemon for a relay-switched stepped attenuator on a Raspberry Pi")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tessvold drives a relay attenuator board (I2C expanders at 0x20 and 0x21,\n button interrupt on BCM GPIO 24) from a Unix control socket, LIRC remote\n keys and front-panel buttons; tessctl sends it one command. The ALSA\n control plugin shows the attenuator as the mixer device tessvol, for\n amixer, alsamixer, MPD and other ALSA players. tessvol-web serves a\n page for phones and a JSON API (its unit is off until enabled).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR, so the install code above sees the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# lircd is what the unit starts after; the package itself runs without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS lirc)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tessvol_packaging_dir}/postinst ${tessvol_packaging_dir}/prerm
    ${tessvol_packaging_dir}/postrm ${tessvol_packaging_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps would need the target's libraries installed through dpkg:
  # what the binaries link, written out for bookworm.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), liblirc0, liblirc-client0, libasound2 (>= 1.2), libevdev2 (>= 1.13), libmicrohttpd12, libjansson4, libinih1")
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
endif()
include(CPack)

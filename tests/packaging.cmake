# The Debian package, the cross-built tests and the static checks. Plain
# native builds only: the sanitizer runs would repeat the same checks, and a
# cross build would start cross builds of its own. Each test that cannot run
# here says why and is skipped (77).
if(TESSVOL_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package_install COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package ${CMAKE_BINARY_DIR})
  set_tests_properties(package_install PROPERTIES
    LABELS package SKIP_RETURN_CODE 77 TIMEOUT 600)

  # Both architectures' packages are fetched first, one after the other;
  # the two builds and their qemu runs then go side by side.
  foreach(arch arm64 armhf)
    set(cross_dir ${CMAKE_BINARY_DIR}/cross-${arch})
    add_test(NAME cross_prepare_${arch}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/cross-test --prepare ${arch} ${cross_dir})
    add_test(NAME cross_${arch} COMMAND ${PROJECT_SOURCE_DIR}/scripts/cross-test ${arch} ${cross_dir})
    set_tests_properties(cross_prepare_${arch} PROPERTIES
      LABELS cross SKIP_RETURN_CODE 77 TIMEOUT 900 FIXTURES_SETUP cross_${arch})
    set_tests_properties(cross_${arch} PROPERTIES
      LABELS cross SKIP_RETURN_CODE 77 TIMEOUT 1800 FIXTURES_REQUIRED cross_${arch})
  endforeach()

  add_test(NAME lint_clang_tidy COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint --tidy ${CMAKE_BINARY_DIR})
  add_test(NAME lint_clang_format COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint --format)
  set_tests_properties(lint_clang_tidy lint_clang_format PROPERTIES
    LABELS lint SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()

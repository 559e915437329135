# The real programs under qemu against the kernel's i2c-stub and gpio-sim
# (scripts/vm/run): the x86_64 build's board checks, and the whole suite of
# an arm64 cross build with the board checks in arm64 VMs.
# Sanitizer builds are left out: their runtimes do not belong in the VM, and
# the code is the same; so are cross builds, whose VMs are this stage's own.
# 77: the VM tools or Debian's packages cannot be had here; a cold cache
# downloads about 300 MB (README).
if(TESSVOL_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME vm_linux_board
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/vm/run $<TARGET_FILE:tessvold> $<TARGET_FILE:tessctl>)
  set_tests_properties(vm_linux_board PROPERTIES LABELS vm SKIP_RETURN_CODE 77 TIMEOUT 900)

  # Its VMs take every core, and its longest tests under emulation need
  # their share of them: it runs alone. It shares cross_arm64's tree
  # (tests/packaging.cmake), after it, and builds what that one leaves out.
  add_test(NAME vm_arm64
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/vm/run --arch arm64 ${CMAKE_BINARY_DIR}/cross-arm64)
  set_tests_properties(vm_arm64 PROPERTIES
    LABELS vm SKIP_RETURN_CODE 77 TIMEOUT 1800 RUN_SERIAL TRUE DEPENDS cross_arm64)
endif()

# The linux board backend under qemu, against the kernel's i2c-stub and
# gpio-sim (scripts/vm/run). Sanitizer builds are left out: their runtimes
# do not belong in the VM, and the backend is the same code.
if(TESSVOL_SANITIZE STREQUAL "")
  add_test(NAME vm_linux_board
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/vm/run $<TARGET_FILE:tessvold> $<TARGET_FILE:tessctl>)
  # 77: the VM tools cannot be had here; a cold cache downloads ~230 MB.
  set_tests_properties(vm_linux_board PROPERTIES LABELS vm SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()

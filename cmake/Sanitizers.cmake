if(ZELFS_ASAN AND ZELFS_TSAN)
  message(FATAL_ERROR "ZELFS_ASAN and ZELFS_TSAN cannot be combined")
endif()
if(ZELFS_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Sanitized builds are for finding faults, not speed: -O1 with line tables
  # compiles a third faster than -O2 -g, runs the tests as fast, and still
  # gives reports with file and line. Placed after the build type's flags,
  # these win.
  add_compile_options(-O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KELTAN_ASAN=1)
endif()
if(ZELFS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # As for ASan: -O1 with line tables compiles faster and still reports
  # file and line.
  add_compile_options(-O1 -g1)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KELTAN_TSAN=1)
endif()

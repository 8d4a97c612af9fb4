# Included at the end of the project() call of a cross build.  Programs of
# the build that tests start by path (zubfa, zub_app_sim) are arm64 code
# that the host kernel cannot run by itself: each gets a host shell wrapper
# at its usual place that runs the real program, built beside it as
# <name>.arm64, through the emulator.  Test executables keep their names:
# CTest already starts them through the emulator.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

function(zub_collect_programs dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(programs)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND programs ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    if(NOT subdir STREQUAL "${CMAKE_SOURCE_DIR}/tests")
      zub_collect_programs(${subdir} sub_programs)
      list(APPEND programs ${sub_programs})
    endif()
  endforeach()
  set(${out} ${programs} PARENT_SCOPE)
endfunction()

function(zub_wrap_programs_for_emulator)
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  zub_collect_programs(${CMAKE_SOURCE_DIR} programs)
  foreach(program ${programs})
    get_target_property(out_dir ${program} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT out_dir)
      get_target_property(out_dir ${program} BINARY_DIR)
    endif()
    set_target_properties(${program} PROPERTIES OUTPUT_NAME ${program}.arm64)
    file(GENERATE OUTPUT ${out_dir}/${program}
         CONTENT "#!/bin/sh\n# ${program} built for ${CMAKE_SYSTEM_PROCESSOR}, run through the emulator.\nexec ${emulator} \"$<TARGET_FILE:${program}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()

cmake_language(DEFER CALL zub_wrap_programs_for_emulator)

# The device side of the platform layer built on a host (ZUB_DEVICE_PLATFORM_ON_HOST):
# the library and everything that links it use the Android log and system
# properties through the host builds of liblog, libbase and libcutils's
# headers that Debian packages, and the device's paths as they are.  The
# tests then run inside a private mount namespace whose root is a fresh
# tmpfs (scripts/device-namespace.sh, set as their launcher).
set(ZUB_ANDROID_INCLUDE /usr/include/android)
set(ZUB_ANDROID_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_library(ZUB_LIBLOG log PATHS ${ZUB_ANDROID_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(ZUB_LIBBASE base PATHS ${ZUB_ANDROID_LIBDIR} NO_DEFAULT_PATH REQUIRED)

# libcutils's property functions, which Debian's host libcutils lacks, as
# a shared library of their own, linked as libcutils is on a device.  The
# tests' stand-in reads the build.prop files at each lookup; the
# benchmark's (ZUB_DEVICE_PROPERTIES_IN_MEMORY) answers from memory, as a
# device does.
option(ZUB_DEVICE_PROPERTIES_IN_MEMORY "device flavour: properties from memory, as on a device" OFF)
if(ZUB_DEVICE_PROPERTIES_IN_MEMORY)
  set(ZUB_PROPERTIES_SOURCE ${CMAKE_SOURCE_DIR}/cmake/device_platform/memory_properties.cpp)
else()
  set(ZUB_PROPERTIES_SOURCE ${CMAKE_SOURCE_DIR}/cmake/device_platform/cutils_properties.cpp)
endif()
add_library(zub_host_cutils_properties SHARED ${ZUB_PROPERTIES_SOURCE})
target_include_directories(zub_host_cutils_properties SYSTEM PRIVATE
  ${CMAKE_SOURCE_DIR}/cmake/device_platform/include ${ZUB_ANDROID_INCLUDE})
target_link_libraries(zub_host_cutils_properties PRIVATE ${ZUB_LIBBASE})
target_compile_options(zub_host_cutils_properties PRIVATE ${ZUB_WARNINGS})

target_compile_definitions(zub_file_agent_objs PUBLIC ZUB_DEVICE_PLATFORM_ON_HOST)
target_include_directories(zub_file_agent_objs SYSTEM PRIVATE
  ${CMAKE_SOURCE_DIR}/cmake/device_platform/include ${ZUB_ANDROID_INCLUDE})
target_link_libraries(zub_file_agent_sys PRIVATE ${ZUB_LIBLOG} zub_host_cutils_properties)
target_link_libraries(zub_file_agent_static PUBLIC ${ZUB_LIBLOG} zub_host_cutils_properties)
# The test support captures the log through liblog's own logger hook.
target_include_directories(zub_file_agent_static SYSTEM PUBLIC ${ZUB_ANDROID_INCLUDE})
target_compile_definitions(zub_file_agent_static PUBLIC ZUB_DEVICE_PLATFORM_ON_HOST)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/device-namespace.sh)

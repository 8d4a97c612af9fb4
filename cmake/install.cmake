# make install PREFIX=DIR: the shared library (SONAME libzub_file_agent_sys.so),
# its header, a pkg-config file and a CMake package config.
include(CMakePackageConfigHelpers)

set(ZUB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZubFileAgent)
set(ZUB_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS zub_file_agent_sys EXPORT ZubFileAgentTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/zub_file_agent.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The client tool and the reference app; their man pages: tools/CMakeLists.txt.
install(TARGETS zubfa zub_app_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The prefix as seen from the pkg-config directory, so that the tree may be
# installed with any --prefix and moved.
file(RELATIVE_PATH ZUB_PC_TO_PREFIX /prefix/${ZUB_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZUB_PC_TO_PREFIX "${ZUB_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zub_file_agent.pc.in
               ${CMAKE_BINARY_DIR}/zub_file_agent.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zub_file_agent.pc DESTINATION ${ZUB_PC_DIR})

install(EXPORT ZubFileAgentTargets NAMESPACE ZubFileAgent:: DESTINATION ${ZUB_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZubFileAgentConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/ZubFileAgentConfig.cmake
                              INSTALL_DESTINATION ${ZUB_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZubFileAgentConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZubFileAgentConfig.cmake
              ${CMAKE_BINARY_DIR}/ZubFileAgentConfigVersion.cmake
        DESTINATION ${ZUB_CMAKE_DIR})

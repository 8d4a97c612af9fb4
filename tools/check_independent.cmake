# The tools share no code with the library, so that a fault of the library
# is never mirrored by the fake app or by the client tool:
#   - every quoted #include of a tools/ source names a file of tools/ (or
#     one beside the source) or the public header of include/;
#   - the link libraries of the app's targets name no target of the library,
#     and zubfa's name only the shared library (its exported interface).
# Run as: cmake -DSOURCE_DIR=... -DAPP_LINKS=a|b|... -DZUBFA_LINKS=a|b|...
#         -P tools/check_independent.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(problems "")
file(GLOB_RECURSE tool_sources ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h)
foreach(source ${tool_sources})
  get_filename_component(source_dir ${source} DIRECTORY)
  file(STRINGS ${source} include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${include_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    # A climb out of the tree's folders could reach anything.
    if(header MATCHES "\\.\\.")
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
      list(APPEND problems "${shown} includes \"${header}\" by a relative climb")
      continue()
    endif()
    if(EXISTS ${SOURCE_DIR}/tools/${header} OR EXISTS ${source_dir}/${header})
      continue()
    endif()
    if(EXISTS ${SOURCE_DIR}/include/${header})
      continue()
    endif()
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
    list(APPEND problems "${shown} includes \"${header}\", which is neither a tools/ nor a public header")
  endforeach()
endforeach()

string(REPLACE "|" ";" app_links "${APP_LINKS}")
foreach(lib ${app_links})
  if(lib MATCHES "zub_file_agent")
    list(APPEND problems "a target of the fake app links ${lib}")
  endif()
endforeach()
string(REPLACE "|" ";" zubfa_links "${ZUBFA_LINKS}")
foreach(lib ${zubfa_links})
  if(lib MATCHES "zub_file_agent" AND NOT lib STREQUAL "zub_file_agent_sys")
    list(APPEND problems "zubfa links ${lib}, not only the shared library")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "the tools depend on the library's internals:\n  ${text}")
endif()
list(LENGTH tool_sources count)
message(STATUS "${count} tool sources: public header only, no library linked")

# Instrumented builds of the whole tree, each in a build directory of its
# own; the default build is left as it is.
#
#   -DZUB_SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer,
#                           every finding fatal, leak detection at exit
#   -DZUB_SANITIZE=thread   ThreadSanitizer
#   -DZUB_FUZZ=ON           libFuzzer targets of fuzz/ (clang only), the
#                           library instrumented for coverage, ASan and UBSan
set(ZUB_SANITIZE "" CACHE STRING "Sanitizer for every target: address, thread or empty")
option(ZUB_FUZZ "Build the libFuzzer targets of fuzz/ (needs clang)" OFF)

if(ZUB_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZUB_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZUB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZUB_SANITIZE must be address, thread or empty, not '${ZUB_SANITIZE}'")
endif()

if(ZUB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZUB_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(NOT ZUB_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZUB_FUZZ brings its own sanitizers; leave ZUB_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer
                      -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/coverage_ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

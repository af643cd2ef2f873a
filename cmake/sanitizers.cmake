# Checked builds, each in its own build folder (scripts/test, scripts/fuzz):
#   -DQUOR_SANITIZE=address,undefined   every target built with those sanitizers (gcc or clang)
#   -DQUOR_SANITIZE=thread              the same with ThreadSanitizer
#   -DQUOR_BUILD_FUZZERS=ON             the libFuzzer targets in fuzz/ (clang only), with
#                                       the core instrumented for coverage
set(QUOR_SANITIZE "" CACHE STRING "Sanitizers for every target (address,undefined or thread); empty: none")
option(QUOR_BUILD_FUZZERS "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(QUOR_SANITIZE)
  # A finding ends the run instead of scrolling past; frames kept for readable stacks.
  add_compile_options(-fsanitize=${QUOR_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUOR_SANITIZE})
  # Options and third-party suppressions compiled into every program built after this.
  add_library(quor_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/tests/support/sanitizers/sanitizer_defaults.cpp)
  link_libraries(quor_sanitizer_defaults)
endif()

if(QUOR_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUOR_BUILD_FUZZERS needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

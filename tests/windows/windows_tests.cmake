# quor_windows_tests: the Windows test program, run under Wine by scripts/test.
# GoogleTest is built from Debian's sources for the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Every Windows helper drops its tests in tests/windows/ as *_test.cpp.
file(GLOB QUOR_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
# The portable unit tests that need no Linux facility (the others, and why, are listed in
# the Windows build notes).
set(QUOR_PORTABLE_UNIT_TESTS
    config_model_test config_view_test frame_reader_test json_text_test region_test
    subscription_hub_test telemetry_audio_test)
foreach(test ${QUOR_PORTABLE_UNIT_TESTS})
  list(APPEND QUOR_WINDOWS_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/${test}.cpp)
endforeach()

add_executable(quor_windows_tests ${QUOR_WINDOWS_TEST_SOURCES}
               support/test_main.cpp windows/support/temp_dir_windows.cpp
               windows/support/frame_client_windows.cpp)
target_include_directories(quor_windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                           ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_compile_definitions(quor_windows_tests PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(quor_windows_tests PRIVATE quor_platform quor_core GTest::gtest GTest::gmock)

# The child the process, single-instance and crash tests start (it reads its own raw
# command line, so it is told what to do the way the program starts runners), and the
# Windows-side client of the end-to-end test (tests/windows/e2e.sh).
add_executable(quor_windows_test_child windows/support/test_child.cpp windows/support/frame_client_windows.cpp)
target_compile_definitions(quor_windows_test_child PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_include_directories(quor_windows_test_child PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quor_windows_test_child PRIVATE quor_platform quor_core)
add_dependencies(quor_windows_tests quor_windows_test_child)

# The stand-in for the shell's desktop windows that the desktop tests start (Wine has none).
add_executable(quor_windows_fake_shell windows/fake_shell/fake_shell.cpp)
target_include_directories(quor_windows_fake_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_compile_definitions(quor_windows_fake_shell PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_options(quor_windows_fake_shell PRIVATE -municode -mwindows)
add_dependencies(quor_windows_tests quor_windows_fake_shell)

# The stand-in runner of the Windows end-to-end tests (tests/windows/e2e_windows.sh): a
# "KKTessaryKK" window that speaks the local protocol and records what it is sent.
add_executable(quor_windows_test_runner windows/support/test_runner.cpp windows/support/frame_client_windows.cpp)
target_compile_definitions(quor_windows_test_runner PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_include_directories(quor_windows_test_runner PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quor_windows_test_runner PRIVATE quor_core ws2_32)
target_link_options(quor_windows_test_runner PRIVATE -municode -mwindows)
add_dependencies(quor_windows_tests quor_windows_test_runner)

# The stand-ins of the desktop's end-to-end test (tests/windows/e2e_desktop.sh): a library
# that puts the fake shell inside the program under Wine and shows a covering window.
add_library(quor_windows_desktop_e2e SHARED ${CMAKE_SOURCE_DIR}/tests/windows/support/desktop_e2e_helper.cpp)
set_target_properties(quor_windows_desktop_e2e PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/tests)
target_include_directories(quor_windows_desktop_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows)
target_compile_definitions(quor_windows_desktop_e2e PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(quor_windows_desktop_e2e PRIVATE user32 gdi32 shell32)
add_dependencies(quor_windows_tests quor_windows_desktop_e2e)

# The Windows benchmark of drawing video frames (bench/windows/run.sh builds and runs it).
add_executable(quor_windows_frame_bench ${CMAKE_SOURCE_DIR}/bench/windows/frame_bench_windows.cpp)
target_include_directories(quor_windows_frame_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/windows)
target_compile_definitions(quor_windows_frame_bench PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(quor_windows_frame_bench PRIVATE quor_platform quor_core)

# The Windows build, included by the top-level CMakeLists.txt when cross-compiling with
# cmake/mingw-w64.cmake (scripts/build-windows). The core is the same as on Linux; the
# ports are the Win32 realisations in src/platform/windows/. Only header-only libraries
# come from the build machine: nlohmann-json and fmt.

# The build machine's /usr/include also holds glibc's headers, so the cross compiler sees
# only these folders of it, through links.
set(QUOR_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QUOR_WINDOWS_HEADERS})
foreach(folder nlohmann fmt)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${QUOR_WINDOWS_HEADERS}/${folder} SYMBOLIC)
endforeach()

# Everything linked statically (libstdc++, libgcc, winpthreads): the program runs on a
# bare Windows with nothing beside it but the system's own libraries.
add_link_options(-static)
add_compile_options(-Wall -Wextra -Wpedantic)
add_compile_definitions(FMT_HEADER_ONLY)
find_package(Threads REQUIRED)

# The core: portable, no OS or toolkit headers.
file(GLOB_RECURSE QUOR_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER QUOR_CORE_SOURCES EXCLUDE REGEX "/src/platform/")
list(FILTER QUOR_CORE_SOURCES EXCLUDE REGEX "/src/app/main\\.cpp$")
add_library(quor_core STATIC ${QUOR_CORE_SOURCES})
target_include_directories(quor_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_include_directories(quor_core SYSTEM PUBLIC ${QUOR_WINDOWS_HEADERS})
target_link_libraries(quor_core PUBLIC Threads::Threads)
# The core must build warning-free for Windows too: a POSIX-only call or a platform
# assumption shows here first.
target_compile_options(quor_core PRIVATE -Werror)

# The ports' Win32 realisations.
file(GLOB QUOR_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(quor_platform STATIC ${QUOR_PLATFORM_SOURCES})
# Wide-character Win32 calls; Windows 10 is the oldest system we run on.
target_compile_definitions(quor_platform PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_link_libraries(quor_platform PUBLIC quor_core)
target_link_libraries(quor_platform PUBLIC ws2_32 iphlpapi shell32 shlwapi ole32 oleaut32 uuid advapi32
                      user32 gdi32 dbghelp winhttp wintrust crypt32 wbemuuid
                      mfuuid)  # Media Foundation's GUIDs (its functions are loaded at run time)
# The two static libraries refer to each other, as on Linux.
target_link_libraries(quor_core INTERFACE quor_platform)

# A GUI program: no console window opens when it starts. The entry stays main(). Its manifest
# declares per-monitor DPI awareness v2 and the version 6 common controls.
enable_language(RC)
add_executable(quor-live-wallpaper WIN32 src/app/main.cpp packaging/windows/quor-live-wallpaper.rc)
set_property(SOURCE packaging/windows/quor-live-wallpaper.rc APPEND PROPERTY OBJECT_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/windows/quor-live-wallpaper.manifest)
target_link_libraries(quor-live-wallpaper PRIVATE quor_platform quor_core)

if(QUOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
  include(${CMAKE_SOURCE_DIR}/tests/windows/desktop_e2e.cmake)
endif()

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

# What ships is stripped (almost all of a build with debug information is that information,
# and the symbol table alone is another 2 MB); both are kept beside it in
# quor-live-wallpaper.debug, named by a debug link with its checksum. Crash reports name
# modules and offsets, so they are symbolised later from the kept file
# (x86_64-w64-mingw32-addr2line -f -e quor-live-wallpaper.debug <image base + offset>).
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy for ${CMAKE_CXX_COMPILER}: install the MinGW-w64 binutils")
endif()
add_custom_command(TARGET quor-live-wallpaper POST_BUILD
                   COMMAND ${CMAKE_OBJCOPY} --only-keep-debug quor-live-wallpaper.exe quor-live-wallpaper.debug
                   COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=quor-live-wallpaper.debug
                           quor-live-wallpaper.exe
                   WORKING_DIRECTORY $<TARGET_FILE_DIR:quor-live-wallpaper>
                   BYPRODUCTS ${CMAKE_BINARY_DIR}/quor-live-wallpaper.debug
                   VERBATIM)

# The installer (made by scripts/build-windows: NSIS through CPack): the program in its
# own folder under Program Files, a Start menu entry, and an uninstaller that also removes
# the start-with-Windows value the program may have written. The debug file is not shipped.
install(TARGETS quor-live-wallpaper RUNTIME DESTINATION .)
# cpack builds only what the installer holds, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The values below reach NSIS exactly as written here (backslashes, quotes, $ variables).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME "Quor Live Wallpaper")
set(CPACK_PACKAGE_VENDOR "Tarvane Software")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pictures, videos and live wallpapers behind the desktop icons")
set(CPACK_PACKAGE_FILE_NAME quor-live-wallpaper-${PROJECT_VERSION}-setup)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quor Live Wallpaper")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "QuorLiveWallpaper")
set(CPACK_NSIS_PACKAGE_NAME "Tarvane Quor Live Wallpaper")
set(CPACK_NSIS_DISPLAY_NAME "Tarvane Quor Live Wallpaper")
set(CPACK_NSIS_INSTALLED_ICON_NAME quor-live-wallpaper.exe)
# A 64-bit program, so a 64-bit installer (NSIS builds 32-bit ones unless told), installing
# into the 64-bit Program Files.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MENU_LINKS quor-live-wallpaper.exe "Quor Live Wallpaper")
# A running program holds its executable open, so neither an upgrade nor the uninstaller
# could replace or remove it: ask it to end as a newer instance does (WM_CLOSE to its hidden
# window, which takes the "Exit" path) and wait up to 10 s for its process.
set(quor_nsis_close_running [=[
  FindWindow $0 "quorWallpaperHiddenWin"
  StrCmp $0 0 quor_not_running_@quor_nsis_step@
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  StrCmp $2 0 quor_not_running_@quor_nsis_step@
  System::Call 'kernel32::WaitForSingleObject(p r2, i 10000) i'
  System::Call 'kernel32::CloseHandle(p r2)'
  quor_not_running_@quor_nsis_step@:
]=])
set(quor_nsis_step install)
string(CONFIGURE "${quor_nsis_close_running}" CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS @ONLY)
set(quor_nsis_step uninstall)
string(CONFIGURE "${quor_nsis_close_running}" quor_nsis_close_on_uninstall @ONLY)
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "${quor_nsis_close_on_uninstall}
  DeleteRegValue HKCU \"Software\\Microsoft\\Windows\\CurrentVersion\\Run\" \"QuorBackdrop\"
")
include(CPack)

if(QUOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
  include(${CMAKE_SOURCE_DIR}/tests/windows/desktop_e2e.cmake)
endif()

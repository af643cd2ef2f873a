# Installing like a Linux program, and the Debian package made from that (scripts/package).
#
#   bin/quor-live-wallpaper, bin/lw-runner   the program finds its default runner beside
#                                             itself (wallpaper/runner.cpp), so both live here
#   share/quor-live-wallpaper/packages/      the sample wallpapers, built by samples/
#   share/applications/, share/icons/hicolor/scalable/apps/, share/metainfo/
#                                             launcher, icon and AppStream data, all named
#                                             com.tarvane.QuorLiveWallpaper
#   share/man/man1/, share/doc/quor-live-wallpaper/
#
# Nothing installed refers to the build folder: the program locates what it needs from its
# own executable's path at run time.
include(GNUInstallDirs)

set(QUOR_APP_ID com.tarvane.QuorLiveWallpaper)
set(QUOR_PACKAGE_NAME quor-live-wallpaper)
set(QUOR_PACKAGE_MAINTAINER "Tarvane Software <support@tarvane.com>" CACHE STRING
    "Maintainer named in the Debian package and its changelog")
set(QUOR_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS quor-live-wallpaper lw-runner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Relocations read-only from the start, as Debian builds its programs.
target_link_options(quor-live-wallpaper PRIVATE LINKER:-z,relro,-z,now)
target_link_options(lw-runner PRIVATE LINKER:-z,relro,-z,now)
install(DIRECTORY ${CMAKE_BINARY_DIR}/samples/packages
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${QUOR_PACKAGE_NAME})
install(FILES ${QUOR_PACKAGING_DIR}/${QUOR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QUOR_PACKAGING_DIR}/${QUOR_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QUOR_PACKAGING_DIR}/${QUOR_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Manual pages and the changelog are shipped compressed, without names or times in the
# gzip header, so the same sources give the same package.
set(quor_doc_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${QUOR_PACKAGING_DIR}/changelog.in ${quor_doc_dir}/changelog @ONLY)
set(quor_compressed)
foreach(source IN ITEMS ${QUOR_PACKAGING_DIR}/quor-live-wallpaper.1 ${QUOR_PACKAGING_DIR}/lw-runner.1
                        ${quor_doc_dir}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${quor_doc_dir}/${name}.gz
                     COMMAND gzip -9 -n -c ${source} > ${quor_doc_dir}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  list(APPEND quor_compressed ${quor_doc_dir}/${name}.gz)
endforeach()
add_custom_target(quor-package-files ALL DEPENDS ${quor_compressed})
install(FILES ${quor_doc_dir}/quor-live-wallpaper.1.gz ${quor_doc_dir}/lw-runner.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUOR_PACKAGING_DIR}/copyright ${quor_doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QUOR_PACKAGE_NAME})

# scripts/package builds only what the package holds, so cpack must not build everything
# (tests and benchmarks) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUOR_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Tarvane Software")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pictures, videos and live wallpapers behind the desktop icons")
# (Lines of at most 79 characters: dpkg shows them indented by one.)
set(CPACK_PACKAGE_DESCRIPTION
    "Quor Live Wallpaper is a tray program for X11 and Wayland (wlroots) desktops
that shows a wallpaper behind the desktop icons on one or more monitors: a
still picture, a looping video that pauses while windows cover it, or a live
wallpaper that draws itself and can show the processor, memory, disk, network
and battery use and the spectrum of the sound playing.

Wallpapers, their layout and their settings are chosen from the tray menu.
Sample wallpapers and lw-runner, the runner of live wallpapers, come with the
program.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quor.tarvane.com/")
# Libraries from dpkg-shlibdeps; besides them lw-runner draws its text in DejaVu Sans, and
# Qt's Wayland platform plug-in (loaded, not linked) gives menus and windows in a Wayland session.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

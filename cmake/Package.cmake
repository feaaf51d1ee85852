# What a user's machine gets: the program as /usr/bin/tessaline-connector, its desktop entry, AppStream
# metainfo, icons, man page and systemd user unit, and the Debian package CPack makes of them (scripts/package.sh).
include(GNUInstallDirs)

set(tessaline_app_id net.tessaline.Connector)
set(tessaline_package_name tessaline-connector)
set(tessaline_desktop ${PROJECT_SOURCE_DIR}/desktop)
set(tessaline_generated ${PROJECT_BINARY_DIR}/desktop)

# The version is the project's; the release date goes with it.
execute_process(COMMAND date -u -R -d "${TESSALINE_RELEASE_DATE} 12:00" OUTPUT_VARIABLE TESSALINE_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${tessaline_desktop}/${tessaline_app_id}.metainfo.xml.in
               ${tessaline_generated}/${tessaline_app_id}.metainfo.xml @ONLY)
configure_file(${tessaline_desktop}/tessaline-connector.1.in ${tessaline_generated}/tessaline-connector.1 @ONLY)
configure_file(${tessaline_desktop}/changelog.in ${tessaline_generated}/changelog @ONLY)
# Debian wants its documentation compressed, and byte for byte the same on every build (-n: no name or
# time stamp in the gzip header).
foreach(document tessaline-connector.1 changelog)
  add_custom_command(OUTPUT ${tessaline_generated}/${document}.gz
    COMMAND gzip -9nc ${tessaline_generated}/${document} > ${tessaline_generated}/${document}.gz
    DEPENDS ${tessaline_generated}/${document})
endforeach()
add_custom_target(desktop_files ALL DEPENDS ${tessaline_generated}/tessaline-connector.1.gz
                                            ${tessaline_generated}/changelog.gz)

# The build tree's program keeps its name; the installed one is spelt as commands are, and carries no
# compiler banner (.comment), as Debian's own binaries.
install(TARGETS TessalineConnector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(RENAME \"\${installed}/$<TARGET_FILE_NAME:TessalineConnector>\" \"\${installed}/${tessaline_package_name}\")
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${installed}/${tessaline_package_name}\"
                  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${tessaline_desktop}/${tessaline_app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tessaline_generated}/${tessaline_app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${tessaline_desktop}/${tessaline_app_id}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${tessaline_desktop}/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${tessaline_app_id}.png)
endforeach()
install(FILES ${tessaline_generated}/tessaline-connector.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The user service for a machine without a desktop session; the package does not enable it. Where systemd
# looks for the units of packages, whatever the library folder.
install(FILES ${tessaline_desktop}/tessaline-connector.service DESTINATION lib/systemd/user)
# A native package (no Debian revision: the file is tessaline-connector_<version>_amd64.deb) keeps its
# changelog as changelog.gz.
install(FILES ${tessaline_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tessaline_package_name})
install(FILES ${tessaline_desktop}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tessaline_package_name})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${tessaline_package_name})
set(CPACK_PACKAGE_VENDOR "Tessaline")
set(CPACK_PACKAGE_CONTACT "Tessaline <packages@tessaline.net>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessaline.net/")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "live session timecode as LTC on an audio interface
Tessaline Connector joins a live timecode session as a viewer over QUIC and
plays its timecode as Linear Timecode (LTC, SMPTE 12M) on the chosen channels
of an audio interface, with gain and mute, in a small always-on-top window
with a large seven-segment read-out. It plays through PulseAudio or PipeWire.")
# The libraries the program links come from dpkg-shlibdeps; the QML modules the window loads at run time
# are invisible to it and are listed here. ngtcp2 1.x comes from bookworm-backports (bookworm's own is a
# pre-1.0 API): the package asks for at least the version it was built and tested with, which the
# library's symbols file alone would put at 1.1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libngtcp2-16 (>= ${NGTCP2_VERSION}), libngtcp2-crypto-gnutls8 (>= ${NGTCP2_CRYPTO_VERSION}), qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The installed program, laid out so that it can update itself (src/platform/updater/updater.hpp):
#
#   PREFIX/bin/dunmere              -> ../lib/dunmere/current/bin/dunmere
#   PREFIX/lib/dunmere/current      -> releases/VERSION
#   PREFIX/lib/dunmere/releases/VERSION/
#       bin/dunmere                 the program
#       lib/dunmere/                its resource folder: webext/, and app/ with shell.json beside it
#       share/                      desktop file, hicolor icons, AppStream metainfo, MIME type
#   PREFIX/share/...                copies of the release's share/ for the desktop to find
#
# A release folder is exactly what an update package holds (scripts/build-update-package.sh), so
# the release that `cmake --install` lays down and the one an update installs are the same.
# Every file and link lands in the install manifest, so `xargs rm < install_manifest.txt` undoes
# an install but for its folders.

set(KORRIN_APP_SOURCE "${CMAKE_SOURCE_DIR}/examples/demo" CACHE PATH
    "Folder whose app/ (the web app) and shell.json are installed as the program's app; empty: none")

set(RELEASE_DIR "lib/${KORRIN_PROGRAM}/releases/${KORRIN_VERSION}")
set(RESOURCE_DIR "${RELEASE_DIR}/lib/${KORRIN_PROGRAM}")

install(TARGETS dunmere RUNTIME DESTINATION "${RELEASE_DIR}/bin")
if(TARGET korrin-webext)
  install(TARGETS korrin-webext LIBRARY DESTINATION "${RESOURCE_DIR}/webext")
endif()
if(KORRIN_APP_SOURCE)
  if(EXISTS "${KORRIN_APP_SOURCE}/app/index.html")
    install(DIRECTORY "${KORRIN_APP_SOURCE}/app/" DESTINATION "${RESOURCE_DIR}/app")
  endif()
  if(EXISTS "${KORRIN_APP_SOURCE}/shell.json")
    install(FILES "${KORRIN_APP_SOURCE}/shell.json" DESTINATION "${RESOURCE_DIR}")
  endif()
endif()

# Desktop integration, named after the application identifier. The app's own file type is the one
# whose files also grant their folder when opened (src/subsystems/files/grants.hpp).
set(KORRIN_FILE_TYPE "application/x-krsheets")
configure_file(${CMAKE_SOURCE_DIR}/data/dunmere.desktop.in ${CMAKE_BINARY_DIR}/data/${KORRIN_APP_IDENTIFIER}.desktop @ONLY)
string(TIMESTAMP KORRIN_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_SOURCE_DIR}/data/dunmere.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/data/${KORRIN_APP_IDENTIFIER}.metainfo.xml @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/data/dunmere.mime.xml.in ${CMAKE_BINARY_DIR}/data/${KORRIN_APP_IDENTIFIER}.xml @ONLY)
set(ICON_SIZES 32x32 128x128 256x256)
foreach(prefix "${RELEASE_DIR}/share" "${CMAKE_INSTALL_DATADIR}")
  install(FILES ${CMAKE_BINARY_DIR}/data/${KORRIN_APP_IDENTIFIER}.desktop DESTINATION "${prefix}/applications")
  install(FILES ${CMAKE_BINARY_DIR}/data/${KORRIN_APP_IDENTIFIER}.metainfo.xml DESTINATION "${prefix}/metainfo")
  install(FILES ${CMAKE_BINARY_DIR}/data/${KORRIN_APP_IDENTIFIER}.xml DESTINATION "${prefix}/mime/packages")
  foreach(size ${ICON_SIZES})
    install(FILES ${ICON_DIR}/${size}.png DESTINATION "${prefix}/icons/hicolor/${size}/apps"
            RENAME ${KORRIN_APP_IDENTIFIER}.png)
  endforeach()
  install(FILES ${ICON_DIR}/icon.png DESTINATION "${prefix}/icons/hicolor/512x512/apps" RENAME ${KORRIN_APP_IDENTIFIER}.png)
endforeach()

# The two links that make this release the installed one. `current` is replaced with one rename,
# as an update does, so a program started meanwhile finds either the old release or the new.
# Links made here are not files that install() copies, so they go into the manifest by hand,
# named as install() names its files there: under the prefix, without DESTDIR.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"releases/${KORRIN_VERSION}\" \"\${root}/lib/${KORRIN_PROGRAM}/.current-new\" SYMBOLIC)
  file(RENAME \"\${root}/lib/${KORRIN_PROGRAM}/.current-new\" \"\${root}/lib/${KORRIN_PROGRAM}/current\")
  file(CREATE_LINK \"../lib/${KORRIN_PROGRAM}/current/bin/${KORRIN_PROGRAM}\" \"\${root}/${CMAKE_INSTALL_BINDIR}/${KORRIN_PROGRAM}\" SYMBOLIC)
  message(STATUS \"Installing: \${root}/lib/${KORRIN_PROGRAM}/current -> releases/${KORRIN_VERSION}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/lib/${KORRIN_PROGRAM}/current\"
       \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${KORRIN_PROGRAM}\")
")

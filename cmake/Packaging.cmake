# Installed layout and the Debian package (cpack in a release build).
# The configuration ships as a conffile with every key commented out, so the
# server runs on its defaults until an operator changes it.
set(ZEDA_SYSCONF_DIR "/etc/zeda-webapi")
install(FILES "${PROJECT_SOURCE_DIR}/platform/config/zeda-webapi.example.toml"
        DESTINATION "${ZEDA_SYSCONF_DIR}" RENAME "zeda-webapi.toml")
install(FILES "${PROJECT_SOURCE_DIR}/platform/config/zeda-webapi.example.toml"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/platform/server/zeda-webapi.service"
        DESTINATION "lib/systemd/system")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME "zeda-webapi")

# Debian wants the changelog compressed, byte for byte the same on every build.
set(ZEDA_CHANGELOG_GZ "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${ZEDA_CHANGELOG_GZ}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/packaging"
    COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${ZEDA_CHANGELOG_GZ}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
    VERBATIM)
add_custom_target(zeda-changelog ALL DEPENDS "${ZEDA_CHANGELOG_GZ}")
install(FILES "${ZEDA_CHANGELOG_GZ}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_PACKAGE_NAME "zeda-webapi")
set(CPACK_PACKAGE_VENDOR "zeda-webapi developers")
set(CPACK_PACKAGE_CONTACT "zeda-webapi developers <maintainers@zeda-webapi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A visitor who holds a folder-sharing link opens a page of the shared
folder's images and videos; each thumbnail request is admitted through the
link, runs as the link owner, is confined to the shared path and is made by
libvips or the FFmpeg libraries. The package holds the zeda-webapi server
and command line, its API modules, the share page and a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: the service account; the private libraries are found through the
# executable's run path, so the package adds no ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Private libraries live beside the executable; dpkg-shlibdeps must look there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/lib")
include(CPack)

# Installed layout and the Debian package (cpack in a release build).
# The configuration file itself is not installed: the server runs on its
# defaults until "zeda-webapi folder add" writes /etc/zeda-webapi/zeda-webapi.toml.
install(FILES "${PROJECT_SOURCE_DIR}/platform/config/zeda-webapi.example.toml"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/platform/server/zeda-webapi.service"
        DESTINATION "lib/systemd/system")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_PACKAGE_NAME "zeda-webapi")
set(CPACK_PACKAGE_VENDOR "zeda-webapi developers")
set(CPACK_PACKAGE_CONTACT "zeda-webapi developers <maintainers@zeda-webapi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Private libraries live beside the executable; dpkg-shlibdeps must look there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/lib")
# Creates the service account of serve's fronts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
include(CPack)

# Libraries from Debian's packages (deps/debian-packages.txt says what each is for).
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
if(ZEDA_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()

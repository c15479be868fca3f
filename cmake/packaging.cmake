# Beside the CMake package: a pkg-config file for projects that do not use CMake, and a Debian
# package (cpack -G DEB in a build directory) with the library, headers, CMake and pkg-config
# files, the tool and its man page.

# ---- pkg-config ----
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# From LIBDIR/pkgconfig back up to the prefix: one ".." per path part.
string(REGEX REPLACE "[^/]+" ".." PC_PREFIX_FROM_PCDIR ${pc_dir})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessel.pc.in ${PROJECT_BINARY_DIR}/tessel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessel.pc DESTINATION ${pc_dir})

# ---- Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tessel")
set(CPACK_PACKAGE_CONTACT "tessel developers <tessel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C++20 mail, news, web and file-transfer library with the tessel command-line tool")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# The run-time dependencies come from the binaries' own links (OpenSSL, libstdc++), and
# libcurl, which the library loads when it first opens a URL.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.68.0)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/tessel)
include(CPack)

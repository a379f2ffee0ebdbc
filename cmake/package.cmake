# The Debian package of onefile-pack (cpack -G DEB, as scripts/package runs it): what the host
# build installs, below /usr, so that onefile-pack finds the launcher images at /usr/lib/onefile.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME onefile-pack)
set(CPACK_PACKAGE_VENDOR "The onefile developers")
set(CPACK_PACKAGE_CONTACT "The onefile developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packs a Windows application into one executable")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "onefile-pack turns an application folder (a main DLL that exports run_code, plus every\n\
file it needs) into a single Windows x86-64 executable, which unpacks the application\n\
below the user's temporary folder, runs it and deletes it again. It runs on Linux and\n\
starts no other program: the launcher images it writes into come with the package.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# onefile-pack_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# libzstd and nettle stay shared libraries, found by dpkg-shlibdeps and named in Depends, so
# that Debian's security updates of them reach onefile-pack without a new package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

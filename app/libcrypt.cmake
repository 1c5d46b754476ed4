# Password hashes (crypt(3), yescrypt) for the user store: libcrypt from libxcrypt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
target_link_libraries(zk_app PUBLIC PkgConfig::LIBCRYPT)

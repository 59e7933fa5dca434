# Every third-party library is found once here; packages name the imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
find_package(GTest REQUIRED)
# libpng (and zlib, which it brings) for drawn signatures.
find_package(PNG REQUIRED)
# TurboJPEG (libjpeg-turbo) for JPEG uploads.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# zlib on its own for the PDF streams of the printer package.
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(libqrencode REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
# libzip for the update packages.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libpsl with the installed public suffix list, for registrable domains.
pkg_check_modules(LIBPSL REQUIRED IMPORTED_TARGET libpsl)
# CUPS stands in for the print spooler; it ships no pkg-config file.
find_package(Cups REQUIRED)

# Boost.Stacktrace with frame names: backtrace backend from libgcc, symbol names via dladdr.
add_library(vt_stacktrace INTERFACE)
target_compile_definitions(vt_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
find_library(BOOST_STACKTRACE_BACKTRACE_LIB boost_stacktrace_backtrace)
if(BOOST_STACKTRACE_BACKTRACE_LIB)
  target_link_libraries(vt_stacktrace INTERFACE ${BOOST_STACKTRACE_BACKTRACE_LIB} dl)
else()
  target_compile_definitions(vt_stacktrace INTERFACE BOOST_STACKTRACE_USE_ADDR2LINE)
  target_link_libraries(vt_stacktrace INTERFACE dl)
endif()

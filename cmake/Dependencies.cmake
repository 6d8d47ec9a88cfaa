# Every dependency is a Debian package (installed by ./run), found here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Boost's version file compares exact versions as strings, so give all three parts.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL 3 REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

# libyuv ships no CMake or pkg-config file on Debian.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY NAMES yuv REQUIRED)
add_library(torvix_libyuv INTERFACE)
target_include_directories(torvix_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(torvix_libyuv INTERFACE ${LIBYUV_LIBRARY})

# The Linux desktop: X11 through XCB and its extensions, keyboard maps through
# xkbcommon, accessibility over AT-SPI (libatspi for its protocol constants,
# and the libdbus it brings, through which the service speaks the protocol).
pkg_check_modules(X11DESKTOP REQUIRED IMPORTED_TARGET
  xcb xcb-randr xcb-xtest xcb-xinput xcb-composite xcb-shm xcb-record xcb-xfixes xcb-xkb xcb-res
  xkbcommon xkbcommon-x11)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
# torvixctl's repl at a terminal: line editing, history, completion.
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)

if(TORVIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Runs the inspector's browser test (tests/browser).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
if(TORVIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Debian packages, one per install component, for the architecture being built for
# (amd64, or arm64 from the aarch64 toolchain file):
#   libdido-driver     (plugin)  the plug-in and its host-facing header: what a device needs
#   dido-driver-tools  (tools)   the reference host and the simulated GPIO tools: development
#                                machines only
# Run `cpack` in the build folder.
set(DIDO_PACKAGE_CONTACT "dido-driver maintainers <dido-driver@example.com>" CACHE STRING
    "Maintainer field of the Debian packages")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(_dido_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(_dido_deb_arch amd64)
else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dido-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DIDO_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_dido_deb_arch})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build folder; a device gets the stripped files.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(DIDO_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
# The reference host is useless without the plug-in it loads.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)

# Each package's summary is the first line of its component's description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME libdido-driver)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
# The plug-in runs the libgpiod 1.x command-line tools; a device may bring its own build
# of them, so they are not a hard dependency.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_RECOMMENDS "gpiod (<< 2)")
string(CONCAT CPACK_COMPONENT_PLUGIN_DESCRIPTION
    "digital input/output driver plug-in\n"
    "A shared library that a host runtime loads with dlopen. It reads and sets\n"
    "GPIO lines through the libgpiod command-line tools. Comes with the\n"
    "host-facing header IDDriver.h.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dido-driver-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "reference host and simulated GPIO tools for the digital I/O driver\n"
    "A reference host that loads and runs the plug-in, and simulated gpiodetect,\n"
    "gpioget and gpioset for machines without GPIO chips. Not meant for a device.")

# For a cross build dpkg-shlibdeps is told the architecture, so that it looks for the
# linked libraries in the arm64 multiarch folders and reads them with the cross objdump
# rather than relying on what ld.so.conf happens to list. cpack runs this file first.
if(CMAKE_CROSSCOMPILING)
    set(_dido_cpack_env "${CMAKE_BINARY_DIR}/DidoCPackEnv.cmake")
    file(CONFIGURE OUTPUT "${_dido_cpack_env}" CONTENT [[
set(ENV{DEB_HOST_ARCH} "@_dido_deb_arch@")
set(ENV{OBJDUMP} "@CMAKE_OBJDUMP@")
]] @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE "${_dido_cpack_env}")
endif()

include(CPack)

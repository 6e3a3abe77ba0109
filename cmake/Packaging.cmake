# SPDX-License-Identifier: MIT
# Debian packages, one per install component, for the architecture being built for
# (amd64, or arm64 from the aarch64 toolchain file):
#   libdido-driver      (plugin) the plug-in in lib/<triplet>/dido-driver and the
#                                configuration manual: what a device needs
#   libdido-driver-dev  (dev)    IDDriver.h and the pkg-config file: for building a host
#   dido-driver-tools   (tools)  the reference host, the simulated GPIO tools, an example
#                                configuration, a systemd unit and a udev rule
# scripts/package.sh builds them with Debian's hardening flags and checks them; `cpack` in
# any build folder makes them too.
set(DIDO_PACKAGE_CONTACT "dido-driver maintainers <dido-driver@example.com>" CACHE STRING
    "Maintainer field of the Debian packages")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(_dido_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(_dido_deb_arch amd64)
else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(_dido_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_dido_generated ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_dido_generated})

# ---- What every package carries in /usr/share/doc/<package> ------------------------------

# Manual pages and the Debian changelog are installed compressed, as Debian wants them:
# gzip -9 without a name or time stamp, so that every build gives the same bytes.
function(_dido_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9nc ${source} > ${output}
        DEPENDS ${source}
        VERBATIM)
endfunction()

set(_dido_compressed "")
foreach(page dido-host.1 dido-driver.xml.5)
    _dido_gzip(${PROJECT_SOURCE_DIR}/docs/man/${page} ${_dido_generated}/${page}.gz)
    list(APPEND _dido_compressed ${_dido_generated}/${page}.gz)
endforeach()
_dido_gzip(${_dido_packaging}/debian/changelog ${_dido_generated}/changelog.Debian.gz)
list(APPEND _dido_compressed ${_dido_generated}/changelog.Debian.gz)
add_custom_target(dido_package_docs ALL DEPENDS ${_dido_compressed})

set(_dido_components plugin dev)
if(DIDO_BUILD_TOOLS)
    list(APPEND _dido_components tools)
endif()
set(_dido_package_plugin libdido-driver)
set(_dido_package_dev libdido-driver-dev)
set(_dido_package_tools dido-driver-tools)
foreach(component IN LISTS _dido_components)
    set(_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_dido_package_${component}})
    install(FILES ${_dido_packaging}/debian/copyright ${_dido_generated}/changelog.Debian.gz
        DESTINATION ${_doc_dir} COMPONENT ${component})
endforeach()

# Lintian overrides, each with its reason, in the package they are for.
foreach(component IN LISTS _dido_components)
    install(FILES ${_dido_packaging}/lintian/${_dido_package_${component}}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# cpack strips the installed programs; the compiler's .comment and .note sections, which
# strip keeps, go here (as dh_strip does).
function(_dido_drop_notes component file)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
        COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
endfunction()
_dido_drop_notes(plugin ${DIDO_PLUGIN_INSTALL_DIR}/libdido_driver.so)
if(DIDO_BUILD_TOOLS)
    _dido_drop_notes(tools ${CMAKE_INSTALL_BINDIR}/dido-host)
    _dido_drop_notes(tools ${CMAKE_INSTALL_LIBEXECDIR}/dido-driver/dido-gpio-sim)
endif()

install(FILES ${_dido_generated}/dido-driver.xml.5.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT plugin)

# The pkg-config file names the installed prefix, which cpack sets only at install time.
install(CODE "
    set(DIDO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(DIDO_ARCH_LIBDIR \"${DIDO_ARCH_LIBDIR}\")
    set(DIDO_PLUGIN_INSTALL_DIR \"${DIDO_PLUGIN_INSTALL_DIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DIDO_ARCH_LIBDIR}/pkgconfig/dido-driver.pc\")
    configure_file(\"${_dido_packaging}/dido-driver.pc.in\" \"\${_pc}\" @ONLY)
    message(STATUS \"Installing: \${_pc}\")"
    COMPONENT dev)

if(DIDO_BUILD_TOOLS)
    install(FILES ${_dido_generated}/dido-host.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/demo.xml
        ${PROJECT_SOURCE_DIR}/examples/service/dido-host@.service
        ${PROJECT_SOURCE_DIR}/examples/service/60-dido-gpio.rules
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dido-driver-tools/examples COMPONENT tools)
endif()

# ---- The packages -------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dido-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DIDO_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_dido_deb_arch})
# Keep in step with the first entry of packaging/debian/changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE dido-driver)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debug information stays in the build folder; a device gets the stripped files.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_dido_components})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS plugin)
# The reference host is useless without the plug-in it loads.
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)

# Each package's summary is the first line of its component's description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${_dido_package_plugin})
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
# The plug-in runs the libgpiod 1.x command-line tools; a device may bring its own build
# of them, so they are not a hard dependency.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_RECOMMENDS "gpiod (<< 2)")
string(CONCAT CPACK_COMPONENT_PLUGIN_DESCRIPTION
    "digital input/output driver plug-in\n"
    "A shared library that a host runtime loads with dlopen from\n"
    "/usr/lib/<triplet>/dido-driver. It reads and sets GPIO lines through the\n"
    "libgpiod command-line tools. The configuration file is described in\n"
    "dido-driver.xml(5).")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_dido_package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "digital input/output driver plug-in - development files\n"
    "The header IDDriver.h that a host needs to load and drive the plug-in, and\n"
    "the pkg-config file dido-driver, which gives the header's folder and the\n"
    "plug-in's path (pkg-config --variable=plugin dido-driver).")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${_dido_package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "reference host and simulated GPIO tools for the digital I/O driver\n"
    "dido-host loads and runs the plug-in, with a live view of its tags, as a\n"
    "service (an example systemd unit and udev rule are in the documentation),\n"
    "or to check a configuration. Simulated gpiodetect, gpioget and gpioset\n"
    "serve machines without GPIO chips.")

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

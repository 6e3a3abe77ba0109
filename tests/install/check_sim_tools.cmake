# SPDX-License-Identifier: MIT
# Installs the tools component into a scratch folder and holds its simulated GPIO tools
# against the build's: every link the build has is installed, pointing at the program.
#   cmake -DBUILD=<build dir> -DSIM_BIN=<build's sim-bin> -DINSTALLED=<sim-bin below the
#         prefix, relative> -DWORK=<scratch folder> -P check_sim_tools.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(ENV{DESTDIR} "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --component tools --prefix /usr
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install of the tools component failed: ${status}")
endif()

file(GLOB built RELATIVE "${SIM_BIN}" "${SIM_BIN}/*")
file(GLOB installed RELATIVE "${WORK}/usr/${INSTALLED}" "${WORK}/usr/${INSTALLED}/*")
list(SORT built)
list(SORT installed)
if(NOT built STREQUAL installed)
    message(FATAL_ERROR "the build's simulated tools are [${built}], the installed ones [${installed}]")
endif()
foreach(tool gpiodetect gpioget gpioset gpioinfo)
    if(NOT tool IN_LIST installed)
        message(FATAL_ERROR "no simulated ${tool} is installed")
    endif()
endforeach()
foreach(tool IN LISTS installed)
    file(READ_SYMLINK "${WORK}/usr/${INSTALLED}/${tool}" target)
    if(NOT target STREQUAL "../dido-gpio-sim")
        message(FATAL_ERROR "installed ${tool} points at '${target}', not ../dido-gpio-sim")
    endif()
endforeach()
if(NOT EXISTS "${WORK}/usr/${INSTALLED}/../dido-gpio-sim")
    message(FATAL_ERROR "the simulated tools' program is not installed")
endif()
message(STATUS "installed simulated tools: ${installed}")
file(REMOVE_RECURSE "${WORK}")

# SPDX-License-Identifier: MIT
# Objects that go into the plug-in: position-independent, hidden unless marked DIDO_API
# (include/dido_driver/IDDriver.h, which marks for export only where DIDO_DRIVER_BUILD is
# defined), and found by their module paths from the source root.
function(dido_plugin_objects target)
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_compile_definitions(${target} PRIVATE DIDO_DRIVER_BUILD)
endfunction()

# Per-target settings shared by everything this project builds.
function(dido_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(DIDO_SANITIZE)
        list(JOIN DIDO_SANITIZE "," _sanitizers)
        target_compile_options(${target} PRIVATE -fsanitize=${_sanitizers} -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${_sanitizers})
    endif()
endfunction()

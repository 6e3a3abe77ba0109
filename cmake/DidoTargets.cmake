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

# Warnings for every target of the project, the sanitizer configuration and
# the hardening of optimised builds.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual -Wundef)
if(ZEDA_WERROR)
    add_compile_options(-Werror)
endif()

if(ZEDA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(ZEDA_SANITIZED=1)
endif()

# Optimised builds are the ones installed: fortified C library calls, stack
# canaries, position-independent executables and a read-only relocation
# table after start-up, plus the stack-clash and control-flow protection
# that Debian's own packages get. _FORTIFY_SOURCE needs the optimiser: only
# the optimised build types are hardened. scripts/check-hardening.sh checks
# the result with hardening-check.
option(ZEDA_HARDEN "Harden optimised builds (fortify, stack protector, PIE, full RELRO)" ON)
if(ZEDA_HARDEN)
    include(CheckPIESupported)
    include(CheckCXXCompilerFlag)
    check_pie_supported(LANGUAGES CXX)
    set(zeda_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
    add_compile_options(
        "$<${zeda_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
        "$<${zeda_optimised}:-fstack-protector-strong>")
    foreach(flag -fstack-clash-protection -fcf-protection)
        string(MAKE_C_IDENTIFIER "ZEDA_HAS${flag}" supported)
        check_cxx_compiler_flag(${flag} ${supported})
        if(${supported})
            add_compile_options("$<${zeda_optimised}:${flag}>")
        endif()
    endforeach()
    add_link_options("$<${zeda_optimised}:LINKER:-z,relro;LINKER:-z,now>")
endif()

# Warnings for every target of the project, and the sanitizer configuration.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual -Wundef)
if(ZEDA_WERROR)
    add_compile_options(-Werror)
endif()

if(ZEDA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(ZEDA_SANITIZED=1)
endif()

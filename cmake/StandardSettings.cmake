# Build settings every target of the project links privately: one place for warnings,
# hardening and the sanitizer switch.
add_library(kg_settings INTERFACE)
target_compile_options(kg_settings INTERFACE
    -Wall -Wextra $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
    -fstack-protector-strong)
target_compile_definitions(kg_settings INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # -O2 rather than CMake's default -O3: the size/speed balance the project is measured with.
    string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
    string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
endif()

if(KG_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

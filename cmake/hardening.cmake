# What Debian's dpkg-buildflags gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all,
# set unless the builder brings flags of its own (CXXFLAGS or CMAKE_CXX_FLAGS at
# the first configure, as a Debian package build does).
if(CMAKE_CXX_FLAGS STREQUAL "")
    set(hardening_default ON)
else()
    set(hardening_default OFF)
endif()
option(GPU_SENSOR_HARDENING "Build with Debian's hardening flags" ${hardening_default})

include(CheckCXXCompilerFlag)

# Adds a compiler flag where the compiler has it (GCC 8 has no
# -mbranch-protection, say) and the builder's own flags do not already set it
# (a distribution's optflags carry most of these: theirs stands).
function(add_hardening_flag flag)
    string(REGEX REPLACE "=.*" "" option "${flag}")
    string(FIND " ${CMAKE_CXX_FLAGS} " " ${option}" given)
    if(NOT given EQUAL -1)
        return()
    endif()
    string(MAKE_C_IDENTIFIER "have${flag}" result)
    set(CMAKE_REQUIRED_FLAGS -Wformat) # -Werror=format-security warns without it
    check_cxx_compiler_flag("${flag}" ${result})
    if(${result})
        add_compile_options("${flag}")
    endif()
endfunction()

if(GPU_SENSOR_HARDENING)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_hardening_flag(-Wformat)
    add_hardening_flag(-Werror=format-security)
    add_hardening_flag(-fstack-protector-strong)
    add_hardening_flag(-fstack-clash-protection)
    # Control-flow protection has a name of its own on each architecture.
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i.86)$")
        add_hardening_flag(-fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        add_hardening_flag(-mbranch-protection=standard)
    endif()
    # Fortified functions need the optimizer, and glibc warns without it. A level
    # that the builder's flags already set (Fedora's -Wp,-D_FORTIFY_SOURCE=3) wins:
    # defining it twice would be a "redefined" warning.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    if(NOT GPU_SENSOR_SANITIZE AND
       NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE")
        add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
    # The linker's: relro and immediate binding, unless the builder's link flags have them.
    foreach(flag -Wl,-z,relro -Wl,-z,now)
        string(FIND "${CMAKE_EXE_LINKER_FLAGS}" "${flag}" given)
        if(given EQUAL -1)
            add_link_options("${flag}")
        endif()
    endforeach()
endif()

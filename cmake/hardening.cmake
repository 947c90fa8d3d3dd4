# What Debian's dpkg-buildflags gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all,
# set unless the builder brings flags of its own (CXXFLAGS or CMAKE_CXX_FLAGS at
# the first configure, as a Debian package build does).
if(CMAKE_CXX_FLAGS STREQUAL "")
    set(hardening_default ON)
else()
    set(hardening_default OFF)
endif()
option(GPU_SENSOR_HARDENING "Build with Debian's hardening flags" ${hardening_default})

if(GPU_SENSOR_HARDENING)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-Wformat -Werror=format-security
        -fstack-protector-strong -fstack-clash-protection)
    # Control-flow protection has a name of its own on each architecture.
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i.86)$")
        add_compile_options(-fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        add_compile_options(-mbranch-protection=standard)
    endif()
    # Fortified functions need the optimizer, and glibc warns without it. A level
    # that the builder's flags already set (Fedora's -Wp,-D_FORTIFY_SOURCE=3) wins:
    # defining it twice would be a "redefined" warning.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    if(NOT GPU_SENSOR_SANITIZE AND
       NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "_FORTIFY_SOURCE")
        add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# The installed layout. The agent is a helper that a host daemon starts, not a
# command for people, so it goes to libexec in a folder of its own; only the
# agent and its documents are installed, never the simulated library.
set(CMAKE_INSTALL_DOCDIR "share/doc/gpu-sensor" CACHE PATH "documentation (the package's name)")
include(GNUInstallDirs)
# Folders the install makes are 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Components, so that each package takes its own documents:
#   agent    the agent and its manual page: every install and package;
#   doc      the README and the administrator's guide: a plain install and the .deb (the RPM takes them as %doc);
#   licence  LICENSE: a plain install (the RPM takes it as %license; the .deb has
#            its copyright file instead);
#   debian   the machine-readable copyright and the Debian changelog: the .deb
#            alone, so it is left out of a plain install.
install(TARGETS gpu_sensor RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/gpu_sensor"
    COMPONENT agent)
# A stripped install (the .deb) drops the compiler's .comment section too, as
# Debian's own strip does: plain strip keeps it.
# The folder as the install names it: an absolute libexec folder (as
# packaging/gpu-sensor.spec gives it) as it is, a relative one under the prefix
# of the install (CPack installs under its own prefix, not the one configured).
# A strip that fails stops the install.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        set(libexec \"${CMAKE_INSTALL_LIBEXECDIR}\")
        if(NOT IS_ABSOLUTE \"\${libexec}\")
            set(libexec \"\${CMAKE_INSTALL_PREFIX}/\${libexec}\")
        endif()
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
            \"\$ENV{DESTDIR}\${libexec}/gpu_sensor/gpu_sensor\"
            RESULT_VARIABLE strip_result)
        if(NOT strip_result EQUAL 0)
            message(FATAL_ERROR \"strip of the agent failed: \${strip_result}\")
        endif()
    endif()" COMPONENT agent)

# The copyright file in Debian's machine-readable form, around the licence's own text.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
string(REGEX REPLACE "^.*\n(Permission )" "\\1" licence "${licence}") # the terms alone
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
configure_file(packaging/copyright.in copyright @ONLY)

# The package's changelog must name the version being built.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^gpu-sensor \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_head}")
endif()

# So must the RPM spec's Version.
file(STRINGS packaging/gpu-sensor.spec spec_version REGEX "^Version:" LIMIT_COUNT 1)
if(NOT spec_version MATCHES "^Version:[ \t]+${PROJECT_VERSION}$")
    message(FATAL_ERROR "packaging/gpu-sensor.spec does not give version ${PROJECT_VERSION}: ${spec_version}")
endif()

# So must the spec's newest %changelog entry, the first after the tag.
file(STRINGS packaging/gpu-sensor.spec spec_changelog REGEX "^\\* .* - [0-9][^ ]*$")
list(GET spec_changelog 0 spec_newest)
if(NOT spec_newest MATCHES " - ${PROJECT_VERSION}-[0-9]+$")
    message(FATAL_ERROR "packaging/gpu-sensor.spec's newest %changelog entry is not of version ${PROJECT_VERSION}: ${spec_newest}")
endif()

# So must the manual page's title line.
file(STRINGS doc/gpu_sensor.8 page_title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT page_title MATCHES "\"gpu_sensor ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "doc/gpu_sensor.8 does not name version ${PROJECT_VERSION}: ${page_title}")
endif()

# Manual pages and changelogs are installed compressed, without a time stamp.
find_program(GZIP gzip REQUIRED)
foreach(source doc/gpu_sensor.8 packaging/changelog)
    get_filename_component(name "${source}" NAME)
    add_custom_command(OUTPUT "${name}.gz"
        COMMAND "${GZIP}" -9nc "${PROJECT_SOURCE_DIR}/${source}" > "${name}.gz"
        DEPENDS "${source}" VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS gpu_sensor.8.gz changelog.gz)

install(FILES "${PROJECT_BINARY_DIR}/gpu_sensor.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
    COMPONENT agent)
install(FILES README.md doc/admin.md DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT doc)
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT licence)
install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)

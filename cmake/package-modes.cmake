# Run by CPack once the package's tree is staged, before it packs it: every
# folder 0755, whatever umask the builder had, so that the installed folders
# (and the package's bytes) do not follow it. CPack's own archive members still
# take the umask: scripts/build-packages.sh builds under umask 022.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
    if(IS_DIRECTORY "${path}")
        file(CHMOD "${path}" DIRECTORY_PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()

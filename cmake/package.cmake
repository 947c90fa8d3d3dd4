# The Debian package: `cpack -G DEB` in the build tree packs exactly what
# `cmake --install` lays out, under /usr.
set(GPU_SENSOR_MAINTAINER "gpu_sensor authors <gpu-sensor@example.org>"
    CACHE STRING "the Debian package's maintainer, as Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gpu-sensor)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${GPU_SENSOR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NVIDIA GPU sensor agent for host monitoring daemons")
set(CPACK_PACKAGE_DESCRIPTION "\
gpu_sensor reports the state of a node's NVIDIA GPUs to a host daemon (a
monitoring or batch-scheduling daemon) over its standard streams: every line
written to its standard input asks for one report of name, bus id, fan speed,
clock, memory, utilization, ECC error counts and temperature of every GPU.
It also keeps an hourly account of each GPU's ECC errors, clearing the
volatile ECC counters once an hour. Its options add health readings for
schedulers (row remapping, retired pages, the recovery action, Xid events and
one health number), use readings (processes, power, performance state,
slowdown, MIG mode), link readings (PCIe, NVLink and C2C links with their
errors, the NVSwitch fabric, the rack position), each MIG instance as a unit
to place work on, and what each GPU did since the previous report.

The readings come from the NVIDIA management library, libnvidia-ml.so.1,
which the agent loads at run time: on a node without the NVIDIA driver it
answers with empty reports.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack asks dpkg for the architecture, which is this machine's: a cross build
# names its target's instead.
if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    else()
        message(WARNING "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
    endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen, so the dependency scan cannot see it; a GPU-less node runs
# the agent without it.
# Debian's data-center driver ships NVML as libnvidia-tesla-ml1 (or a versioned
# libnvidia-tesla-NNN-ml1 that provides it), which libnvidia-ml1 alone misses.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnvidia-ml1 | libnvidia-tesla-ml1")
set(CPACK_STRIP_FILES ON)
# One package of the agent and the Debian documents; Debian wants no second copy
# of the licence beside its copyright file.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent doc debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-modes.cmake")
include(CPack)

#!/usr/bin/env bash
# The sites that rebuild the agent use their own compilers: it and the simulated
# library build with each of these, warnings as errors.
set -euo pipefail
source_dir=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for compiler in "$@"; do
    if ! command -v "$compiler" >/dev/null; then
        echo "$compiler: not installed"
        status=1
        continue
    fi
    build=$work/$compiler
    if CXX=$compiler cmake -S "$source_dir" -B "$build" -DGPU_SENSOR_WERROR=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$build.log" 2>&1 &&
        cmake --build "$build" -j 2 --target gpu_sensor simnvml >>"$build.log" 2>&1; then
        echo "$compiler: built without a warning ($("$compiler" -dumpversion))"
    else
        cat "$build.log"
        echo "$compiler: failed"
        status=1
    fi
done
exit "$status"

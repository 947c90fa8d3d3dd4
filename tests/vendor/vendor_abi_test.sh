#!/usr/bin/env bash
# Proves our NVML declarations (src/nvml_abi.h, src/nvml_operations.def) against
# NVIDIA's own nvml.h: every record's size, alignment and fields, every constant,
# every operation's type and every symbol, compiled and run natively and, where
# a cross compiler is given, for arm64 under emulation.
#
# NVIDIA's header is a build input of this test alone, never part of the tree:
# by default the wheel nvidia-nvml-dev at the version pinned below, fetched with
# pip into WORK and checked against its hash; or a copy of the same bytes that
# the machine already has; or, to rerun the check by hand against another
# version, the one named by --header.
#
# usage: vendor_abi_test.sh SOURCE WORK CXX [CROSS_CXX EMULATOR...] [--header NVML_H]
# Exits 0 when everything agrees; 1 on a mismatch, each named with both values;
# 77 (skipped) when no copy of the header can be had, unless
# GPU_SENSOR_REQUIRE_VENDOR_ABI=1, which makes that a failure.
set -euo pipefail

wheel_version=13.4.92
wheel=nvidia_nvml_dev-${wheel_version}-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl
wheel_sha256=90b65cebefd02a1e695675177c9d7886f48322906ce5c03398e8cb27cc5ad2d6
header_in_wheel=nvidia/cu13/include/nvml.h
# nvml.h of that wheel, wherever a toolkit on the machine has the same bytes.
header_sha256=c9b494b7c8015b6ae7aca62b2ce98e6b13f3277a2bec80de528371e725d54012

header=""
args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --header) header=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done
[ ${#args[@]} -ge 3 ] || { echo "usage: $0 SOURCE WORK CXX [CROSS_CXX EMULATOR...] [--header NVML_H]" >&2; exit 2; }
source_dir=${args[0]}
work=${args[1]}
cxx=${args[2]}
cross_cxx=${args[3]:-}
emulator=("${args[@]:4}")
here=$source_dir/tests/vendor
mkdir -p "$work"

unavailable() {
    echo "no copy of NVIDIA's nvml.h: $1"
    [ "${GPU_SENSOR_REQUIRE_VENDOR_ABI:-0}" = 1 ] && exit 1
    exit 77
}

fetch_wheel() {
    local dir=$work/wheel
    if [ ! -f "$dir/$wheel" ] || ! echo "$wheel_sha256  $dir/$wheel" | sha256sum --check --quiet - 2>/dev/null; then
        rm -rf "$dir" && mkdir -p "$dir"
        printf 'nvidia-nvml-dev==%s --hash=sha256:%s\n' "$wheel_version" "$wheel_sha256" >"$dir/requirements.txt"
        # Fetched for one fixed platform, whatever this machine is: the header
        # is the same in every wheel, and one pinned hash covers one file.
        python3 -m pip download --quiet --no-deps --only-binary=:all: --platform manylinux2014_x86_64 \
            --python-version 3 --require-hashes -r "$dir/requirements.txt" -d "$dir" >"$dir/pip.log" 2>&1 ||
            unavailable "pip could not fetch nvidia-nvml-dev==$wheel_version: $(tail -n 1 "$dir/pip.log")"
    fi
    echo "$wheel_sha256  $dir/$wheel" | sha256sum --check --quiet - ||
        { echo "MISMATCH: $wheel does not have the pinned hash"; exit 1; }
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract(sys.argv[2], sys.argv[3])' \
        "$dir/$wheel" "$header_in_wheel" "$dir"
    header=$dir/$header_in_wheel
    echo "nvml.h: nvidia-nvml-dev $wheel_version from PyPI, sha256 $wheel_sha256"
}

if [ -n "$header" ]; then
    [ -f "$header" ] || { echo "no such header: $header"; exit 2; }
    echo "nvml.h: $header, given by hand"
else
    for copy in /usr/local/cuda/include/nvml.h /usr/include/nvml.h; do
        if [ -f "$copy" ] && [ "$(sha256sum <"$copy" | cut -d' ' -f1)" = "$header_sha256" ]; then
            header=$copy
            echo "nvml.h: $copy, the same bytes as nvidia-nvml-dev $wheel_version's"
            break
        fi
    done
    if [ -z "$header" ]; then
        command -v python3 >/dev/null || unavailable "no python3 to run pip"
        python3 -m pip --version >/dev/null 2>&1 || unavailable "no pip (Debian: python3-pip)"
        fetch_wheel
    fi
fi
mkdir -p "$work/nvidia" && cp "$header" "$work/nvidia/nvml.h"

status=0
python3 "$here/abi_facts.py" "$source_dir/src/nvml_abi.h" "$source_dir/src/nvml_operations.def" \
    "$work/nvidia/nvml.h" "$work" || status=1

# One program per compiler: our facts and NVIDIA's from two units that never
# see each other's header, the operations against nvml.h, and the comparison.
check() {
    local compiler=$1 out=$2
    shift 2
    local flags=(-std=c++17 -Wall -Wextra -Wno-deprecated-declarations -I"$here" -I"$work")
    "$compiler" "${flags[@]}" -I"$source_dir/src" -c "$here/abi_ours.cpp" -o "$out-ours.o" &&
        "$compiler" "${flags[@]}" -I"$work/nvidia" -c "$here/abi_nvidia.cpp" -o "$out-nvidia.o" &&
        "$compiler" "${flags[@]}" -I"$work/nvidia" -I"$source_dir/src" -c "$here/abi_operations.cpp" \
            -o "$out-operations.o" &&
        "$compiler" "${flags[@]}" -c "$here/abi_check.cpp" -o "$out-check.o" &&
        "$compiler" "$out-ours.o" "$out-nvidia.o" "$out-operations.o" "$out-check.o" -o "$out" ||
        { echo "MISMATCH: the check does not compile with $compiler against this nvml.h"; return 1; }
    "$@" "$out"
}

echo "== $("$cxx" -dumpmachine)"
check "$cxx" "$work/abi_check" || status=1
if [ -n "$cross_cxx" ]; then
    echo "== $("$cross_cxx" -dumpmachine)"
    check "$cross_cxx" "$work/abi_check_cross" "${emulator[@]}" || status=1
fi
[ $status -eq 0 ] && echo "our declarations agree with NVIDIA's nvml.h" ||
    echo "our declarations disagree with NVIDIA's nvml.h: see each MISMATCH above"
exit $status

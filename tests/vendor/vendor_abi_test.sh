#!/usr/bin/env bash
# Proves our NVML declarations (src/nvml_abi.h, src/nvml_operations.def,
# src/nvml_fields.def) against NVIDIA's own nvml.h of every release since R535:
# - the newest in full: every record's size, alignment and fields, every
#   constant, every operation's type and every symbol, compiled and run
#   natively and, where a cross compiler is given, for arm64 under emulation;
# - every older one natively, for what it declares of ours (abi_facts.py --older);
# - across them all, each field id on the branches its entry claims, R580's two
#   headers, and the first header of each operation against the guide's claims
#   (abi_branches.py).
#
# NVIDIA's headers are build inputs of this test alone, never part of the tree:
# the wheels pinned below, fetched with pip into one download folder that later
# runs reuse (GPU_SENSOR_NVML_WHEELS, else ~/.cache/gpu_sensor/nvml-wheels),
# each checked against its hash; or, to rerun the full check by hand against
# another header, the one named by --header.
#
# usage: vendor_abi_test.sh SOURCE WORK CXX [CROSS_CXX EMULATOR...] [--header NVML_H]
# Exits 0 when everything agrees; 1 on a mismatch, each named with both values;
# 77 (skipped) when the headers cannot be had, unless
# GPU_SENSOR_REQUIRE_VENDOR_ABI=1, which makes that a failure.
set -euo pipefail

# version, package, the driver branch its header is of (13.1 on: R590 and
# later), sha256 of the wheel, the wheel's file name; oldest first, the newest last.
releases=(
    "12.2.140 nvidia-nvml-dev-cu12 535 5ddaace17f8f38112e20209df738499bbfaac895f40c7f77456242375f6c4bbd nvidia_nvml_dev_cu12-12.2.140-py3-none-manylinux1_x86_64.whl"
    "12.3.101 nvidia-nvml-dev-cu12 545 deee41471bac482562eb492b3e3c8dd5392b165705b0466aa5d2d48f918dafbb nvidia_nvml_dev_cu12-12.3.101-py3-none-manylinux1_x86_64.whl"
    "12.4.127 nvidia-nvml-dev-cu12 550 f3d070140734992f018d46b5fc1663495898637534b94a87cec64bf12bdc584c nvidia_nvml_dev_cu12-12.4.127-py3-none-manylinux2014_x86_64.whl"
    "12.5.82 nvidia-nvml-dev-cu12 555 f0c0a2298ba85b84bee5c5651148d50f39492a01c4b8a553bb0a78d5f8484c8f nvidia_nvml_dev_cu12-12.5.82-py3-none-manylinux2014_x86_64.whl"
    "12.6.77 nvidia-nvml-dev-cu12 560 78f7e1afd2fc098642fd5ff9ce3908653032872e3e3931a432ac8ae4aa15c05b nvidia_nvml_dev_cu12-12.6.77-py3-none-manylinux2014_x86_64.whl"
    "12.8.90 nvidia-nvml-dev-cu12 570 051ea91b21d08447d1c6bb0f6f7b3c50339e79d45ef60ae1f71ac800ca0b2f6e nvidia_nvml_dev_cu12-12.8.90-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "12.9.79 nvidia-nvml-dev-cu12 575 8bb367913c62cb65be9ae386c58dbf573f1f9e2f01cae54abb87bf5f63c6069e nvidia_nvml_dev_cu12-12.9.79-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.0.39 nvidia-nvml-dev 580 2d46f9865e0d42bd05eb302b86523a78f92f3b692bab9b63aa7557296dce3048 nvidia_nvml_dev-13.0.39-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.0.87 nvidia-nvml-dev 580 082871368275cf6620fc900f55d8eaf2563b263a38a00a5168e9650bce963ba1 nvidia_nvml_dev-13.0.87-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.1.115 nvidia-nvml-dev 590 c1ed67bafcb3c7b345f149638a4eae494df7b2020a144ab2d3eb03f4228b7c8d nvidia_nvml_dev-13.1.115-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.2.86 nvidia-nvml-dev 590 7521790e56a3eae3e3fbdaa555a66ff4159e7bc45b5d5a84f14f2e5951367603 nvidia_nvml_dev-13.2.86-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.3.29 nvidia-nvml-dev 590 50516577c4c64975b31f63dcd8a0573eb0e0141ede34e0e9dbeecf956ed8a05e nvidia_nvml_dev-13.3.29-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.4.92 nvidia-nvml-dev 590 90b65cebefd02a1e695675177c9d7886f48322906ce5c03398e8cb27cc5ad2d6 nvidia_nvml_dev-13.4.92-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    "13.5.79 nvidia-nvml-dev 590 1c4e467a0dec3473e64be10574d7101e02aa0ff9acf3e3cca865792a3fb98cff nvidia_nvml_dev-13.5.79-py3-none-manylinux1_x86_64.manylinux_2_5_x86_64.whl"
)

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
wheels=${GPU_SENSOR_NVML_WHEELS:-${XDG_CACHE_HOME:-$HOME/.cache}/gpu_sensor/nvml-wheels}
mkdir -p "$work"

unavailable() {
    echo "no copy of NVIDIA's nvml.h: $1"
    [ "${GPU_SENSOR_REQUIRE_VENDOR_ABI:-0}" = 1 ] && exit 1
    exit 77
}

# Fetches one release's wheel into the download folder unless it is there with
# its hash, and extracts its nvml.h to WORK/headers/VERSION/nvml.h.
fetch_header() {
    local version=$1 package=$2 sha256=$3 wheel=$4
    local file=$wheels/$wheel
    if [ ! -f "$file" ] || ! echo "$sha256  $file" | sha256sum --check --quiet - 2>/dev/null; then
        command -v python3 >/dev/null || unavailable "no python3 to run pip"
        python3 -m pip --version >/dev/null 2>&1 || unavailable "no pip (Debian: python3-pip)"
        local pins
        pins=$(mktemp -d)
        printf '%s==%s --hash=sha256:%s\n' "$package" "$version" "$sha256" >"$pins/requirements.txt"
        rm -f "$file"
        # Fetched for one fixed platform, whatever this machine is: the header
        # is the same in every wheel, and one pinned hash covers one file.
        python3 -m pip download --quiet --no-deps --only-binary=:all: --platform manylinux2014_x86_64 \
            --python-version 3 --require-hashes -r "$pins/requirements.txt" -d "$pins" >"$pins/pip.log" 2>&1 ||
            unavailable "pip could not fetch $package==$version: $(tail -n 1 "$pins/pip.log")"
        mv "$pins/$wheel" "$file"
        rm -rf "$pins"
    fi
    echo "$sha256  $file" | sha256sum --check --quiet - ||
        { echo "MISMATCH: $wheel does not have the pinned hash"; exit 1; }
    mkdir -p "$work/headers/$version"
    python3 - "$file" "$work/headers/$version/nvml.h" <<'EOF'
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
[name] = [n for n in wheel.namelist() if n.endswith("/include/nvml.h")]
open(sys.argv[2], "wb").write(wheel.read(name))
EOF
}

# One program per compiler and header: our facts and NVIDIA's from two units
# that never see each other's header, the operations against nvml.h, and the
# comparison. DIR holds that header's facts.inc, symbols.inc and operations.inc.
check() {
    local compiler=$1 dir=$2 out=$3
    shift 3
    local flags=(-std=c++17 -Wall -Wextra -Wno-deprecated-declarations -I"$here" -I"$dir")
    "$compiler" "${flags[@]}" -I"$source_dir/src" -c "$here/abi_ours.cpp" -o "$out-ours.o" &&
        "$compiler" "${flags[@]}" -I"$dir/nvidia" -c "$here/abi_nvidia.cpp" -o "$out-nvidia.o" &&
        "$compiler" "${flags[@]}" -I"$dir/nvidia" -I"$source_dir/src" -c "$here/abi_operations.cpp" \
            -o "$out-operations.o" &&
        "$compiler" "${flags[@]}" -c "$here/abi_check.cpp" -o "$out-check.o" &&
        "$compiler" "$out-ours.o" "$out-nvidia.o" "$out-operations.o" "$out-check.o" -o "$out" ||
        { echo "MISMATCH: the check does not compile with $compiler against $dir/nvidia/nvml.h"; return 1; }
    "$@" "$out"
}

# The facts of one header into DIR, and its check: in full, or --older.
check_header() {
    local nvml_h=$1 dir=$2 mode=${3:-}
    mkdir -p "$dir/nvidia" && cp "$nvml_h" "$dir/nvidia/nvml.h"
    local status=0
    python3 "$here/abi_facts.py" "$source_dir/src/nvml_abi.h" "$source_dir/src/nvml_operations.def" \
        "$dir/nvidia/nvml.h" "$dir" $mode || status=1
    echo "== $("$cxx" -dumpmachine)"
    check "$cxx" "$dir" "$dir/abi_check" || status=1
    if [ -z "$mode" ] && [ -n "$cross_cxx" ]; then
        echo "== $("$cross_cxx" -dumpmachine)"
        check "$cross_cxx" "$dir" "$dir/abi_check_cross" "${emulator[@]}" || status=1
    fi
    return $status
}

if [ -n "$header" ]; then
    [ -f "$header" ] || { echo "no such header: $header"; exit 2; }
    echo "nvml.h: $header, given by hand, checked in full"
    status=0
    check_header "$header" "$work/by-hand" || status=1
    [ $status -eq 0 ] && echo "our declarations agree with $header" ||
        echo "our declarations disagree with $header: see each MISMATCH above"
    exit $status
fi

mkdir -p "$wheels"
specs=()
for release in "${releases[@]}"; do
    read -r version package branch sha256 wheel <<<"$release"
    fetch_header "$version" "$package" "$sha256" "$wheel"
    specs+=("$version:$branch:$work/headers/$version/nvml.h")
done
echo "nvml.h of ${#releases[@]} releases, pinned by sha256, from $wheels"

status=0
newest=${releases[-1]%% *}
echo "==== $newest, the newest, in full"
check_header "$work/headers/$newest/nvml.h" "$work/$newest" || status=1

# The older ones side by side, each into its own log, shown in order.
pids=()
for release in "${releases[@]:0:${#releases[@]}-1}"; do
    version=${release%% *}
    check_header "$work/headers/$version/nvml.h" "$work/$version" --older >"$work/$version.log" 2>&1 &
    pids+=("$!")
done
i=0
for release in "${releases[@]:0:${#releases[@]}-1}"; do
    version=${release%% *}
    wait "${pids[$i]}" || status=1
    i=$((i + 1))
    echo "==== $version, for what it declares of ours"
    cat "$work/$version.log"
done

echo "==== fields, R580 and operations by branch"
python3 "$here/abi_branches.py" "$source_dir" "${specs[@]}" || status=1

[ $status -eq 0 ] && echo "our declarations agree with NVIDIA's nvml.h of every release" ||
    echo "our declarations disagree with NVIDIA's nvml.h: see each MISMATCH above"
exit $status

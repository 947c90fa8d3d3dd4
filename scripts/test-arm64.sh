#!/usr/bin/env bash
# Cross-builds the agent for arm64, runs the whole end-to-end suite against it
# under user-mode emulation (the test program itself stays native), and builds
# and checks the arm64 Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    $sudo apt-get update -qq
fi
bash scripts/install-deps.sh cmake g++ make libgtest-dev libgmock-dev faketime strace tzdata \
    g++-aarch64-linux-gnu qemu-user-static libfaketime:arm64 libstdc++6:arm64 dpkg-dev file lintian
jobs=$(nproc)
# The agent runs on Debian's arm64 C library (libc6:arm64, in the multiarch
# folders, with libstdc++6:arm64 for simnvml and the fixtures), not the cross
# compiler's copy in /usr/aarch64-linux-gnu: under this qemu, that copy's
# pthread_create never returns, and --deadline starts threads.
emulator="qemu-aarch64-static"

cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DGPU_SENSOR_TEST_FIXTURES=ON -DGPU_SENSOR_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-arm64 -j "$jobs"

cmake -S . -B build-arm64-tests -DBUILD_TESTING=ON -DGPU_SENSOR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGPU_SENSOR_TEST_TARGET_BUILD="$PWD/build-arm64" -DGPU_SENSOR_TEST_TARGET_ARCH=aarch64-linux-gnu \
    -DGPU_SENSOR_TEST_EMULATOR="$emulator"
cmake --build build-arm64-tests -j "$jobs"
ctest --test-dir build-arm64-tests --output-on-failure -j "$jobs"

(cd build-arm64 && rm -f gpu-sensor_*.deb && umask 022 && cpack -G DEB >/dev/null)
package=$(ls build-arm64/gpu-sensor_*_arm64.deb)
dpkg-deb -f "$package" Package Version Architecture Depends Recommends
dpkg-deb --fsys-tarfile "$package" | tar -xO ./usr/libexec/gpu_sensor/gpu_sensor | file -b - |
    cut -d, -f1-2
lint_status=0
lint=$(lintian --fail-on error "$package" 2>&1) || lint_status=$?
grep -v 'root privileges' <<<"$lint" || true
[ "$lint_status" -eq 0 ] || { echo "lintian reports errors on $package"; exit 1; }
echo "arm64 package: $package, lintian reports no error"

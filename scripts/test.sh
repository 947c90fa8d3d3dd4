#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: once in an ordinary
# build (with the packages built, installed and removed again, every package
# built twice and compared, four compilers, valgrind and the static checkers),
# once with AddressSanitizer and UndefinedBehaviorSanitizer, the --deadline
# tests once more with ThreadSanitizer, then the fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
    faketime libfaketime tzdata strace clang-format groff-base mandoc \
    dpkg-dev file lintian devscripts clang libclang-rt-14-dev valgrind clang-tidy cppcheck \
    git rpm rpmlint debugedit elfutils diffoscope-minimal g++-11 clang-16 \
    python3-pip g++-aarch64-linux-gnu qemu-user-static
jobs=$(nproc)
cmake -S . -B build -DBUILD_TESTING=ON -DGPU_SENSOR_WERROR=ON -DGPU_SENSOR_PACKAGE_TEST=ON -DGPU_SENSOR_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-sanitize -DBUILD_TESTING=ON -DGPU_SENSOR_WERROR=ON -DGPU_SENSOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
# The GPUs read side by side, under ThreadSanitizer: the --deadline tests.
cmake -S . -B build-tsan -DBUILD_TESTING=ON -DGPU_SENSOR_WERROR=ON -DGPU_SENSOR_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^deadline_test[.]'
# A bounded libFuzzer run (about a minute) over the request loop and the report body.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DGPU_SENSOR_FUZZ=ON -DGPU_SENSOR_WERROR=ON -DGPU_SENSOR_HARDENING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure

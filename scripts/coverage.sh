#!/usr/bin/env bash
# A coverage report of src/, file by file (lines and branches), with clang's
# source-based coverage: once for the whole test suite, once for the fuzz
# corpus (the seeds in tests/fuzz/corpus and, when there, what earlier runs of
# the fuzz test found in build-fuzz). A report, not a gate: CI runs none of it.
# The valgrind test is left out: it checks the profile writer, not the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake make clang libclang-rt-14-dev llvm libgtest-dev libgmock-dev \
    faketime libfaketime tzdata strace
jobs=$(nproc)
coverage="-fprofile-instr-generate -fcoverage-mapping"
profiles=$PWD/build-coverage/profiles
rm -rf "$profiles"
mkdir -p "$profiles/tests" "$profiles/fuzz"

# The suite: the agent is started by the tests, each process writes its own profile.
CC=clang CXX=clang++ CXXFLAGS="$coverage" LDFLAGS="$coverage" \
    cmake -S . -B build-coverage/tests -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug \
    -DGPU_SENSOR_FILE_PREFIX_MAP=OFF >/dev/null
cmake --build build-coverage/tests -j "$jobs" >/dev/null
LLVM_PROFILE_FILE="$profiles/tests/%p-%m.profraw" \
    ctest --test-dir build-coverage/tests -j "$jobs" \
    -E 'package|rpm|reproducible|compilers|plain_configure|clang_tidy|cppcheck|format|man_page|valgrind' \
    >"$profiles/tests.log" || { tail -n 30 "$profiles/tests.log"; exit 1; }

# The fuzz corpus, each input run once.
CC=clang CXX=clang++ CXXFLAGS="$coverage" LDFLAGS="$coverage" \
    cmake -S . -B build-coverage/fuzz -DGPU_SENSOR_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    -DGPU_SENSOR_FILE_PREFIX_MAP=OFF >/dev/null
cmake --build build-coverage/fuzz -j "$jobs" --target request_fuzzer >/dev/null
corpora=(tests/fuzz/corpus)
[ -d build-fuzz/tests/fuzz/corpus ] && corpora+=(build-fuzz/tests/fuzz/corpus)
LLVM_PROFILE_FILE="$profiles/fuzz/%p.profraw" \
    build-coverage/fuzz/tests/fuzz/request_fuzzer -runs=0 "${corpora[@]}" >"$profiles/fuzz.log" 2>&1

# The source paths stay in these builds (no prefix map), so llvm-cov finds src/.
report() {
    llvm-profdata merge -sparse "$2"/*.profraw -o "$2.profdata"
    echo "== $1"
    printf '%-20s %8s %8s %8s %10s %8s %8s\n' file lines missed cover branches missed cover
    llvm-cov report "$3" -instr-profile="$2.profdata" -show-branch-summary "$PWD"/src/*.cpp |
        awk 'NF >= 13 && $1 != "Filename" {
            printf "%-20s %8s %8s %8s %10s %8s %8s\n", $1, $8, $9, $10, $11, $12, $13 }'
}
report "test suite (the agent as the tests run it)" "$profiles/tests" build-coverage/tests/gpu_sensor
report "fuzz corpus (${corpora[*]})" "$profiles/fuzz" build-coverage/fuzz/tests/fuzz/request_fuzzer
echo
echo "Each line that a run does not reach, for instance:"
echo "  llvm-cov show build-coverage/tests/gpu_sensor -instr-profile=$profiles/tests.profdata src/ecc_hourly.cpp | grep -E '^ +[0-9]+\| +0\|'"

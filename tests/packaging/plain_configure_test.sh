#!/usr/bin/env bash
# A node with only cmake and a compiler configures and builds the agent, and
# installs exactly the agent, its page, the README and the licence. Asked for
# the tests without GoogleTest, the configure fails and names the package to
# install.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
no_test_tools=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

cmake -S "$source_dir" -B "$work/build" "${no_test_tools[@]}" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j 2 >"$work/build.log" || { cat "$work/build.log"; exit 1; }
DESTDIR="$work/root" cmake --install "$work/build" --prefix /usr >/dev/null
installed=$(cd "$work/root" && find . -type f | sort)
# The Debian copyright and changelog belong to the .deb alone.
expected="./usr/libexec/gpu_sensor/gpu_sensor
./usr/share/doc/gpu-sensor/LICENSE
./usr/share/doc/gpu-sensor/README.md
./usr/share/doc/gpu-sensor/admin.md
./usr/share/man/man8/gpu_sensor.8.gz"
if [ "$installed" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
    exit 1
fi

# A stripped install with an absolute libexec folder (as the RPM spec gives it)
# drops .comment from the agent too, and at the path the folder names.
cmake -S "$source_dir" -B "$work/absolute" "${no_test_tools[@]}" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBEXECDIR=/usr/libexec >/dev/null
cmake --build "$work/absolute" -j 2 >/dev/null
DESTDIR="$work/stripped" cmake --install "$work/absolute" --strip >"$work/strip.log" 2>&1 ||
    { cat "$work/strip.log"; exit 1; }
agent="$work/stripped/usr/libexec/gpu_sensor/gpu_sensor"
[ -x "$agent" ] || { echo "no agent at /usr/libexec/gpu_sensor"; exit 1; }
if readelf -S "$agent" | grep -q '\.comment'; then
    echo "the stripped agent keeps .comment"
    exit 1
fi

if cmake -S "$source_dir" -B "$work/tests" -DBUILD_TESTING=ON "${no_test_tools[@]}" \
    >"$work/tests.log" 2>&1; then
    echo "configuring the tests without GoogleTest succeeded"
    exit 1
fi
grep -q "libgtest-dev" "$work/tests.log" || { cat "$work/tests.log"; exit 1; }
echo "plain configure: agent built, four files installed, stripped with an absolute libexec; missing GoogleTest named"

#!/usr/bin/env bash
# The RPM as a Red Hat family site builds it: rpmbuild -tb on the release
# tarball alone, with Fedora's compiler and linker flags and its debuginfo
# step. Then the flags read back from the binary, the build folder looked for
# in every package, rpmlint with Fedora's reading, the spec as three
# distributions parse it, an install into a scratch root, the installed agent's
# report against the build tree's, its hardening, and a removal that leaves
# nothing of the package behind. Needs root (rpm --root); exits 77 otherwise.
set -euo pipefail
source "$(dirname "$0")/installed_agent.sh"
source_dir=$1
build_dir=$2
simnvml_dir=$3
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing into a scratch root needs root"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rpmbuild with Fedora's flags and its debuginfo macros (what redhat-rpm-config
# adds: -debuginfo and -debugsource packages, the build folder rewritten by
# find-debuginfo), with openSUSE Leap's libexec folder, and with no Packager.
tarball=$(bash "$source_dir/scripts/release-tarball.sh" "$work")
rpmbuild -tb --nodeps --define "_topdir $work/rpmbuild" "${FEDORA_RPM_FLAGS[@]}" \
    --define "_enable_debug_packages 1" --define "_debugsource_packages 1" \
    --define "install %{?_enable_debug_packages:%{?buildsubdir:%{debug_package}}}%%install" \
    --define "_libexecdir /usr/lib" \
    "$tarball" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; echo "rpmbuild failed"; exit 1; }
if grep -E "warning:" "$work/rpmbuild.log"; then
    echo "the build with Fedora's flags warns"
    exit 1
fi
grep -q '^+ diff -u packaging/smoke-report smoke-report' "$work/rpmbuild.log" ||
    { echo "%check did not compare the smoke report"; exit 1; }
rpms=$work/rpmbuild/RPMS/$(uname -m)
rpm=$rpms/gpu-sensor-1.2.0-1.$(uname -m).rpm
for package in "$rpm" "$rpms"/gpu-sensor-debuginfo-*.rpm "$rpms"/gpu-sensor-debugsource-*.rpm; do
    [ -f "$package" ] || { echo "no package $package"; ls "$rpms"; exit 1; }
done

# The build log is verbose: the compiler's own command lines carry Fedora's
# fortify level, and the project adds none of its own.
grep -Eq '^/usr/bin/c\+\+ .*-Wp,-D_FORTIFY_SOURCE=3' "$work/rpmbuild.log" ||
    { echo "no compiler command with Fedora's -D_FORTIFY_SOURCE=3 in the build log"; exit 1; }
if grep -Eq '^/usr/bin/c\+\+ .*_FORTIFY_SOURCE=2' "$work/rpmbuild.log"; then
    echo "the project's fortify level came on top of Fedora's"
    exit 1
fi

# What reached the compiler, from the binary: -grecord-gcc-switches puts every
# unit's flags in its DW_AT_producer, which the -debuginfo package keeps.
mkdir "$work/unpacked"
for package in "$rpms"/*.rpm; do
    (cd "$work/unpacked" && rpm2cpio "$package" | cpio -idm --quiet)
done
debug=$(find "$work/unpacked/usr/lib/debug" -name 'gpu_sensor*.debug')
producers=$(readelf --debug-dump=info "$debug" | grep 'DW_AT_producer.*GNU C++')
for flag in -O2 -flto -fstack-protector-strong -fstack-clash-protection -fasynchronous-unwind-tables \
    -fno-exceptions; do
    grep -q -- " $flag" <<<"$producers" || { echo "no unit was compiled with $flag:"; echo "$producers"; exit 1; }
done
[ "$(uname -m)" != x86_64 ] || grep -q -- ' -fcf-protection' <<<"$producers" ||
    { echo "no unit was compiled with -fcf-protection"; exit 1; }
# No build folder is left in any package: find-debuginfo rewrote them all.
if grep -rlF "$work/rpmbuild" "$work/unpacked"; then
    echo "the build folder is left in the files above"
    exit 1
fi
ls "$work/unpacked/usr/src/debug"/gpu-sensor-*/src/gpu_sensor.cpp >/dev/null ||
    { echo "the -debugsource package lacks the sources"; exit 1; }

# rpmlint as Fedora's guidelines read (packaging/rpmlint-fedora.toml): no error
# at all, though no Packager was defined.
lint=$(rpmlint -c "$source_dir/packaging/rpmlint-fedora.toml" "$rpms"/*.rpm \
    "$source_dir/packaging/gpu-sensor.spec" 2>&1 || true)
echo "$lint" | grep -E ': [EW]: ' || true
if echo "$lint" | grep -q ': E: '; then
    echo "rpmlint reports errors"
    exit 1
fi

# The spec as Fedora, EL 8 and openSUSE Leap read it: the agent where the
# manual page says it is, whatever the distribution's libexec folder.
page_path=$(sed -n '/^\.SH SYNOPSIS/{n;s/^\.B //p;q}' "$source_dir/doc/gpu_sensor.8")
for defines in "--define 'fedora 41' --define 'dist .fc41'" "--define 'rhel 8' --define 'dist .el8'" \
    "--define 'suse_version 1500' --define '_libexecdir /usr/lib'"; do
    parsed=$(eval rpmspec -P "$defines" "$source_dir/packaging/gpu-sensor.spec") ||
        { echo "rpmspec -P $defines failed"; exit 1; }
    grep -qx "$page_path" <<<"$parsed" ||
        { echo "with $defines the spec installs no $page_path"; exit 1; }
done

root=$work/root
rpm --root "$root" --initdb
rpm --root "$root" --nodeps -i "$rpm"
agent=$root/usr/libexec/gpu_sensor/gpu_sensor
[ -x "$agent" ] || { echo "agent not installed at /usr/libexec/gpu_sensor/gpu_sensor"; exit 1; }
rpm --root "$root" -ql gpu-sensor >"$work/files"
grep -q '^/usr/share/licenses/.*/LICENSE$' "$work/files" || { echo "no licence"; exit 1; }
grep -q '^/usr/share/doc/.*/README.md$' "$work/files" || { echo "no README"; exit 1; }
grep -q '^/usr/share/doc/.*/admin.md$' "$work/files" || { echo "no administrator's guide"; exit 1; }
grep -q '^/usr/share/man/man8/gpu_sensor.8' "$work/files" || { echo "no manual page"; exit 1; }
if grep -Eq 'copyright|changelog|libnvidia-ml' "$work/files"; then
    echo "the RPM holds a Debian document or the simulated library:"
    cat "$work/files"
    exit 1
fi

check_same_report "$agent" "$build_dir" "$simnvml_dir"
check_hardened "$agent"

rpm --root "$root" -e gpu-sensor
left=0
while read -r path; do
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then
        echo "left behind: $path"
        left=1
    fi
done <"$work/files"
[ "$left" -eq 0 ] || exit 1
echo "rpm: built with Fedora's flags and debuginfo from the tarball alone, flags read from the binary,"
echo "no build folder left, rpmlint-clean as Fedora reads it, the spec parsed for Fedora, EL 8 and"
echo "openSUSE Leap, installed into a scratch root, served the same report, hardened, removed"

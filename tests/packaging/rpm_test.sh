#!/usr/bin/env bash
# The RPM as a Red Hat family site builds it: rpmbuild -tb on the release
# tarball alone, with Fedora's compiler and linker flags. Then rpmlint on the
# spec and the package, an install into a scratch root, the installed agent's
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

# Fedora's own %{optflags} and %{build_ldflags}, less its -specs= files.
optflags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall \
-Werror=format-security -Wp,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong \
-m64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection"
[ "$(uname -m)" = x86_64 ] || optflags=${optflags//-m64 -mtune=generic /}
ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now"

tarball=$(bash "$source_dir/scripts/release-tarball.sh" "$work")
rpmbuild -tb --nodeps --define "_topdir $work/rpmbuild" --define "optflags $optflags" \
    --define "build_ldflags $ldflags" --define "packager gpu_sensor authors <gpu-sensor@example.org>" \
    "$tarball" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; echo "rpmbuild failed"; exit 1; }
grep -q -- "-D_FORTIFY_SOURCE=3" "$work/rpmbuild.log" || { echo "Fedora's flags were not used"; exit 1; }
if grep -E "warning:" "$work/rpmbuild.log"; then
    echo "the build with Fedora's flags warns"
    exit 1
fi
rpm=$(ls "$work"/rpmbuild/RPMS/*/gpu-sensor-*.rpm)

# rpmlint: no error but the signature, which each site adds with its own key.
lint=$(rpmlint "$rpm" "$source_dir/packaging/gpu-sensor.spec" 2>&1 || true)
echo "$lint" | grep -E ': [EW]: '
if echo "$lint" | grep ': E: ' | grep -qv ': E: no-signature'; then
    echo "rpmlint reports errors"
    exit 1
fi

root=$work/root
rpm --root "$root" --initdb
rpm --root "$root" --nodeps -i "$rpm"
agent=$root/usr/libexec/gpu_sensor/gpu_sensor
[ -x "$agent" ] || { echo "agent not installed at /usr/libexec/gpu_sensor/gpu_sensor"; exit 1; }
rpm --root "$root" -ql gpu-sensor >"$work/files"
grep -q '^/usr/share/licenses/.*/LICENSE$' "$work/files" || { echo "no licence"; exit 1; }
grep -q '^/usr/share/doc/.*/README.md$' "$work/files" || { echo "no README"; exit 1; }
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
echo "rpm: built with Fedora's flags from the tarball alone, rpmlint-clean but the signature,"
echo "installed into a scratch root, served the same report, hardened, removed without a trace"

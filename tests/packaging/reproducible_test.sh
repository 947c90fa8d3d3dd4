#!/usr/bin/env bash
# Two copies of the source at different paths, built a few seconds apart with
# scripts/build-packages.sh, the second under umask 077, and no
# SOURCE_DATE_EPOCH from the caller, must give the same bytes in all three
# packages. So must two RPMs built with Fedora's flags (link-time optimization
# included) from two _topdirs, and a site's own rpmbuild -tb with the defines
# the README gives must give the project's RPM. On a difference it names the
# file and shows what differs in it (diffoscope, where installed).
set -euo pipefail
source "$(dirname "$0")/installed_agent.sh"
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of what git tracks, as it stands, with the repository beside it.
copy() {
    mkdir -p "$2"
    (cd "$1" && git ls-files -z | tar --null -T - -cf -) | tar -C "$2" -xf -
    cp -a "$1/.git" "$2/"
}
copy "$source_dir" "$work/first/gpu-sensor"
copy "$source_dir" "$work/second/elsewhere/src"

env -u SOURCE_DATE_EPOCH bash "$work/first/gpu-sensor/scripts/build-packages.sh" "$work/out1" >"$work/files1"
sleep 2
(umask 077 && env -u SOURCE_DATE_EPOCH \
    bash "$work/second/elsewhere/src/scripts/build-packages.sh" "$work/out2" >"$work/files2")

# compare FIRST SECOND: 0 when the two files are the same bytes.
compare() {
    if [ ! -f "$2" ]; then
        echo "only the first build made $(basename "$1")"
        return 1
    elif ! cmp -s "$1" "$2"; then
        echo "$(basename "$1") differs between $1 and $2"
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$1" "$2" | head -n 60 || true
        else
            cmp "$1" "$2" || true
        fi
        return 1
    fi
    echo "$(basename "$1"): identical ($(sha256sum <"$1" | cut -c1-16))"
}

[ "$(wc -l <"$work/files1")" -eq 3 ] || { echo "expected three packages:"; cat "$work/files1"; exit 1; }
differ=0
while read -r first; do
    compare "$first" "$work/out2/$(basename "$first")" || differ=1
done <"$work/files1"

# Fedora's flags, -flto=auto among them, from two _topdirs a second apart.
tarball=$(grep '\.tar\.gz$' "$work/files1")
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$source_dir/packaging/changelog" | head -n 1)
for build in lto-a lto-b/deeper; do
    env -u SOURCE_DATE_EPOCH rpmbuild -tb --nodeps --define "_topdir $work/$build" \
        "${FEDORA_RPM_FLAGS[@]}" --define "_buildhost reproducible" --define "packager $maintainer" \
        "$tarball" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; exit 1; }
    sleep 1
done
lto_a=$(ls "$work"/lto-a/RPMS/*/gpu-sensor-1.2.0-*.rpm)
compare "$lto_a" "$work/lto-b/deeper/RPMS/$(basename "$(dirname "$lto_a")")/$(basename "$lto_a")" ||
    differ=1

# A site's own rebuild of the tarball, as the README tells it, gives the RPM the
# project built (the same toolchain here).
env -u SOURCE_DATE_EPOCH rpmbuild -tb --nodeps --define "_topdir $work/site" \
    --define "_buildhost reproducible" --define "packager $maintainer" \
    "$tarball" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; exit 1; }
project_rpm=$(grep '\.rpm$' "$work/files1")
compare "$project_rpm" "$work/site/RPMS/$(rpm -qp --qf '%{ARCH}' "$project_rpm" 2>/dev/null)/$(basename "$project_rpm")" ||
    differ=1
exit "$differ"

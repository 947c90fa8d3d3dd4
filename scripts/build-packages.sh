#!/usr/bin/env bash
# Writes every package of this source into OUTDIR: the release tarball
# gpu-sensor-VERSION.tar.gz, the .deb and the binary .rpm for this machine's
# architecture. The .deb and the .rpm are both built from the tarball, so all
# three hold the same source. Two runs from two copies of one source, at any
# paths and times, give the same bytes: every time comes from SOURCE_DATE_EPOCH
# (the caller's, else the newest Debian changelog entry).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
# The archives CPack and rpmbuild write take the builder's umask as their
# members' modes: the same bytes need the same one.
umask 022
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake g++ make gzip dpkg-dev file git rpm rpmlint
source scripts/source-date-epoch.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tarball=$(bash scripts/release-tarball.sh "$out")
name=$(basename "$tarball" .tar.gz)

# The .deb: a plain configure of the unpacked tarball, the project's own flags.
tar -xzf "$tarball" -C "$work"
cmake -S "$work/$name" -B "$work/deb" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/deb.log"
cmake --build "$work/deb" -j "$(nproc)" >>"$work/deb.log"
(cd "$work/deb" && cpack -G DEB >>"$work/deb.log" 2>&1) || { cat "$work/deb.log"; exit 1; }
deb=$(ls "$work"/deb/gpu-sensor_*.deb)
cp "$deb" "$out/"

# The .rpm, from the tarball alone. Debian's rpm database knows no Red Hat
# package, so build requirements are not checked here. The build host is fixed;
# the packager is the one the Debian package names. A site that rebuilds the
# tarball with the same two defines (README) gets the same RPM where its
# toolchain is this one.
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' packaging/changelog | head -n 1)
rpmbuild -tb --nodeps --define "_topdir $work/rpm" --define "_buildhost reproducible" \
    --define "packager $maintainer" "$tarball" >"$work/rpm.log" 2>&1 || { cat "$work/rpm.log"; exit 1; }
rpm=$(ls "$work"/rpm/RPMS/*/gpu-sensor-*.rpm)
cp "$rpm" "$out/"

echo "$tarball"
echo "$out/$(basename "$deb")"
echo "$out/$(basename "$rpm")"

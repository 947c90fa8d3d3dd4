#!/usr/bin/env bash
# Writes the release tarball gpu-sensor-VERSION.tar.gz into OUTDIR: every file
# git tracks (as it stands in the working tree), under one top folder
# gpu-sensor-VERSION/, with the RPM spec inside, so that `rpmbuild -tb` builds
# from it alone. The same source gives the same bytes: sorted names, owner and
# group 0, file times from SOURCE_DATE_EPOCH (else the newest Debian changelog
# entry), modes without the builder's umask, gzip without a name or time.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
source scripts/source-date-epoch.sh
version=$(sed -n 's/^project(gpu_sensor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    { echo "$PWD is not a git checkout: the tarball holds the files git tracks" >&2; exit 1; }
name=gpu-sensor-$version
tarball="$out/$name.tar.gz"
# Tracked files that still exist (a file deleted but not yet committed is left out).
files=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] && files+=("$file")
done < <(git ls-files -z)
printf '%s\0' "${files[@]}" |
    LC_ALL=C tar --create --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mode='u+rw,go-w,go+rX' --mtime="@$SOURCE_DATE_EPOCH" --transform="s,^,$name/," \
        --no-recursion --null --verbatim-files-from --files-from=- |
    gzip -9n >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "$tarball"

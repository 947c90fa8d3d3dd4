#!/usr/bin/env bash
# Two copies of the source at different paths, built a few seconds apart with
# scripts/build-packages.sh and no SOURCE_DATE_EPOCH from the caller, must give
# the same bytes in all three packages. On a difference it names the file and
# shows what differs in it (diffoscope, where installed).
set -euo pipefail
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
env -u SOURCE_DATE_EPOCH bash "$work/second/elsewhere/src/scripts/build-packages.sh" "$work/out2" >"$work/files2"

[ "$(wc -l <"$work/files1")" -eq 3 ] || { echo "expected three packages:"; cat "$work/files1"; exit 1; }
differ=0
while read -r first; do
    name=$(basename "$first")
    second=$work/out2/$name
    if [ ! -f "$second" ]; then
        echo "only the first build made $name"
        differ=1
    elif ! cmp -s "$first" "$second"; then
        echo "$name differs between the two builds"
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$first" "$second" | head -n 60 || true
        else
            cmp "$first" "$second" || true
        fi
        differ=1
    else
        echo "$name: identical ($(sha256sum <"$first" | cut -c1-16))"
    fi
done <"$work/files1"
exit "$differ"

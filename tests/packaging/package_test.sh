#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it, checks the
# installed agent's hardening, runs it on the simulated library for one report
# and quit, removes the package and checks that nothing of it is left.
# Needs root and dpkg; exits 77 (skipped) where it cannot run.
set -euo pipefail
source "$(dirname "$0")/installed_agent.sh"
build_dir=$1
simnvml_dir=$2
package=gpu-sensor
agent=/usr/libexec/gpu_sensor/gpu_sensor

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing a package needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "skipped: $package is already installed on this machine; not touching it"
    exit 77
fi

work=$(mktemp -d)
trap 'dpkg --purge "$package" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$work" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/${package}_*.deb)

# lintian exits non-zero on any error; warnings are printed for the log.
lint_status=0
lint=$(lintian --display-info --fail-on error "$deb" 2>&1) || lint_status=$?
grep -v 'root privileges' <<<"$lint" || true
[ "$lint_status" -eq 0 ] || { echo "lintian reports errors"; exit 1; }
# Stripped as Debian strips: no compiler's .comment left in the agent.
if grep -q 'binary-has-unneeded-section' <<<"$lint"; then
    echo "the agent keeps a section Debian strips"
    exit 1
fi

# What exists before the install must still exist after the removal; what
# the package adds must be gone.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/paths"
: >"$work/existed"
while read -r path; do [ -e "$path" ] && echo "$path" >>"$work/existed"; done <"$work/paths"

dpkg -i "$deb" >/dev/null
[ -x "$agent" ] || { echo "$agent not installed"; exit 1; }
[ -f /usr/share/man/man8/gpu_sensor.8.gz ] || { echo "manual page not installed"; exit 1; }
[ -f /usr/share/doc/$package/copyright ] || { echo "copyright file not installed"; exit 1; }

check_hardened "$agent"
check_same_report "$agent" "$build_dir" "$simnvml_dir"

dpkg --purge "$package" >/dev/null
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "$package still installed"
    exit 1
fi
left=0
while read -r path; do
    if [ -e "$path" ] && ! grep -qxF "$path" "$work/existed"; then
        echo "left behind: $path"
        left=1
    fi
done <"$work/paths"
[ "$left" -eq 0 ] || exit 1
echo "package: built, lintian-clean, installed, hardened, served a report, removed without a trace"

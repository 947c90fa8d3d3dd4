# Sourced by the package tests: the checks every installed agent must pass.

# hardening-check must answer no "no"; control-flow protection is left out of
# the check, as hardening-check's --nocfprotection says.
check_hardened() {
    local checks
    checks=$(hardening-check --nocfprotection "$1")
    echo "$checks"
    if echo "$checks" | grep -v '(ignored)' | grep -q ': no'; then
        echo "hardening-check says no"
        return 1
    fi
}

# The installed, stripped agent must answer exactly as the one in the build tree:
# AGENT BUILD_DIR SIMNVML_DIR.
check_same_report() {
    local simnvml_dir=$3 installed_report built_report
    installed_report=$(printf '\nquit\n' | LD_LIBRARY_PATH="$simnvml_dir" "$1")
    built_report=$(printf '\nquit\n' | LD_LIBRARY_PATH="$simnvml_dir" "$2/gpu_sensor")
    if [ "$installed_report" != "$built_report" ] ||
        ! grep -q "^$(hostname):gpu.1.temperature:" <<<"$installed_report"; then
        printf 'installed agent:\n%s\nbuilt agent:\n%s\n' "$installed_report" "$built_report"
        return 1
    fi
}

# Fedora's own %{optflags} and %{build_ldflags}, less its -specs= files, for
# rpmbuild --define: FEDORA_RPM_FLAGS=(...) as arguments.
fedora_optflags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall \
-Werror=format-security -Wp,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong \
-m64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection"
[ "$(uname -m)" = x86_64 ] || fedora_optflags=${fedora_optflags//-m64 -mtune=generic /}
FEDORA_RPM_FLAGS=(--define "optflags $fedora_optflags"
    --define "build_ldflags -Wl,-z,relro -Wl,--as-needed -Wl,-z,now")

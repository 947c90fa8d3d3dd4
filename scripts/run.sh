#!/usr/bin/env bash
# Builds the agent and starts it in this terminal with the arguments given (as
# --health --use): Enter asks for a report, "quit" ends it. On a host without
# the NVIDIA driver it runs on the bundled simulated GPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh cmake g++ make
cmake -S . -B build -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target gpu_sensor simnvml >/dev/null
# The whole cache first, then the match: a grep -q in a pipe would end early,
# ldconfig die of SIGPIPE, and pipefail call a driver host driverless, putting
# the simulated library in front of the real one.
cache=$(/sbin/ldconfig -p 2>/dev/null || true)
if [[ $cache == *'libnvidia-ml.so.1 '* ]]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "gpu_sensor: not as root on a host with the NVIDIA driver: a second copy as root" \
            "clears the volatile ECC counters, and the hourly account of the agent the daemon" \
            "runs loses the errors counted before. Run it as an ordinary user." >&2
        exit 1
    fi
    echo "gpu_sensor: on this host's NVIDIA driver. Enter: a report; quit: end." >&2
    exec build/gpu_sensor "$@"
fi
echo "gpu_sensor: no NVIDIA driver here, so on the simulated GPUs. Enter: a report; quit: end." >&2
LD_LIBRARY_PATH="$PWD/build/simnvml" exec build/gpu_sensor "$@"

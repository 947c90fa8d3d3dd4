// report_bench: the cost of one report body on the simulated GPUs, with the
// report written to /dev/null. Run it as it is: it points the loader at the
// simulated library itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

#include "device_report.h"
#include "gpuapi.h"

namespace {

std::string scenario_path;

// A scenario of n GPUs with every reading present and ECC on.
void write_scenario(int n)
{
    FILE *file = fopen(scenario_path.c_str(), "w");
    for (int i = 0; i < n; i++)
        fprintf(file,
                "gpu %d\nname NVIDIA A100-SXM4-80GB\nbusid 0000:%02X:00.0\nfanspeed 40\n"
                "clock 1410\nmemory 85899345920 85000000000 899345920\nutilization 93 41\n"
                "ecc 1\neccerrors 12 1\ntemperature 61\n",
                i, 0x10 + i);
    fclose(file);
}

void report(benchmark::State &state)
{
    int gpus = static_cast<int>(state.range(0));
    if (gpus == 0) {
        unsetenv("SIMNVML_SCENARIO"); // the simulated library's built-in two GPUs: no file read
    } else {
        write_scenario(gpus);
        setenv("SIMNVML_SCENARIO", scenario_path.c_str(), 1);
    }
    for (auto _ : state)
        listdevices("node0001.cluster.example.org");
    fflush(stdout);
}
BENCHMARK(report)->Arg(0)->Arg(2)->Arg(16);

} // namespace

int main(int argc, char **argv)
{
    // The loader reads LD_LIBRARY_PATH only at start, so set it and start again.
    const char *path = getenv("LD_LIBRARY_PATH");
    if (path == nullptr || strcmp(path, SIMNVML_DIR) != 0) {
        setenv("LD_LIBRARY_PATH", SIMNVML_DIR, 1);
        execv("/proc/self/exe", argv);
        perror("report_bench: execv");
        return 1;
    }
    char directory[] = "/tmp/report_bench.XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return 1;
    scenario_path = std::string(directory) + "/scenario";
    if (init_gpuapi() != 0) {
        fputs("report_bench: the simulated GPU library did not start\n", stderr);
        return 1;
    }
    // Reports go to /dev/null; the benchmark's own table goes to standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    shutdown_gpuapi();
    unlink(scenario_path.c_str());
    rmdir(directory);
    return 0;
}
